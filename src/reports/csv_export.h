#pragma once

#include "reports/export.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zorv {
class ObjectContext;
}

namespace zorv::reports {

// A field as written: quotes doubled, enclosed when it holds a quote, comma, semicolon or line feed.
std::string escapeCsvField(const std::string& text);
// The escaped fields joined by the delimiter, then "\n".
std::string csvRow(const std::vector<std::string>& fields, char delimiter);
std::string csvRow(const std::vector<std::string>& fields);
// ";" where the user's locale writes decimals with a comma, else ",".
char bestPlatformDelimiter();

// The whole CSV text (UTF-8, no byte-order mark): the header of the selected columns and a row per entry.
std::string arrayToCSVString(const ExportOptions& options, const std::vector<RecordPtr>& entries);
// The CSV report of the helper's current options, read through the given context.
std::string csvReport(const ExportHelper& helper, ObjectContext& context);
// Writes the CSV of the entries to the path whole or not at all; false on failure.
bool exportToCSV(const ExportOptions& options, const std::vector<RecordPtr>& entries,
                 const std::filesystem::path& path);

} // namespace zorv::reports
