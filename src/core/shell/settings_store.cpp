/*
 * Keeps the program's settings as one dictionary held in memory and stored in a property-list
 * file, read as binary or XML and always written back as binary. Reads go to the held values, then
 * to registered defaults; set and remove change the held values, record each key in pending_ and
 * advance a generation counter that marks the store unsaved. flush takes a lock on the data
 * folder, merges the file again if another program replaced it since it was read here, lays the
 * pending keys over it and replaces the file atomically; reloadIfChangedOnDisk does the same merge
 * without writing. A file that cannot be read is moved aside at open, or, when that fails, kept
 * and never written.
 */
#include "shell/settings_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QXmlStreamReader>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorv {

namespace {

    // The three tags are keys the writer uses to wrap what a property list has no type for; a
    // one-entry dictionary under any of them is read back as the wrapped value.
    bool isTag(std::string_view key)
    {
        return key == SettingsStore::NullTag || key == SettingsStore::DecimalTag || key == SettingsStore::DictionaryTag;
    }

    // A dictionary read from the file, or the value a one-entry tagged dictionary stands for.
    SettingsValue fromDictionary(SettingsValue::Dictionary d)
    {
        // Only a one-entry dictionary can stand for a tagged value. Example: {NullTag: true} reads
        // as null, {DecimalTag: "1.50"} as the Decimal parsed from that text, and {DictionaryTag:
        // ["k", 5]} as the dictionary {k: 5}.
        if (d.size() == 1) {
            const auto& [k, e] = *d.begin();
            if (k == SettingsStore::NullTag && e.type() == SettingsValue::Type::Boolean)
                return nullptr;
            // NaN is matched before parsing; a text that neither is NaN nor parses as a Decimal
            // falls through and the dictionary stays as read.
            if (k == SettingsStore::DecimalTag && e.stringIf()) {
                if (*e.stringIf() == "NaN")
                    return Decimal::notANumber();
                if (auto dec = Decimal::fromString(*e.stringIf()))
                    return *dec;
            }
            // The wrapped pair must be an array of exactly two with a string first, the shape
            // BinaryWriter::add writes.
            if (k == SettingsStore::DictionaryTag && e.arrayIf() && e.arrayIf()->size() == 2 && (*e.arrayIf())[0].stringIf()) {
                const auto& pair = *e.arrayIf();
                return SettingsValue::Dictionary { { *pair[0].stringIf(), pair[1] } };
            }
        }
        // Anything else, including a tagged entry of the wrong shape, stays a plain dictionary.
        return d;
    }

    // A binary property list ("bplist00") whose bytes depend on the value alone: every object is
    // written once where it occurs, in depth-first order, without sharing equal ones.
    class BinaryWriter {
    public:
        // The root is added first, so it is object 0, the top object the trailer names. The
        // objects are then laid out in order, each offset recorded, and the offset table and
        // trailer appended.
        std::vector<char> write(const SettingsValue& root)
        {
            add(root);
            // The reference width is chosen only once all objects exist, since a reference may
            // name any of them. Example: 300 objects give 2-byte references.
            const std::size_t refSize = bytesFor(objects_.size());
            std::string out = "bplist00";
            std::vector<std::uint64_t> offsets;
            offsets.reserve(objects_.size());
            for (const auto& o : objects_) {
                offsets.push_back(out.size());
                out += o.head;
                for (std::size_t r : o.refs)
                    appendBE(out, r, refSize);
            }
            // The offset table starts right after the last object, so its position is larger than
            // any offset in it and sets the offset width.
            const std::uint64_t tableAt = out.size();
            const std::size_t offsetSize = bytesFor(tableAt);
            for (auto offset : offsets)
                appendBE(out, offset, offsetSize);
            // The 32-byte trailer: six zero bytes, the offset and reference widths, then the
            // object count, the top object (0) and the table's position as 8-byte big-endian
            // numbers, the fields BinaryReader::read checks.
            out.append(6, '\0');
            out.push_back(static_cast<char>(offsetSize));
            out.push_back(static_cast<char>(refSize));
            appendBE(out, objects_.size(), 8);
            appendBE(out, 0, 8);
            appendBE(out, tableAt, 8);
            return std::vector<char>(out.begin(), out.end());
        }

    private:
        struct Object {
            std::string head; // marker and payload; a container's references follow
            std::vector<std::size_t> refs;
        };

        // Smallest width of 1, 2, 4 or 8 bytes that holds n. Example: 255 gives 1, 256 gives 2,
        // 70000 gives 4.
        static std::size_t bytesFor(std::uint64_t n) { return n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000 ? 4 : 8; }

        static void appendBE(std::string& out, std::uint64_t v, std::size_t n)
        {
            // Writes the low n bytes of v, most significant first; higher bits are dropped, so
            // callers take n from bytesFor or use 8.
            for (std::size_t i = n; i-- > 0;)
                out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }

        // Integers use kind 0x1 with the width's exponent in the low half (1, 2, 4, 8 bytes as 0
        // to 3). A negative value always takes 8 bytes, since its two's complement fills all 64
        // bits. Example: 300 gives 0x11 0x01 0x2C.
        static std::string integer(std::int64_t v)
        {
            const auto u = static_cast<std::uint64_t>(v);
            const std::size_t n = v < 0 ? 8 : bytesFor(u);
            std::string out(1, static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
            appendBE(out, u, n);
            return out;
        }

        // Counts below 15 fit in the marker's low half; from 15 on the low half is 0xF and an
        // integer with the count follows inline. Example: a 20-character ASCII string begins 0x5F
        // 0x10 0x14.
        static std::string marker(unsigned kind, std::uint64_t count)
        {
            if (count < 15)
                return std::string(1, static_cast<char>(kind << 4 | count));
            return std::string(1, static_cast<char>(kind << 4 | 0xF)) + integer(static_cast<std::int64_t>(count));
        }

        // Reals (kind 0x2) and dates (kind 0x3) both store the double's 64 bits big-endian, low
        // half 3 meaning 8 bytes.
        static std::string real(unsigned kind, double d)
        {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &d, 8);
            std::string out(1, static_cast<char>(kind << 4 | 3));
            appendBE(out, bits, 8);
            return out;
        }

