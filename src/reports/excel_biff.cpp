/*
 * Builds a one-sheet Excel workbook in the binary BIFF record format, wrapped in a compound
 * document. Workbook gathers fonts, number formats and cell formats through addFormat. Cell
 * records from setText and setNumber go into cells_, and the used row and column range is tracked.
 * streamHead writes the workbook-wide records from that state, including shared strings for texts
 * too long for one cell record and the sheet's opening records; sheetTail closes the sheet.
 * fileBytes joins head, cells and tail as the single "Workbook" stream that compoundDocument lays
 * out in 512-byte sectors with allocation tables and a directory.
 */
#include "reports/excel_biff.h"

#include <QString>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zorv::reports::xls {

namespace {

// The largest data part of one record. record() throws beyond it, and setText and sharedStrings
// split texts or move them elsewhere to stay within it.
constexpr std::size_t MaxRecordData = 8224;
// The longest cell text kept, in UTF-16 units. Longer texts are cut.
constexpr std::size_t MaxCellText = 32767;
// Codes handed out by addFormat to number formats other than "General", in order of first use.
// "General" keeps code 0.
constexpr int FirstCustomFormat = 164;
constexpr int FirstCellXf = 16; // after 15 style formats and the default cell format

// Appends values to s in little-endian order, low byte first. f64 writes the double's raw bits as
// two 32-bit halves, low half first.
class Bytes {
public:
    void u8(unsigned v) { s.push_back(static_cast<char>(v & 0xFF)); }
    void u16(unsigned v) { u8(v); u8(v >> 8); }
    void u32(std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
    void f64(double v)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u32(static_cast<std::uint32_t>(bits));
        u32(static_cast<std::uint32_t>(bits >> 32));
    }
    void chars(const std::u16string& text)
    {
        for (char16_t c : text)
            u16(c);
    }
    std::string s;
};

// Writes a 16-bit type, a 16-bit data length, then the data. It throws std::length_error instead
// of writing a record whose data is over MaxRecordData.
void record(std::string& out, unsigned type, const std::string& data)
{
    if (data.size() > MaxRecordData)
        throw std::length_error("BIFF record too long");
    Bytes header;
    header.u16(type);
    header.u16(static_cast<unsigned>(data.size()));
    out += header.s;
    out += data;
}

std::u16string utf16(const std::string& utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).toStdU16String(); }

// Keeps at most max UTF-16 units. For example, with max 31 and a high surrogate at index 30, only
// 30 units remain.
std::u16string cut(std::u16string text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    std::size_t n = max;
    // Never keep half of a surrogate pair.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    text.resize(n);
    return text;
}

// The data of an opening record. streamHead passes one kind for the workbook globals and another
// for the sheet.
std::string bof(unsigned kind)
{
    Bytes b;
    b.u16(0x0600);
    b.u16(kind);
    b.u16(0x0DBB);
    b.u16(0x07CC);
    b.u32(0);
    b.u32(0x06);
    return b.s;
}

// The name is cut to 255 units because its length goes in one byte. The flag 1 after the length
// marks its characters as 16-bit.
std::string fontRecord(const Font& f)
{
    Bytes b;
    b.u16(f.height);
    b.u16(0);
    b.u16(f.colour);
    b.u16(f.weight);
    b.u16(0); // no super- or subscript
    b.u8(0);  // no underline
    b.u8(0);
    b.u8(0);
    b.u8(0);
    const std::u16string name = cut(utf16(f.name), 255);
    b.u8(static_cast<unsigned>(name.size()));
    b.u8(1);
    b.chars(name);
    return b.s;
}

// A format record that points at a font record index and a number-format code. A style format is
// marked with no parent, and a cell format is marked as using its own settings.
std::string xfRecord(int font, int format, bool style)
{
    Bytes b;
    b.u16(font);
    b.u16(format);
    b.u16(style ? 0xFFF5 : 0x0001); // locked; a style format has no parent
    b.u8(0x20);                     // bottom aligned
    b.u8(0);
    b.u8(0);
    b.u8(style ? 0x00 : 0xFC); // a cell format uses its own number format, font and the rest
    b.u32(0);
    b.u32(0);
    b.u16(0x20C0); // system window colours
    return b.s;
}

