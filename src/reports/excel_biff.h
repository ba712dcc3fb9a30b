#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A one-sheet BIFF8 workbook (Excel 97-2003) in a compound document.
namespace zorv::reports::xls {

struct Font {
    std::string name = "Helvetica";
    int height = 200; // twips
    int weight = 400;
    int colour = 0x7FFF; // palette index; 0x7FFF is automatic
};

class Workbook {
public:
    explicit Workbook(const std::string& sheetName);

    // A cell format of a font and a number-format text ("General" for none); returns its handle.
    int addFormat(const Font& font, const std::string& numberFormat);
    // Cells are written as they come, so they are given row by row, each cell once; only the
    // formats, column widths and the few texts too long for a cell record are held.
    void setText(int row, int column, const std::string& utf8, int format);
    void setNumber(int row, int column, double value, int format);
    // In 1/256 of a character's width.
    void setColumnWidth(int column, int width);

    // The BIFF8 records of the "Workbook" stream.
    std::string workbookStream() const;
    // The whole .xls file.
    std::string fileBytes() const;

    // A name a spreadsheet program accepts: at most 31 characters, none of : \ / ? * [ ],
    // not starting or ending with an apostrophe, not empty.
    static std::u16string safeSheetName(const std::string& utf8);

private:
    void cellHead(unsigned type, std::size_t dataSize, int row, int column, int format);
    // Everything before the cells, and what follows them.
    std::string streamHead() const;
    static std::string sheetTail();

    std::u16string sheetName_;
    std::vector<Font> fonts_;
    std::vector<std::string> numberFormats_;
    std::vector<std::pair<int, int>> xfs_; // font record index, format code
    std::string cells_;                    // the cell records
    std::vector<std::u16string> longTexts_;
    int lastRow_ = -1, lastColumn_ = -1;
    std::map<int, int> widths_;
};

// A compound document (version 3, 512-byte sectors) holding one stream under the given name.
std::string compoundDocument(const std::u16string& streamName, const std::string& stream);
// The same with the stream given in pieces, one after the other.
std::string compoundDocument(const std::u16string& streamName, const std::vector<std::string_view>& pieces);

} // namespace zorv::reports::xls