        // The new object's index is its reference in the containers that hold it.
        std::size_t push(std::string head)
        {
            objects_.push_back({ std::move(head), {} });
            return objects_.size() - 1;
        }

        // Text of only ASCII bytes is stored as it is under kind 0x5; any other text is converted
        // to UTF-16 and stored under kind 0x6, its count in UTF-16 units rather than bytes.
        // Example: "é" becomes one unit, 0x00E9.
        std::size_t string(const std::string& s)
        {
            if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
                return push(marker(0x5, s.size()) + s);
            const icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
            std::string units;
            for (int32_t i = 0; i < u.length(); ++i)
                appendBE(units, u.charAt(i), 2);
            return push(marker(0x6, static_cast<std::uint64_t>(u.length())) + units);
        }

        // The container is pushed before its children, so its index is lower than theirs; its
        // references are filled in afterwards, all keys first and then all values, the layout a
        // dictionary needs. Items with a null key are array elements.
        std::size_t container(unsigned kind, std::uint64_t count, const std::vector<std::pair<const std::string*, const SettingsValue*>>& items)
        {
            const std::size_t at = push(marker(kind, count));
            std::vector<std::size_t> keys, values;
            for (const auto& [k, v] : items) {
                if (k)
                    keys.push_back(string(*k));
                values.push_back(add(*v));
            }
            keys.insert(keys.end(), values.begin(), values.end());
            objects_[at].refs = std::move(keys);
            return at;
        }

        // The value under one of the tags that mark what a property list cannot say itself.
        std::size_t tagged(std::string_view tag, const SettingsValue& inner)
        {
            // The key lives on the stack only for this call, which turns it into a string object
            // at once.
            const std::string key(tag);
            return container(0xD, 1, { { &key, &inner } });
        }

        // Each case pushes at least one object and returns the index of the first one pushed for
        // this value, which the caller stores as its reference.
        std::size_t add(const SettingsValue& v)
        {
            using T = SettingsValue::Type;
            switch (v.type()) {
            case T::Null:
                // Null has no property-list type, so it is written as {NullTag: true}, which
                // fromDictionary turns back into null.
                return tagged(SettingsStore::NullTag, SettingsValue(true));
            case T::String:
                return string(*v.stringIf());
            case T::Integer:
                return push(integer(*v.getIf<std::int64_t>()));
            case T::Boolean:
                return push(std::string(1, *v.getIf<bool>() ? '\x09' : '\x08'));
            case T::Real:
                return push(real(0x2, *v.getIf<double>()));
            case T::Decimal:
                // A Decimal is written as its text under DecimalTag, so it reads back as a Decimal
                // and not as a double.
                return tagged(SettingsStore::DecimalTag, SettingsValue(v.getIf<Decimal>()->toString()));
            case T::Date:
                return push(real(0x3, v.getIf<SettingsDate>()->secondsSinceReferenceDate));
            case T::Data: {
                const auto& d = *v.getIf<SettingsValue::Data>();
                return push(marker(0x4, d.size()) + std::string(reinterpret_cast<const char*>(d.data()), d.size()));
            }
            case T::Array: {
                std::vector<std::pair<const std::string*, const SettingsValue*>> items;
                for (const auto& e : *v.arrayIf())
                    items.emplace_back(nullptr, &e);
                return container(0xA, items.size(), items);
            }
            case T::Dictionary: {
                const auto& dict = *v.dictionaryIf();
                // Example: the user's {NullTag: 5} is written as {DictionaryTag: [NullTag, 5]} and
                // read back as {NullTag: 5}.
                if (dict.size() == 1 && isTag(dict.begin()->first)) {
                    // It would read back as the value its key names: keep it as a key-value pair.
                    return tagged(SettingsStore::DictionaryTag,
                                  SettingsValue(SettingsValue::Array { SettingsValue(dict.begin()->first), dict.begin()->second }));
                }
                std::vector<std::pair<const std::string*, const SettingsValue*>> items;
                for (const auto& [k, e] : dict)
                    items.emplace_back(&k, &e);
                return container(0xD, items.size(), items);
            }
            }
            return string("");
        }

        std::vector<Object> objects_;
    };

    // Refuses text longer than the int32 length that ICU takes.
    bool validUtf8(std::string_view s)
    {
        if (s.size() > INT32_MAX)
            return false;
        UErrorCode error = U_ZERO_ERROR;
        std::int32_t units = 0;
        // Preflight with no destination buffer: ICU then reports a buffer overflow, which is not a
        // failure here; only the two invalid-character errors mean the bytes are not UTF-8.
        u_strFromUTF8(nullptr, 0, &units, s.data(), static_cast<std::int32_t>(s.size()), &error);
        return error != U_INVALID_CHAR_FOUND && error != U_ILLEGAL_CHAR_FOUND;
    }

    // Reader of binary property lists. libplist's own asserts on a damaged offset table
    // and recurses without bound, so files are read here, every offset and length checked,
    // with bounded nesting and a budget against shared objects expanding exponentially.
    class BinaryReader {
    public:
        // Only a view of the bytes is kept, so the buffer must outlive the reader.
        explicit BinaryReader(std::span<const unsigned char> b) : b_(b) {}