// addFormat reuses an existing font only when all four of these fields match.
bool sameFont(const Font& a, const Font& b)
{
    return a.name == b.name && a.height == b.height && a.weight == b.weight && a.colour == b.colour;
}

// The shared strings with their lookup table, split into CONTINUE records where they overflow.
void sharedStrings(std::string& out, const std::vector<std::u16string>& strings, std::uint32_t references)
{
    // The number of strings per lookup-table entry: at least 8, and more for large lists so there
    // are about 128 entries. For example, 1000 strings give 8 and 2000 give 16.
    const std::size_t perBucket = std::max<std::size_t>(8, (strings.size() + 127) / 128);
    struct Bucket {
        std::uint32_t position;
        unsigned offset;
    };
    std::vector<Bucket> buckets;

    std::string data;
    Bytes head;
    head.u32(references);
    head.u32(static_cast<std::uint32_t>(strings.size()));
    data = head.s;
    // Only the first record uses the shared-string type. After the first flush, every following
    // record is a continuation.
    unsigned type = 0x00FC;
    auto flush = [&] {
        record(out, type, data);
        data.clear();
        type = 0x003C;
    };
    for (std::size_t i = 0; i < strings.size(); ++i) {
        const std::u16string& text = strings[i];
        // The count and flags must stay together with at least one character.
        if (data.size() + 5 > MaxRecordData)
            flush();
        // A bucket records where its first string starts: its absolute position in out, which is
        // the 4-byte record header plus the data so far, and its offset inside the current record.
        if (i % perBucket == 0)
            buckets.push_back({static_cast<std::uint32_t>(out.size() + 4 + data.size()),
                               static_cast<unsigned>(4 + data.size())});
        Bytes b;
        // A 16-bit character count, then flag 1, because shared strings are always stored here as
        // 16-bit characters.
        b.u16(static_cast<unsigned>(text.size()));
        b.u8(1);
        data += b.s;
        std::size_t next = 0;
        while (next < text.size()) {
            // When not even one more character fits, the record is flushed and the rest of the
            // string continues in the next one.
            if (data.size() + 2 > MaxRecordData) {
                flush();
                data.push_back(1); // the continued characters are 16-bit as well
            }
            // The whole characters that still fit. For example, data at 8000 bytes leaves room for
            // 112.
            const std::size_t room = (MaxRecordData - data.size()) / 2;
            const std::size_t n = std::min(room, text.size() - next);
            Bytes c;
            c.chars(text.substr(next, n));
            data += c.s;
            next += n;
        }
    }
    // Writes what is left. With no strings, this is the 8-byte count header alone.
    flush();

    // The lookup table holds the strings per bucket, then for each bucket its position, its offset
    // in its record and a zero field.
    Bytes ext;
    ext.u16(static_cast<unsigned>(perBucket));
    for (const Bucket& bucket : buckets) {
        ext.u32(bucket.position);
        ext.u16(bucket.offset);
        ext.u16(0);
    }
    record(out, 0x00FF, ext.s);
}

} // namespace

Workbook::Workbook(const std::string& sheetName)
    : sheetName_(safeSheetName(sheetName))
{
}

// Characters a sheet name cannot hold, and control characters, become '-'. The name is then cut to
// 31 units, apostrophes are trimmed from both ends, and an empty result becomes "Report". For
// example, "Q1/Q2 'Sales'" becomes "Q1-Q2 'Sales".
std::u16string Workbook::safeSheetName(const std::string& utf8)
{
    std::u16string name = utf16(utf8);
    for (char16_t& c : name)
        if (c == u':' || c == u'\\' || c == u'/' || c == u'?' || c == u'*' || c == u'[' || c == u']' || c < 0x20)
            c = u'-';
    name = cut(name, 31);
    while (!name.empty() && name.front() == u'\'')
        name.erase(name.begin());
    while (!name.empty() && name.back() == u'\'')
        name.pop_back();
    if (name.empty())
        name = u"Report";
    return name;
}

