/*
 * Turns command-line text into typed field values and assignment lists for an entity, and turns
 * records back into JSON text. parseAssignments splits each FIELD=VALUE argument and decides
 * whether the name is an edit value, a field or a link. It hands field text to parseValue, which
 * relies on parseWhole, parseDate and Decimal::fromString. Every rejected input becomes a
 * UsageError whose message quotes the text through inQuotes, so control and hidden characters show
 * escaped and long input is cut. recordJson writes fields and links in the entity's declared order
 * through jsonText and jsonNumber.
 */
#include "values.h"

#include "cli.h"
#include "format/datetime.h"
#include "services/derived_values.h"
#include "store/normalize.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace zorv::cli {

namespace {

// Invalid UTF-8 in s is written as the replacement character instead of making the dump throw;
// other non-ASCII text stays unescaped because ensure_ascii is false.
std::string jsonText(const std::string& s)
{
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON has no literal for NaN or infinity, so non-finite values are written as null; finite ones
// use the library's number form.
std::string jsonNumber(double d)
{
    if (!std::isfinite(d))
        return "null";
    return nlohmann::json(d).dump();
}

// True only when from_chars consumes every character, so "12abc" and " 12" fail, and for integers
// so does "+12"; out-of-range numbers also fail because ec is then result_out_of_range.
template <class T>
bool parseWhole(std::string_view text, T& out)
{
    if (text.empty())
        return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Words for the "is not a ..." message of parseValue; "value" covers a FieldType outside the
// listed cases.
const char* typeWord(FieldType t)
{
    switch (t) {
    case FieldType::String: return "text";
    case FieldType::Decimal: return "decimal number";
    case FieldType::Float: return "number";
    case FieldType::Int32: return "32-bit integer";
    case FieldType::Int64: return "integer";
    case FieldType::Boolean: return "true or false";
    case FieldType::Date: return "date (yyyy-MM-dd or yyyy-MM-ddTHH:mm:ssZ)";
    case FieldType::Bytes: return "base64 text";
    }
    return "value";
}

// Value of an all-digit string, or -1 if any character is not 0-9; an empty string gives 0. It is
// only called with two-character slices, so it cannot overflow.
int digits(std::string_view s)
{
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Splits a to-many link value on commas. Empty text yields no URIs, which clears the link; an
// empty element, as in "a,,b" or "a,", is a UsageError, while "a,b" gives {"a","b"}.
std::vector<std::string> splitURIs(std::string_view text)
{
    std::vector<std::string> out;
    if (text.empty())
        return out;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (part.empty())
            throw UsageError("empty object URI in list " + inQuotes(text));
        out.emplace_back(part);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return out;
}

} // namespace

std::string printable(std::string_view text, size_t maxBytes)
{
    static const char* const hex = "0123456789abcdef";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (out.size() >= maxBytes) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        // Escapes only the current byte; for a bad multi-byte sequence the following bytes are
        // then examined one at a time on later passes.
        auto escapeByte = [&] {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        };
        if (c == '\n' || c == '\t') {
            out += c == '\n' ? "\\n" : "\\t";
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            escapeByte();
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One UTF-8 sequence, shortest form, no surrogates, at most U+10FFFF.
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // Lead bytes 0x80..0xC1 (continuation bytes and overlong two-byte leads) get length 0,
        // leads above 0xF4 could only encode past U+10FFFF, and a sequence running past the end is
        // escaped instead of being read out of range.
        if (c > 0xF4 || length == 0 || i + length > text.size()) {
            escapeByte();
            continue;
        }
        // The lead byte keeps 5, 4 or 3 payload bits by length and each continuation adds 6.
        // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is then copied as its two raw
        // bytes.
        char32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        bool valid = true;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = valid && (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Two-byte overlongs were already excluded by the 0xC2 lead bound, so only the three- and
        // four-byte minimums are checked here.
        valid = valid && !(length == 3 && cp < 0x800) && !(length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
                !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!valid) {
            escapeByte();
            continue;
        }
        // C1 controls, direction marks and overrides, line and paragraph separators.
        const bool hidden = cp <= 0x9F || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                            (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
        if (hidden) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hex[(cp >> shift) & 15];
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// The 80-byte cap keeps error messages short even for long arguments.
std::string inQuotes(std::string_view text) { return "\"" + printable(text, 80) + "\""; }

// Only exact 10- and 20-character forms are accepted. A four-digit year with a one-digit month is
// at most 9 characters, so the one-digit months and days that parseUtcDayString reads on its own
// are refused here by length.
std::optional<Date> parseDate(std::string_view text)
{
    if (text.size() == 10) {
        if (auto day = parseUtcDayString(text))
            return Date{*day};
        return std::nullopt;
    }
    // yyyy-MM-ddTHH:mm:ssZ
    if (text.size() != 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto day = parseUtcDayString(text.substr(0, 10));
    // digits returns -1 for a non-digit, which the range tests below reject; seconds run 0..59
    // with no leap second.
    int h = digits(text.substr(11, 2)), m = digits(text.substr(14, 2)), s = digits(text.substr(17, 2));
    if (!day || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
        return std::nullopt;
    // The time of day is added to the instant of that day's UTC midnight, so
    // "2001-01-01T01:00:00Z" gives 3600 seconds.
    return Date{*day + h * 3600.0 + m * 60.0 + s};
}

// Each branch either returns a value of the field's type or throws the message built by bad; Int32
// and Int64 both yield a 64-bit integer value.
Value parseValue(const FieldDef& field, std::string_view text)
{
    auto bad = [&]() -> UsageError {
        return UsageError("field " + field.name + ": " + inQuotes(text) + " is not a " + typeWord(field.type));
    };
    switch (field.type) {
    case FieldType::String:
        return std::string(text);
    case FieldType::Int32:
    case FieldType::Int64: {
        std::int64_t v = 0;
        if (!parseWhole(text, v))
            throw bad();
        // The 32-bit range is checked after a 64-bit parse, so "2147483648" is refused while
        // "2147483647" passes.
        if (field.type == FieldType::Int32 &&
            (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()))
            throw bad();
        return v;
    }
    case FieldType::Float: {
        double v = 0;
        // from_chars also reads "inf" and "nan", which the finiteness test refuses.
        if (!parseWhole(text, v) || !std::isfinite(v))
            throw bad();
        return v;
    }
    case FieldType::Decimal: {
        auto d = Decimal::fromString(text);
        // fromString accepts "nan" in any letter case, which would otherwise store not-a-number.
        if (!d || d->isNaN())
            throw bad();
        return *d;
    }
    case FieldType::Boolean:
        if (text == "true")
            return true;
        if (text == "false")
            return false;
        throw bad();
    case FieldType::Date:
        if (auto d = parseDate(text))
            return *d;
        throw bad();
    case FieldType::Bytes: {
        // AbortOnBase64DecodingErrors makes any character outside the base64 alphabet fail the
        // whole decode; the result then converts to false.
        auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            throw bad();
        return Bytes(decoded.decoded.begin(), decoded.decoded.end());
    }
    }
    // Reached only for a FieldType outside the cases above.
    throw bad();
}

// Walks args from index first. Each argument is split at its first '=', so "desc=a=b" sets desc to
// "a=b"; an argument without '=' or with an empty name is refused. A name is tried as an edit
// value, then a field, then a link, and anything else is a UsageError. seen holds every name
// written, implied companions included, so any name reached twice throws.
std::vector<Assignment> parseAssignments(const EntityDef& entity, const std::vector<std::string>& args, size_t first)
{
    std::vector<Assignment> out;
    std::set<std::string> seen;
    auto add = [&](Assignment a) {
        if (!seen.insert(a.name).second)
            throw UsageError("field " + a.name + " is given twice");
        out.push_back(std::move(a));
    };
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError("expected FIELD=VALUE, got " + inQuotes(arg));
        std::string name = arg.substr(0, eq);
        std::string_view text = std::string_view(arg).substr(eq + 1);

        // With empty text the value stays default, which clears the edit value. The two text edit
        // values take the text as is; every other one must parse as a decimal that is not
        // not-a-number.
        if (derived::isEditValue(entity.name, name)) {
            Assignment a;
            a.kind = Assignment::Kind::EditValue;
            a.name = name;
            bool isText = name == "nameForUpdate" || name == "descForUpdate";
            if (!text.empty()) {
                if (isText) {
                    a.value = std::string(text);
                } else {
                    auto d = Decimal::fromString(text);
                    if (!d || d->isNaN())
                        throw UsageError("field " + name + ": " + inQuotes(text) + " is not a decimal number");
                    a.value = *d;
                }
            }
            // A name or description given both directly and as an edit value would race.
            if (isText) {
                // substr(0, 4) turns nameForUpdate into "name" and descForUpdate into "desc".
                // Reserving both the field and its normalized companion makes name=, desc= or the
                // companion conflict, whichever order they come in.
                std::string field = name.substr(0, 4);
                if (!seen.insert(field).second || !seen.insert(field == "name" ? "normalizedName" : "normalizedDesc").second)
                    throw UsageError("field " + field + " is given twice");
            }
            add(std::move(a));
            continue;
        }

        // The folded companion of a name or description is kept in step, as the editors do.
        std::string folded;
        // The companion is added only when the entity defines it, right after the field, with
        // normalize of the same text, so an empty value clears both. Passing the companion
        // directly as well trips the duplicate check.
        if ((name == "name" && entity.hasField("normalizedName")) || (name == "desc" && entity.hasField("normalizedDesc")))
            folded = name == "name" ? "normalizedName" : "normalizedDesc";

        if (const FieldDef* f = entity.field(name)) {
            Assignment a;
            a.name = name;
            if (!text.empty())
                a.value = parseValue(*f, text);
            add(std::move(a));
            if (!folded.empty()) {
                Assignment n;
                n.name = folded;
                if (!text.empty())
                    n.value = normalize(text);
                add(std::move(n));
            }
            continue;
        }
        if (const LinkDef* l = entity.link(name)) {
            Assignment a;
            a.name = name;
            // A to-one link holds zero or one URI and empty text clears it; a to-many link takes
            // the whole comma list from splitURIs, where empty text gives an empty list.
            if (l->kind == LinkKind::ToOne) {
                a.kind = Assignment::Kind::ToOne;
                if (!text.empty())
                    a.uris.emplace_back(text);
            } else {
                a.kind = Assignment::Kind::ToMany;
                a.uris = splitURIs(text);
            }
            add(std::move(a));
            continue;
        }
        throw UsageError(entity.name + " has no field or link " + inQuotes(name));
    }
    // Also raised when first is at or past the end of args.
    if (out.empty())
        throw UsageError("no FIELD=VALUE given");
    return out;
}

// Copies the bytes into a QByteArray and returns Qt's standard base64 text.
std::string base64(const Bytes& bytes)
{
    QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return raw.toBase64().toStdString();
}

// Writes "uri" first, then each non-null field in e.fields order, then links in e.links order. A
// to-one link appears only when it has a target and a to-many one only when it has members. Dates
// are written as the number in their seconds member and bytes as base64 strings. Every key and
// string goes through jsonText.
std::string recordJson(Record& record)
{
    std::string out = "{\"uri\":" + jsonText(record.uri());
    const EntityDef& e = record.entity();
    for (const auto& f : e.fields) {
        const Value& v = record.value(f.name);
        if (isNull(v))
            continue;
        std::string text;
        if (auto b = std::get_if<bool>(&v))
            text = *b ? "true" : "false";
        else if (auto i = std::get_if<std::int64_t>(&v))
            text = std::to_string(*i);
        else if (auto d = std::get_if<double>(&v))
            text = jsonNumber(*d);
        else if (auto dec = std::get_if<Decimal>(&v))
            text = dec->isNaN() ? "null" : dec->toString(); // exact digits, a valid JSON number
        else if (auto s = std::get_if<std::string>(&v))
            text = jsonText(*s);
        else if (auto date = std::get_if<Date>(&v))
            text = jsonNumber(date->seconds);
        else if (auto bytes = std::get_if<Bytes>(&v))
            text = jsonText(base64(*bytes));
        out += "," + jsonText(f.name) + ":" + text;
    }
    for (const auto& l : e.links) {
        if (l.kind == LinkKind::ToOne) {
            if (auto target = record.link(l.name))
                out += "," + jsonText(l.name) + ":" + jsonText(target->uri());
            continue;
        }
        auto members = record.linked(l.name);
        if (members.empty())
            continue;
        out += "," + jsonText(l.name) + ":[";
        for (size_t i = 0; i < members.size(); ++i)
            out += (i ? "," : "") + jsonText(members[i]->uri());
        out += "]";
    }
    out += "}";
    return out;
}

} // namespace zorv::cli