        std::optional<SettingsValue> read()
        {
            // The smallest file is the 8-byte header, one object byte and the 32-byte trailer.
            if (b_.size() < 8 + 1 + 32 || std::memcmp(b_.data(), "bplist00", 8) != 0)
                return std::nullopt;
            const std::size_t trailer = b_.size() - 32;
            offsetSize_ = b_[trailer + 6];
            refSize_ = b_[trailer + 7];
            const std::uint64_t count = be(trailer + 8, 8), top = be(trailer + 16, 8), table = be(trailer + 24, 8);
            // Before any offset is followed: widths of 1 to 8 bytes, at least one object, a top
            // object within the count, a table after the header and before the trailer, and count
            // entries of offsetSize bytes fitting there, checked by division so nothing overflows.
            if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 || top >= count ||
                table < 9 || table > trailer || count > (trailer - table) / offsetSize_)
                return std::nullopt;
            table_ = static_cast<std::size_t>(table);
            count_ = static_cast<std::size_t>(count);
            return object(static_cast<std::size_t>(top), 0);
        }

    private:
        // MaxObjects and MaxBytes are spent across the whole read, so a small file whose
        // containers name the same object over and over still stops.
        static constexpr int MaxDepth = 256;
        static constexpr std::size_t MaxObjects = 1'000'000;
        static constexpr std::size_t MaxBytes = 64u << 20;