// Returns the cell format index to pass to setText or setNumber, reusing any matching font, number
// format or pair. For example, the first call with a new font and "0.00" gives font record 5 and
// code 164, stored as the first pair and returned as 16. The same font with "General" gives (5,
// 0), which is new and returns 17. Repeating the first call returns 16 again. The index of a newly
// added font or format is computed before push_back, so it equals the old size.
int Workbook::addFormat(const Font& font, const std::string& numberFormat)
{
    auto f = std::find_if(fonts_.begin(), fonts_.end(), [&](const Font& o) { return sameFont(o, font); });
    const int fontIndex = static_cast<int>(f - fonts_.begin());
    if (f == fonts_.end())
        fonts_.push_back(font);
    int code = 0;
    if (numberFormat != "General") {
        auto n = std::find(numberFormats_.begin(), numberFormats_.end(), numberFormat);
        code = FirstCustomFormat + static_cast<int>(n - numberFormats_.begin());
        if (n == numberFormats_.end())
            numberFormats_.push_back(numberFormat);
    }
    // Four default fonts come first, and font index 4 is never used.
    const int fontRecord = fontIndex + 5;
    const std::pair<int, int> xf{fontRecord, code};
    auto x = std::find(xfs_.begin(), xfs_.end(), xf);
    if (x != xfs_.end())
        return FirstCellXf + static_cast<int>(x - xfs_.begin());
    xfs_.push_back(xf);
    return FirstCellXf + static_cast<int>(xfs_.size()) - 1;
}

// The data size passed in counts the 6 bytes of row, column and format written here. Each call
// also widens the range that streamHead writes into the dimensions record.
void Workbook::cellHead(unsigned type, std::size_t dataSize, int row, int column, int format)
{
    lastRow_ = std::max(lastRow_, row);
    lastColumn_ = std::max(lastColumn_, column);
    Bytes b;
    b.u16(type);
    b.u16(static_cast<unsigned>(dataSize));
    b.u16(row);
    b.u16(column);
    b.u16(format);
    cells_ += b.s;
}

void Workbook::setText(int row, int column, const std::string& utf8, int format)
{
    // Plain ASCII goes as 8-bit characters; anything else as UTF-16.
    const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // ASCII fits in one record up to 8215 bytes: 9 bytes for row, column, format, count and flag,
    // plus one byte per character.
    if (ascii && utf8.size() + 9 <= MaxRecordData) {
        cellHead(0x0204, 9 + utf8.size(), row, column, format);
        Bytes b;
        b.u16(static_cast<unsigned>(utf8.size()));
        b.u8(0);
        cells_ += b.s;
        cells_ += utf8;
        return;
    }
    std::u16string text = cut(utf16(utf8), MaxCellText);
    // UTF-16 fits up to 4107 units. ASCII longer than 8215 bytes also comes here after conversion,
    // and then falls through.
    if (9 + 2 * text.size() <= MaxRecordData) {
        cellHead(0x0204, 9 + 2 * text.size(), row, column, format);
        Bytes b;
        b.u16(static_cast<unsigned>(text.size()));
        b.u8(1);
        b.chars(text);
        cells_ += b.s;
        return;
    }
    // Too long for one cell record: kept in the shared strings, which continue over records.
    cellHead(0x00FD, 10, row, column, format);
    Bytes b;
    b.u32(static_cast<std::uint32_t>(longTexts_.size()));
    cells_ += b.s;
    longTexts_.push_back(std::move(text));
}

void Workbook::setNumber(int row, int column, double value, int format)
{
    // 14 bytes: the 6 head bytes plus the 8-byte double.
    cellHead(0x0203, 14, row, column, format);
    Bytes b;
    b.f64(value);
    cells_ += b.s;
}

// Clamped because the width is written as a 16-bit field.
void Workbook::setColumnWidth(int column, int width) { widths_[column] = std::clamp(width, 0, 0xFFFF); }