        std::uint64_t be(std::size_t at, std::size_t n) const
        {
            // Callers check with fits, or against the trailer, that the n bytes lie inside the
            // buffer.
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < n; ++i)
                v = (v << 8) | b_[at + i];
            return v;
        }

        // Bytes [at, at + n) inside the object area, which ends where the offset table begins.
        bool fits(std::size_t at, std::uint64_t n) const { return at <= table_ && n <= table_ - at; }

        // The count in a marker's low half, or in the integer object that follows it.
        std::optional<std::uint64_t> length(std::size_t& at, unsigned low)
        {
            // Example: after a marker with low half 0xF, the bytes 0x10 0x14 give 20 and move at
            // past both. Only integers of 1 to 8 bytes are taken as counts.
            if (low != 0xF)
                return low;
            if (!fits(at, 1) || (b_[at] & 0xF0) != 0x10 || (b_[at] & 0x0F) > 3)
                return std::nullopt;
            const std::size_t n = std::size_t(1) << (b_[at] & 0x0F);
            if (!fits(at + 1, n))
                return std::nullopt;
            const std::uint64_t v = be(at + 1, n);
            at += 1 + n;
            return v;
        }

        // Converts big-endian UTF-16 to UTF-8, joining a high surrogate with a following low one;
        // an unpaired surrogate becomes U+FFFD. Example: 0xD800 0xDC00 gives U+10000, four UTF-8
        // bytes. The caller has checked that 2 × units bytes fit.
        std::optional<std::string> utf16(std::size_t at, std::size_t units)
        {
            std::string out;
            out.reserve(units);
            for (std::size_t i = 0; i < units; ++i) {
                std::uint32_t c = static_cast<std::uint32_t>(be(at + 2 * i, 2));
                if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
                    const auto low = static_cast<std::uint32_t>(be(at + 2 * i + 2, 2));
                    if (low >= 0xDC00 && low < 0xE000) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                        ++i;
                    }
                }
                if (c >= 0xD800 && c < 0xE000)
                    c = 0xFFFD; // a lone surrogate
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (c < 0x800) {
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else if (c < 0x10000) {
                    out += static_cast<char>(0xE0 | (c >> 12));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    out += static_cast<char>(0xF0 | (c >> 18));
                    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            return out;
        }

        // Counts one object and adds its bytes; comparing with MaxBytes - bytes_ cannot overflow,
        // since bytes_ never exceeds MaxBytes.
        bool spend(std::uint64_t bytes)
        {
            if (++objects_ > MaxObjects || bytes > MaxBytes - bytes_)
                return false;
            bytes_ += static_cast<std::size_t>(bytes);
            return true;
        }

        // An offset must point past the 8-byte header and before the offset table.
        std::optional<std::size_t> offsetOf(std::uint64_t ref) const
        {
            if (ref >= count_)
                return std::nullopt;
            const std::uint64_t o = be(table_ + static_cast<std::size_t>(ref) * offsetSize_, offsetSize_);
            if (o < 8 || o >= table_)
                return std::nullopt;
            return static_cast<std::size_t>(o);
        }

        // Dictionary keys must read as strings, ASCII or UTF-16; any other object fails the key.
        std::optional<std::string> key(std::uint64_t ref, int depth)
        {
            auto k = object(ref, depth);
            if (!k || !k->stringIf())
                return std::nullopt;
            return *k->stringIf();
        }

        // Returns nothing for a bad reference, nesting beyond MaxDepth or a spent object budget;
        // each kind checks its bytes with fits before reading them.
        std::optional<SettingsValue> object(std::uint64_t ref, int depth)
        {
            const auto start = offsetOf(ref);
            if (!start || depth > MaxDepth || !spend(0))
                return std::nullopt;
            std::size_t at = *start;
            const unsigned marker = b_[at++], high = marker >> 4, low = marker & 0x0F;
            switch (high) {
            // Of the one-byte singletons, 0x00 is null, 0x08 false and 0x09 true; any other is
            // refused.
            case 0x0:
                if (marker == 0x00)
                    return SettingsValue();
                if (marker == 0x08 || marker == 0x09)
                    return SettingsValue(marker == 0x09);
                return std::nullopt;
            case 0x1: {
                // The low half is the width's exponent, 0 to 4, so 1 to 16 bytes.
                if (low > 4 || !fits(at, std::size_t(1) << low))
                    return std::nullopt;
                // 16-byte integers hold 64-bit values above the signed range in their low half.
                const std::size_t n = std::size_t(1) << low;
                return SettingsValue(static_cast<std::int64_t>(n == 16 ? be(at + 8, 8) : be(at, n)));
            }
            case 0x2:
            case 0x3: {
                // Kind 0x2 accepts 4- or 8-byte reals, a 4-byte float being widened to double; a
                // date must have 8 bytes.
                if ((low != 2 && low != 3) || (high == 0x3 && low != 3) || !fits(at, std::size_t(1) << low))
                    return std::nullopt;
                double d = 0;
                if (low == 2) {
                    const auto bits = static_cast<std::uint32_t>(be(at, 4));
                    float f = 0;
                    std::memcpy(&f, &bits, 4);
                    d = f;
                } else {
                    const std::uint64_t bits = be(at, 8);
                    std::memcpy(&d, &bits, 8);
                }
                if (high == 0x3)
                    return SettingsValue(SettingsDate { d });
                return SettingsValue(d);
            }
            case 0x4:
            case 0x5:
            case 0x6: {
                const auto n = length(at, low);
                // For UTF-16 the byte count is twice the unit count; the check that follows
                // rejects a count whose doubling would overflow.
                const std::uint64_t bytes = n && high == 0x6 ? *n * 2 : n.value_or(0);
                if (!n || (high == 0x6 && *n > UINT64_MAX / 2) || !fits(at, bytes) || !spend(bytes))
                    return std::nullopt;
                const auto* p = b_.data() + at;
                if (high == 0x4)
                    return SettingsValue(SettingsValue::Data(p, p + bytes));
                if (high == 0x5)
                    return SettingsValue(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(bytes)));
                auto text = utf16(at, static_cast<std::size_t>(*n));
                return text ? std::optional<SettingsValue>(std::move(*text)) : std::nullopt;
            }
            case 0x8:
                // Kind 0x8 holds low + 1 bytes, read as an unsigned integer.
                if (!fits(at, low + 1u) || low > 7)
                    return std::nullopt;
                return SettingsValue(static_cast<std::int64_t>(be(at, low + 1u)));
            case 0xA:
            case 0xC:
            case 0xD: {
                const auto n = length(at, low);
                // A dictionary lists n key references and then n value references, hence 2n; a
                // length above twice the object count is refused before anything is reserved.
                const std::uint64_t refs = n && high == 0xD ? *n * 2 : n.value_or(0);
                if (!n || *n > count_ * 2 || !fits(at, refs * refSize_))
                    return std::nullopt;
                if (high != 0xD) {
                    SettingsValue::Array a;
                    a.reserve(static_cast<std::size_t>(*n));
                    for (std::uint64_t i = 0; i < *n; ++i) {
                        auto e = object(be(at + i * refSize_, refSize_), depth + 1);
                        if (!e)
                            return std::nullopt;
                        a.push_back(std::move(*e));
                    }
                    return SettingsValue(std::move(a));
                }
                SettingsValue::Dictionary d;
                for (std::uint64_t i = 0; i < *n; ++i) {
                    // A key that does not read as a string fails the whole dictionary.
                    auto k = key(be(at + i * refSize_, refSize_), depth + 1);
                    auto e = k ? object(be(at + (*n + i) * refSize_, refSize_), depth + 1) : std::nullopt;
                    if (!e)
                        return std::nullopt;
                    d.emplace(std::move(*k), std::move(*e));
                }
                // A one-entry tagged dictionary becomes the value it stands for, the same rule the
                // XML reader applies.
                return fromDictionary(std::move(d));
            }
            default:
                return std::nullopt;
            }
        }

        std::span<const unsigned char> b_;
        unsigned offsetSize_ = 0, refSize_ = 0;
        std::size_t table_ = 0, count_ = 0;
        std::size_t objects_ = 0, bytes_ = 0;
    };

    // XML property lists through Qt's streaming reader: libplist's XML reader asserts on
    // some damaged files and recurses once per nested element.
    class XmlReader {
    public:
        // QByteArray::fromRawData does not copy, so the text must outlive the reader.
        explicit XmlReader(std::string_view text)
            : xml_(QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())))
        {
        }

        std::optional<SettingsValue> read()
        {
            // The root element must be plist, and its first child element is the value; anything
            // after that child is not read.
            if (!xml_.readNextStartElement() || xml_.name() != u"plist" || !xml_.readNextStartElement())
                return std::nullopt;
            return value(0);
        }

    private:
        static constexpr int MaxDepth = 256;

        // The element the reader stands on, read to its end.
        std::optional<SettingsValue> value(int depth)
        {
            // The limit is the same as the binary reader's, since each nested element costs one
            // recursion.
            if (depth > MaxDepth)
                return std::nullopt;
            const QString name = xml_.name().toString();
            if (name == u"dict") {
                SettingsValue::Dictionary d;
                // Inside a dict each entry must be a key element followed by one value element;
                // any other element fails the read.
                while (xml_.readNextStartElement()) {
                    if (xml_.name() != u"key")
                        return std::nullopt;
                    const QString key = xml_.readElementText();
                    if (xml_.hasError() || !xml_.readNextStartElement())
                        return std::nullopt;
                    auto v = value(depth + 1);
                    if (!v)
                        return std::nullopt;
                    d.emplace(key.toStdString(), std::move(*v));
                }
                return xml_.hasError() ? std::nullopt : std::optional<SettingsValue>(fromDictionary(std::move(d)));
            }
            if (name == u"array") {
                SettingsValue::Array a;
                while (xml_.readNextStartElement()) {
                    auto v = value(depth + 1);
                    if (!v)
                        return std::nullopt;
                    a.push_back(std::move(*v));
                }
                return xml_.hasError() ? std::nullopt : std::optional<SettingsValue>(std::move(a));
            }
            // The scalar kinds below read their element's text trimmed of surrounding white space.
            const std::string text = xml_.readElementText().trimmed().toStdString();
            if (xml_.hasError())
                return std::nullopt;
            if (name == u"true" || name == u"false")
                return SettingsValue(name == u"true");
            if (name == u"string")
                return SettingsValue(text);
            if (name == u"integer") {
                // A leading + is allowed. A value above the signed range is parsed as unsigned and
                // kept as the same 64 bits, like the binary reader's 16-byte integers. Example:
                // 18446744073709551615 becomes -1.
                std::string_view n = text;
                if (n.starts_with('+'))
                    n.remove_prefix(1);
                std::int64_t i = 0;
                if (auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), i); ec == std::errc() && p == n.data() + n.size())
                    return SettingsValue(i);
                std::uint64_t u = 0;
                if (auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), u); ec == std::errc() && p == n.data() + n.size())
                    return SettingsValue(static_cast<std::int64_t>(u));
                return std::nullopt;
            }
            if (name == u"real") {
                // The whole text must parse as a number; anything left over fails the read.
                double d = 0;
                if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d); ec == std::errc() && p == text.data() + text.size())
                    return SettingsValue(d);
                return std::nullopt;
            }
            if (name == u"date") {
                QDateTime t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
                if (t.isValid() && t.timeSpec() == Qt::LocalTime)
                    t.setTimeSpec(Qt::UTC); // property-list dates are UTC, with or without the Z
                if (!t.isValid())
                    return std::nullopt;
                // Epoch milliseconds are turned into seconds, keeping the fraction, and shifted by
                // a fixed offset to the reference date SettingsDate counts from, the same count
                // the binary form stores.
                return SettingsValue(SettingsDate { t.toMSecsSinceEpoch() / 1000.0 - 978307200.0 });
            }
            if (name == u"data") {
                const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(text));
                return SettingsValue(SettingsValue::Data(bytes.begin(), bytes.end()));
            }
            // An unknown element name fails the whole read.
            return std::nullopt;
        }

        QXmlStreamReader xml_;
    };

    std::string errnoText(const char* what, const std::filesystem::path& p, int err)
    {
        // Example: "cannot open <path>: " followed by the system's text for the error number.
        return std::string(what) + " " + p.string() + ": " + std::strerror(err);
    }

    // Writes through a temporary file beside the target so that a reader, or a
    // crash, sees either the old file or the new one, never a mix.
    bool writeAtomically(const std::filesystem::path& target, const std::vector<char>& bytes, std::string& error)
    {
        // The temporary name adds the process id, so two programs writing beside the same target
        // use different files.
        std::filesystem::path temp = target;
        temp += ".tmp-" + std::to_string(::getpid());
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = errnoText("cannot create", temp, errno);
            return false;
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write may take fewer bytes than asked, so the loop continues from where it stopped;
            // an interrupted call is retried.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errnoText("cannot write", temp, errno);
                ::close(fd);
                ::unlink(temp.c_str());
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        // The data is synced before the rename, so the target name never points at bytes not yet
        // on disk. On each failure the temporary file is removed.
        if (::fsync(fd) != 0) {
            error = errnoText("cannot sync", temp, errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        if (::close(fd) != 0) {
            error = errnoText("cannot close", temp, errno);
            ::unlink(temp.c_str());
            return false;
        }
        // rename replaces the target in one step within the same folder.
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            error = errnoText("cannot replace", target, errno);
            ::unlink(temp.c_str());
            return false;
        }
        // Make the rename itself durable.
        const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        // Failing to open or sync the folder does not fail the write, since the target has already
        // been replaced.
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return true;
    }

    std::filesystem::path asidePath(const std::filesystem::path& file)
    {
        // The stamp is UTC in the form YYYYMMDDTHHMMSSZ, appended after ".corrupt-"; if that name
        // exists, -2, -3 and so on are added, as for two damaged files in the same second.
        const std::time_t now = std::time(nullptr);
        std::tm tm {};
        gmtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
        std::filesystem::path base = file;
        base += std::string(".corrupt-") + stamp;
        std::filesystem::path candidate = base;
        std::error_code ec;
        // An error while checking for a name counts as the name not existing.
        for (int i = 2; std::filesystem::exists(candidate, ec); ++i) {
            candidate = base;
            candidate += "-" + std::to_string(i);
        }
        return candidate;
    }

} // namespace

std::vector<char> encodeBinaryPropertyList(const SettingsValue& root)
{
    return BinaryWriter().write(root);
}

std::optional<SettingsValue> decodePropertyList(std::span<const char> bytes)
{
    // Empty input and input above MaxFileBytes are refused before the format is looked at.
    if (bytes.empty() || bytes.size() > SettingsStore::MaxFileBytes)
        return std::nullopt;
    const std::string_view text(bytes.data(), bytes.size());
    // Any text starting "bplist" goes to the binary reader, which then requires the "00" version;
    // everything else is tried as XML.
    if (text.starts_with("bplist"))
        return BinaryReader({ reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() }).read();
    return XmlReader(text).read();
}

// Returns the first reason a value could not be written and read back the same, or nothing. The
// check runs through std::function so the lambda can call itself for nested values.
std::optional<std::string> SettingsStore::unstorable(const SettingsValue& value)
{
    std::function<std::optional<std::string>(const SettingsValue&, int)> check = [&](const SettingsValue& v, int depth) -> std::optional<std::string> {
        using T = SettingsValue::Type;
        auto text = [](const std::string& s) -> std::optional<std::string> {
            // Keys and strings are both checked with this: no NUL character, and valid UTF-8.
            if (s.find('\0') != std::string::npos)
                return "a text holds a NUL character";
            if (!validUtf8(s))
                return "a text is not UTF-8";
            return std::nullopt;
        };
        switch (v.type()) {
        case T::String:
            return text(*v.stringIf());
        case T::Date: {
            const double s = v.getIf<SettingsDate>()->secondsSinceReferenceDate;
            // The date must lie within signed 32-bit seconds; the negated comparison also refuses
            // NaN.
            if (!(s > -2147483648.0 && s < 2147483647.0))
                return "a date lies outside the years 1933 to 2069";
            return std::nullopt;
        }
        case T::Array:
        case T::Dictionary:
            // Depth is counted from 0, so a container already at MaxDepth is refused.
            if (depth >= MaxDepth)
                return "values are nested deeper than " + std::to_string(MaxDepth) + " levels";
            if (const auto* a = v.arrayIf()) {
                for (const auto& e : *a)
                    if (auto why = check(e, depth + 1))
                        return why;
            } else {
                for (const auto& [k, e] : *v.dictionaryIf()) {
                    if (auto why = text(k))
                        return why;
                    if (auto why = check(e, depth + 1))
                        return why;
                }
            }
            return std::nullopt;
        // Numbers, booleans, data, null and decimals are always storable.
        default:
            return std::nullopt;
        }
    };
    return check(value, 0);
}