std::string Workbook::streamHead() const
{
    std::string out;
    record(out, 0x0809, bof(0x0005));
    {
        Bytes b;
        b.u16(1200); // UTF-16 texts
        record(out, 0x0042, b.s);
    }
    {
        Bytes b;
        for (unsigned v : {0u, 0u, 0x4000u, 0x2000u, 0x0038u, 0u, 0u, 1u, 0x0258u})
            b.u16(v);
        record(out, 0x003D, b.s);
    }
    {
        Bytes b;
        b.u16(0); // dates count from 1900
        record(out, 0x0022, b.s);
    }
    // The four default font records copy the last added font, or a default Font when there is
    // none.
    const Font base = fonts_.empty() ? Font{} : fonts_.back();
    for (int i = 0; i < 4; ++i)
        record(out, 0x0031, fontRecord(base));
    for (const Font& f : fonts_)
        record(out, 0x0031, fontRecord(f));
    // Formats are written with the same codes addFormat returned, starting at FirstCustomFormat,
    // in order of first use.
    for (std::size_t i = 0; i < numberFormats_.size(); ++i) {
        Bytes b;
        b.u16(FirstCustomFormat + static_cast<unsigned>(i));
        const std::u16string text = cut(utf16(numberFormats_[i]), 255);
        b.u16(static_cast<unsigned>(text.size()));
        b.u8(1);
        b.chars(text);
        record(out, 0x041E, b.s);
    }
    // Fifteen style formats and one default cell format come first, so the first format from
    // addFormat lands at index 16.
    for (int i = 0; i < 15; ++i)
        record(out, 0x00E0, xfRecord(0, 0, true));
    record(out, 0x00E0, xfRecord(0, 0, false));
    for (const auto& [font, code] : xfs_)
        record(out, 0x00E0, xfRecord(font, code, false));
    {
        Bytes b;
        b.u16(0x8000); // the built-in Normal style on format 0
        b.u8(0);
        b.u8(0xFF);
        record(out, 0x0293, b.s);
    }
    // The position of the sheet record's 32-bit offset field, just after its 4-byte record header.
    const std::size_t sheetOffsetAt = out.size() + 4;
    {
        Bytes b;
        b.u32(0); // patched below
        b.u8(0);
        b.u8(0);
        b.u8(static_cast<unsigned>(sheetName_.size()));
        b.u8(1);
        b.chars(sheetName_);
        record(out, 0x0085, b.s);
    }
    // References equal the string count, because each long text belongs to exactly one cell.
    sharedStrings(out, longTexts_, static_cast<std::uint32_t>(longTexts_.size()));
    record(out, 0x000A, {});

    // The sheet starts after the shared strings and the end record, so its offset is known only
    // now and is written over the placeholder, low byte first.
    const auto sheetStart = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i)
        out[sheetOffsetAt + i] = static_cast<char>((sheetStart >> (8 * i)) & 0xFF);

    record(out, 0x0809, bof(0x0010));
    for (const auto& [column, width] : widths_) {
        Bytes b;
        b.u16(column);
        b.u16(column);
        b.u16(width);
        b.u16(15);
        b.u16(0);
        b.u16(0);
        record(out, 0x007D, b.s);
    }
    {
        Bytes b;
        b.u32(0);
        // The dimensions are written as one past the last used row and column. For example, cells
        // up to row 9, column 3 give 10 and 4.
        b.u32(static_cast<std::uint32_t>(lastRow_ + 1));
        b.u16(0);
        b.u16(static_cast<unsigned>(lastColumn_ + 1));
        b.u16(0);
        record(out, 0x0200, b.s);
    }
    return out;
}

// A settings record for the sheet's window, then the end record that closes the sheet.
std::string Workbook::sheetTail()
{
    std::string out;
    {
        Bytes b;
        for (unsigned v : {0x06B6u, 0u, 0u, 64u, 0u, 0u, 0u, 0u, 0u})
            b.u16(v);
        record(out, 0x023E, b.s);
    }
    record(out, 0x000A, {});
    return out;
}

// The bare workbook stream, without the compound document around it.
std::string Workbook::workbookStream() const { return streamHead() + cells_ + sheetTail(); }

// Head, cells and tail are passed as separate pieces, and compoundDocument joins them.
std::string Workbook::fileBytes() const
{
    const std::string head = streamHead(), tail = sheetTail();
    return compoundDocument(u"Workbook", {head, cells_, tail});
}