// With no path the store is in memory only until open is called.
SettingsStore::SettingsStore() = default;

SettingsStore::SettingsStore(const std::filesystem::path& file)
{
    // The load result is not returned here; lastLoad() reports it.
    open(file);
}

SettingsStore::~SettingsStore()
{
    // Pending changes are written on destruction; a failure shows only in lastError and on stderr.
    if (hasUnsavedChanges())
        flush();
}

SettingsStore& SettingsStore::shared()
{
    // Built on first use with no path, so nothing is read or written until open is called on it.
    static SettingsStore store;
    return store;
}

SettingsStore::LoadResult SettingsStore::open(const std::filesystem::path& file)
{
    // Pending changes of the file open until now are written to that file before the store
    // switches.
    if (hasUnsavedChanges())
        flush();
    // Locks are taken as writeMutex_ and then mutex_, the order flush and reloadIfChangedOnDisk
    // also use.
    std::lock_guard write(writeMutex_);
    std::lock_guard lock(mutex_);
    return loadLocked(file);
}

namespace {

    // The file's identity and version as last read or written here: another program's
    // write (always a rename over it) gives another inode or time.
    SettingsStore::DiskStamp stampOf(const std::filesystem::path& file)
    {
        struct stat st {};
        // A missing file gives the empty stamp, which also matches disk_ after a file was moved
        // aside.
        if (::stat(file.c_str(), &st) != 0)
            return {};
        // The device, inode, size and nanosecond modification time together tell one written file
        // from another.
        return { true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec };
    }

    enum class ReadOutcome { NoFile, Read, NotRegular, Unreadable };

    ReadOutcome readSettingsFile(const std::filesystem::path& file, SettingsValue::Dictionary& out, std::string& message)
    {
        // Non-blocking, so that a FIFO in the file's place cannot hold the process up.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A missing file is not an error: the store starts empty.
        if (fd < 0 && errno == ENOENT)
            return ReadOutcome::NoFile;
        struct stat st {};
        // fstat on the opened descriptor checks the file that was opened, not whatever the path
        // names afterwards.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
            ::close(fd);
            message = file.string() + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file");
            return ReadOutcome::NotRegular;
        }
        if (fd < 0) {
            message = errnoText("cannot open", file, errno);
            return ReadOutcome::Unreadable;
        }
        std::vector<char> bytes;
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                message = errnoText("cannot read", file, errno);
                ::close(fd);
                return ReadOutcome::Unreadable;
            }
            if (n == 0)
                break;
            // The size limit is checked before appending, so a growing or endless file stops at
            // MaxFileBytes.
            if (bytes.size() + static_cast<std::size_t>(n) > SettingsStore::MaxFileBytes) {
                message = file.string() + " is larger than " + std::to_string(SettingsStore::MaxFileBytes >> 20) + " MiB";
                ::close(fd);
                return ReadOutcome::Unreadable;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        ::close(fd);
        auto root = decodePropertyList(bytes);
        // The root must be a dictionary, since every setting is a key in it.
        if (!root || !root->dictionaryIf()) {
            message = file.string() + " is not a settings property list";
            return ReadOutcome::Unreadable;
        }
        // A value that the next flush could not write back as it is makes the file suspect.
        for (const auto& [k, v] : *root->dictionaryIf()) {
            std::optional<std::string> why;
            // Each key is checked as a one-entry dictionary, since unstorable looks at keys only
            // inside dictionaries.
            if ((why = SettingsStore::unstorable(SettingsValue::Dictionary { { k, nullptr } })) || (why = SettingsStore::unstorable(v))) {
                message = file.string() + " holds a value that cannot be kept: " + *why;
                return ReadOutcome::Unreadable;
            }
        }
        out = std::move(*root->dictionaryIf());
        return ReadOutcome::Read;
    }

    // Held while a file is read, merged and replaced, so that two programs sharing the data
    // folder (the application and the command line) never write over each other's keys.
    class FolderLock {
    public:
        // Takes an exclusive flock on the folder, retrying when interrupted, released when the
        // descriptor closes. The folder is locked rather than the file because the file is
        // replaced by rename, and a lock on the old file would not cover the new one.
        explicit FolderLock(const std::filesystem::path& file)
        {
            const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
            fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd_ >= 0)
                while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) { }
        }
        ~FolderLock()
        {
            if (fd_ >= 0)
                ::close(fd_);
        }
        FolderLock(const FolderLock&) = delete;
        FolderLock& operator=(const FolderLock&) = delete;

    private:
        int fd_ = -1;
    };

} // namespace

// Callers hold both mutexes. Everything held is dropped, including pending changes not yet
// written.
SettingsStore::LoadResult SettingsStore::loadLocked(const std::filesystem::path& file)
{
    path_ = file;
    values_.clear();
    pending_.clear();
    writable_ = true;
    // savedGeneration_ matches the new generation, so a fresh load has nothing unsaved.
    savedGeneration_ = ++generation_;
    disk_ = stampOf(file);
    LoadResult result;

    const ReadOutcome read = readSettingsFile(file, values_, result.message);
    if (read == ReadOutcome::NoFile || read == ReadOutcome::Read) {
        result.status = read == ReadOutcome::Read ? LoadStatus::Loaded : LoadStatus::NoFile;
        lastLoad_ = result;
        return result;
    }
    // A folder, FIFO or other non-regular file is left in place and the store never writes over
    // it.
    if (read == ReadOutcome::NotRegular) {
        result.status = LoadStatus::Failed;
        writable_ = false;
        lastLoad_ = result;
        return result;
    }

    // Keep the unreadable file for inspection instead of overwriting it on the next flush.
    const std::filesystem::path aside = asidePath(file);
    if (::rename(file.c_str(), aside.c_str()) == 0) {
        result.status = LoadStatus::MovedAside;
        result.movedTo = aside;
        // The path is now empty, so its stamp is the empty one and reloadIfChangedOnDisk sees no
        // change until a new file appears.
        disk_ = {};
        std::fprintf(stderr, "Settings: %s; moved to %s, starting with empty settings\n", result.message.c_str(), aside.c_str());
    } else {
        // When the damaged file cannot be moved, it is kept as it is and flush refuses to write
        // over it.
        result.status = LoadStatus::Failed;
        result.message += "; " + errnoText("cannot move aside", file, errno);
        writable_ = false;
        std::fprintf(stderr, "Settings: %s; starting with empty settings, the file will not be written\n", result.message.c_str());
    }
    lastLoad_ = result;
    return result;
}

// Each pending key is laid over the file's values, a null entry deleting it. Example: disk {a: 1,
// b: 2} with pending {b: null, c: 3} gives {a: 1, c: 3}. pending_ itself is left for flush to
// clear.
void SettingsStore::mergeLocked(SettingsValue::Dictionary fromDisk)
{
    for (const auto& [key, value] : pending_) {
        if (value)
            fromDisk.insert_or_assign(key, *value);
        else if (auto it = fromDisk.find(key); it != fromDisk.end())
            fromDisk.erase(it);
    }
    values_ = std::move(fromDisk);
}

// Returns whether the held values changed. Writes nothing; pending keys still win over the file.
bool SettingsStore::reloadIfChangedOnDisk()
{
    std::lock_guard write(writeMutex_);
    std::filesystem::path file;
    {
        std::lock_guard lock(mutex_);
        // The cheap stamp check comes first; an unchanged file, an unwritable store or one held
        // only in memory returns at once.
        if (path_.empty() || !writable_ || stampOf(path_) == disk_)
            return false;
        file = path_;
    }
    // The folder lock comes before the stamp and the read, so no other program's write lands
    // between them.
    FolderLock folder(file);
    const DiskStamp stamp = stampOf(file);
    SettingsValue::Dictionary fromDisk;
    std::string message;
    const ReadOutcome read = readSettingsFile(file, fromDisk, message);
    std::lock_guard lock(mutex_);
    // A damaged file is left to the next start, which moves it aside; what is held stays.
    if (read != ReadOutcome::Read && read != ReadOutcome::NoFile)
        return false;
    // A copy of the held values is kept only to report whether the merge changed anything.
    const SettingsValue::Dictionary before = values_;
    disk_ = stamp;
    mergeLocked(std::move(fromDisk));
    ++generation_;
    // With nothing pending the held values match the file, so a reload alone leaves nothing
    // unsaved.
    if (pending_.empty())
        savedGeneration_ = generation_;
    return values_ != before;
}

std::filesystem::path SettingsStore::path() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

SettingsStore::LoadResult SettingsStore::lastLoad() const
{
    std::lock_guard lock(mutex_);
    return lastLoad_;
}

std::optional<SettingsValue> SettingsStore::value(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    // A stored value wins over a registered default; defaults are never written to the file.
    if (auto it = values_.find(key); it != values_.end())
        return it->second;
    if (auto it = defaults_.find(key); it != defaults_.end())
        return it->second;
    return std::nullopt;
}

bool SettingsStore::hasStoredValue(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    // Defaults do not count: only values read from the file or set here.
    return values_.find(key) != values_.end();
}

std::optional<std::string> SettingsStore::string(std::string_view key) const
{
    auto v = value(key);
    // Nothing when the key is absent or its value has no text form.
    return v ? v->toString() : std::nullopt;
}

bool SettingsStore::boolValue(std::string_view key) const
{
    auto v = value(key);
    // A missing key and a value that does not convert both give false; integer and real below give
    // 0 the same way.
    return v ? v->toBool().value_or(false) : false;
}

std::int64_t SettingsStore::integer(std::string_view key) const
{
    auto v = value(key);
    return v ? v->toInteger().value_or(0) : 0;
}

double SettingsStore::real(std::string_view key) const
{
    auto v = value(key);
    return v ? v->toReal().value_or(0.0) : 0.0;
}

std::optional<Decimal> SettingsStore::decimal(std::string_view key) const
{
    auto v = value(key);
    return v ? v->toDecimal() : std::nullopt;
}

std::optional<SettingsDate> SettingsStore::date(std::string_view key) const
{
    auto v = value(key);
    // Date, array and dictionary are returned only when held as that type; nothing is converted.
    if (v)
        if (const auto* d = v->getIf<SettingsDate>())
            return *d;
    return std::nullopt;
}

std::optional<SettingsValue::Array> SettingsStore::array(std::string_view key) const
{
    auto v = value(key);
    if (v)
        if (const auto* a = v->arrayIf())
            return *a;
    return std::nullopt;
}