std::string compoundDocument(const std::u16string& streamName, const std::string& stream)
{
    return compoundDocument(streamName, std::vector<std::string_view>{stream});
}

// Lays out a version 3 compound document with 512-byte sectors and one stream. The header comes
// first, then in order the allocation table (FAT), its extension sectors (DIFAT), one directory
// sector, the mini table and the data. The stream's bytes are copied in last and padded to a whole
// sector.
std::string compoundDocument(const std::u16string& streamName, const std::vector<std::string_view>& pieces)
{
    std::size_t streamSize = 0;
    for (auto piece : pieces)
        streamSize += piece.size();
    constexpr std::uint32_t Free = 0xFFFFFFFF, End = 0xFFFFFFFE, FatSect = 0xFFFFFFFD, DifSect = 0xFFFFFFFC;
    constexpr std::size_t Sector = 512, MiniSector = 64, MiniCutoff = 4096;
    auto ceilDiv = [](std::size_t a, std::size_t b) { return (a + b - 1) / b; };

    // Streams below the cut-off live in 64-byte pieces of the root entry's mini stream.
    const bool mini = streamSize < MiniCutoff;
    // For example, 3000 bytes give 47 mini sectors (3008 bytes), 6 data sectors and 1 mini-table
    // sector, so 9 sectors and a 5120-byte file.
    const std::size_t miniSectors = mini ? ceilDiv(streamSize, MiniSector) : 0;
    const std::size_t dataBytes = mini ? miniSectors * MiniSector : streamSize;
    const std::size_t dataSectors = ceilDiv(dataBytes, Sector);
    const std::size_t miniFatSectors = ceilDiv(miniSectors * 4, Sector);
    const std::size_t dirSectors = 1;

    // Each FAT sector maps 128 sectors, including the FAT and DIFAT sectors themselves, so sectors
    // are added until the table covers the total. The header lists only 109 FAT sectors, and each
    // DIFAT sector lists 127 more. For example, 10000 bytes need 20 data sectors and 22 in all, so
    // one FAT sector is enough.
    std::size_t fatSectors = 1, difatSectors = 0;
    for (;;) {
        const std::size_t total = fatSectors + difatSectors + dirSectors + miniFatSectors + dataSectors;
        if (fatSectors * (Sector / 4) >= total)
            break;
        ++fatSectors;
        difatSectors = fatSectors > 109 ? ceilDiv(fatSectors - 109, 127) : 0;
    }
    // These start positions must follow the order in which body is filled below, or the chains
    // would point at the wrong bytes.
    const std::size_t firstDifat = fatSectors;
    const std::size_t dirStart = firstDifat + difatSectors;
    const std::size_t miniFatStart = dirStart + dirSectors;
    const std::size_t dataStart = miniFatStart + miniFatSectors;
    const std::size_t totalSectors = dataStart + dataSectors;

    std::vector<std::uint32_t> fat(fatSectors * (Sector / 4), Free);
    for (std::size_t i = 0; i < fatSectors; ++i)
        fat[i] = FatSect;
    for (std::size_t i = 0; i < difatSectors; ++i)
        fat[firstDifat + i] = DifSect;
    // Links count sectors from start, one after another, and ends the chain with End.
    auto chain = [&](std::size_t start, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            fat[start + i] = i + 1 < count ? static_cast<std::uint32_t>(start + i + 1) : End;
    };
    chain(dirStart, dirSectors);
    chain(miniFatStart, miniFatSectors);
    chain(dataStart, dataSectors);

    Bytes h;
    h.u32(0xE011CFD0);
    h.u32(0xE11AB1A1);
    for (int i = 0; i < 4; ++i)
        h.u32(0);
    h.u16(0x003E);
    h.u16(0x0003);
    h.u16(0xFFFE);
    // 9 and 6 are the base-2 logarithms of Sector (512) and MiniSector (64).
    h.u16(9);
    h.u16(6);
    for (int i = 0; i < 6; ++i)
        h.u8(0);
    h.u32(0); // directory sectors: always 0 in version 3
    h.u32(static_cast<std::uint32_t>(fatSectors));
    h.u32(static_cast<std::uint32_t>(dirStart));
    h.u32(0);
    h.u32(MiniCutoff);
    h.u32(mini ? static_cast<std::uint32_t>(miniFatStart) : End);
    h.u32(static_cast<std::uint32_t>(miniFatSectors));
    h.u32(difatSectors ? static_cast<std::uint32_t>(firstDifat) : End);
    h.u32(static_cast<std::uint32_t>(difatSectors));
    // The FAT sectors are sectors 0 to fatSectors - 1, so the header's list is just their own
    // numbers.
    for (std::size_t i = 0; i < 109; ++i)
        h.u32(i < fatSectors ? static_cast<std::uint32_t>(i) : Free);

    Bytes body;
    for (std::uint32_t v : fat)
        body.u32(v);
    // Each DIFAT sector holds the next 127 FAT sector numbers, then a link to the next DIFAT
    // sector or End.
    for (std::size_t d = 0; d < difatSectors; ++d) {
        for (std::size_t i = 0; i < 127; ++i) {
            const std::size_t fatIndex = 109 + d * 127 + i;
            body.u32(fatIndex < fatSectors ? static_cast<std::uint32_t>(fatIndex) : Free);
        }
        body.u32(d + 1 < difatSectors ? static_cast<std::uint32_t>(firstDifat + d + 1) : End);
    }

    // Writes a 128-byte directory entry. The name is padded to 32 units, and its length counts
    // bytes including the terminator, or 0 for an empty name.
    auto entry = [&](const std::u16string& name, unsigned type, std::uint32_t child, std::uint32_t start,
                     std::uint32_t size) {
        Bytes e;
        const std::u16string n = cut(name, 31);
        e.chars(n);
        for (std::size_t i = n.size(); i < 32; ++i)
            e.u16(0);
        e.u16(name.empty() ? 0 : static_cast<unsigned>((n.size() + 1) * 2));
        e.u8(type);
        e.u8(type ? 1 : 0); // black
        e.u32(Free);        // no siblings
        e.u32(Free);
        e.u32(child);
        for (int i = 0; i < 4; ++i)
            e.u32(0);
        e.u32(0);
        for (int i = 0; i < 4; ++i)
            e.u32(0);
        e.u32(start);
        e.u32(size);
        e.u32(0);
        body.s += e.s;
    };
    // The root entry owns the mini stream, so when the stream is small its start and size describe
    // the data sectors that hold the mini sectors. Child 1 is the stream entry that follows it.
    entry(u"Root Entry", 5, 1, mini ? static_cast<std::uint32_t>(dataStart) : End,
          static_cast<std::uint32_t>(mini ? dataBytes : 0));
    // The stream's start is mini sector 0 when it lives in the mini stream, and otherwise the
    // first data sector. Its size is the exact stream length, not the padded one.
    entry(streamName, 2, Free, mini ? 0 : static_cast<std::uint32_t>(dataStart),
          static_cast<std::uint32_t>(streamSize));
    // Two empty entries fill the directory sector, since four 128-byte entries make up the 512
    // bytes.
    entry(u"", 0, Free, 0, 0);
    entry(u"", 0, Free, 0, 0);

    if (mini) {
        Bytes m;
        // The mini sectors are chained 0, 1, 2 and so on to End, and the rest of the mini-table
        // sector is marked free.
        for (std::size_t i = 0; i < miniFatSectors * (Sector / 4); ++i)
            m.u32(i < miniSectors ? (i + 1 < miniSectors ? static_cast<std::uint32_t>(i + 1) : End) : Free);
        body.s += m.s;
    }
    std::string out;
    out.reserve(h.s.size() + totalSectors * Sector);
    out += h.s;
    out += body.s;
    for (auto piece : pieces)
        out += piece;
    // Zero padding makes the last data sector whole, so the file is the header plus exactly
    // totalSectors sectors.
    out.resize(h.s.size() + totalSectors * Sector, '\0');
    return out;
}

} // namespace zorv::reports::xls