std::optional<SettingsValue::Dictionary> SettingsStore::dictionary(std::string_view key) const
{
    auto v = value(key);
    if (v)
        if (const auto* d = v->dictionaryIf())
            return *d;
    return std::nullopt;
}

void SettingsStore::set(std::string_view key, SettingsValue value)
{
    // Refused here rather than written in a form that would not read back the same.
    if (auto why = unstorable(SettingsValue::Dictionary { { std::string(key), nullptr } }))
        throw std::invalid_argument("the settings key cannot be kept: " + *why);
    // The key is cut to 60 characters in the message.
    if (auto why = unstorable(value))
        throw std::invalid_argument("setting \"" + std::string(key.substr(0, 60)) + "\": " + *why);
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // Setting what is held already writes nothing: a program that only reads (the command
    // line's status) leaves the file to the others.
    if (it != values_.end() && it->second == value)
        return;
    // The key is recorded in pending_ so a later merge keeps this value over the one on disk.
    pending_.insert_or_assign(std::string(key), value);
    if (it == values_.end())
        values_.emplace(std::string(key), std::move(value));
    else
        it->second = std::move(value);
    // A new generation marks the store unsaved until flush writes it.
    ++generation_;
}

void SettingsStore::remove(std::string_view key)
{
    std::lock_guard lock(mutex_);
    // Removing a key that is not held does nothing; a held one is recorded as a pending deletion,
    // so the merge also removes it from the file.
    if (auto it = values_.find(key); it != values_.end()) {
        values_.erase(it);
        pending_.insert_or_assign(std::string(key), std::nullopt);
        ++generation_;
    }
}

void SettingsStore::remove(std::span<const std::string_view> keys)
{
    // Each key takes the lock on its own, so other threads may see some keys removed before the
    // rest.
    for (auto key : keys)
        remove(key);
}

std::vector<std::string> SettingsStore::keys() const
{
    std::lock_guard lock(mutex_);
    // Defaults do not appear here, only stored keys.
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [k, v] : values_)
        out.push_back(k);
    return out;
}

SettingsValue::Dictionary SettingsStore::all() const
{
    std::lock_guard lock(mutex_);
    return values_;
}

void SettingsStore::registerDefaults(const SettingsValue::Dictionary& defaults)
{
    std::lock_guard lock(mutex_);
    // A later registration overwrites an earlier default for the same key.
    for (const auto& [k, v] : defaults)
        defaults_.insert_or_assign(k, v);
}

bool SettingsStore::flush()
{
    std::lock_guard write(writeMutex_);
    std::filesystem::path target;
    {
        std::lock_guard lock(mutex_);
        // Nothing has changed since the last load or save.
        if (generation_ == savedGeneration_)
            return true;
        if (path_.empty())
            return true; // in memory only
        // A file that could not be read and was not moved aside is never written over.
        if (!writable_) {
            lastError_ = "settings file " + path_.string() + " was unreadable and is kept as it is";
            return false;
        }
        target = path_;
    }
    // The folder lock is held through the read, merge and write, so another program cannot write
    // between them.
    FolderLock folder(target);
    // Another program wrote the file since it was read here: its keys are kept, and only the
    // keys changed here are written over them.
    const DiskStamp stamp = stampOf(target);
    // When the stamp differs, the file is read again and merged; if it cannot be read now, nothing
    // is merged and the held values are written as they are.
    std::optional<SettingsValue::Dictionary> fromDisk;
    {
        bool changed;
        {
            std::lock_guard lock(mutex_);
            changed = !(stamp == disk_);
        }
        if (changed) {
            SettingsValue::Dictionary read;
            std::string message;
            const ReadOutcome outcome = readSettingsFile(target, read, message);
            if (outcome == ReadOutcome::Read || outcome == ReadOutcome::NoFile)
                fromDisk = std::move(read);
        }
    }
    std::vector<char> bytes;
    std::uint64_t generation = 0;
    // A copy of pending_ tells afterwards which changes this write carried.
    decltype(pending_) written;
    {
        std::lock_guard lock(mutex_);
        if (fromDisk)
            mergeLocked(std::move(*fromDisk));
        // Encoding happens under mutex_, writing after it is released, so getters and set do not
        // wait on the disk.
        bytes = encodeBinaryPropertyList(values_);
        generation = generation_;
        written = pending_;
    }
    std::string error;
    // An empty encoding is reported as a failure without touching the file.
    if (bytes.empty())
        error = "cannot encode the settings";
    const bool ok = error.empty() && writeAtomically(target, bytes, error);
    std::lock_guard lock(mutex_);
    if (ok) {
        // The stamp of this write becomes the known one, so the next reload does not read the
        // store's own file back.
        disk_ = stampOf(target);
        // Keys changed again while the file was being written stay pending.
        for (const auto& [key, value] : written)
            if (auto it = pending_.find(key); it != pending_.end() && it->second == value)
                pending_.erase(it);
        // Example: set(A, 1), flush begins, set(A, 2) runs during the write: A stays pending and
        // the generation has moved, so the store stays unsaved.
        if (generation_ == generation)
            savedGeneration_ = generation;
        lastError_.clear();
    } else {
        lastError_ = error;
        // A failure keeps the pending keys and the unsaved state, so the next flush tries again.
        std::fprintf(stderr, "Settings: %s\n", error.c_str());
    }
    return ok;
}

bool SettingsStore::hasUnsavedChanges() const
{
    std::lock_guard lock(mutex_);
    // A store held only in memory never reports unsaved changes, so the destructor and open do not
    // flush it.
    return generation_ != savedGeneration_ && !path_.empty();
}

std::string SettingsStore::lastError() const
{
    // Holds the last flush failure; a successful flush clears it.
    std::lock_guard lock(mutex_);
    return lastError_;
}

} // namespace zorv
