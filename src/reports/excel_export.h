#pragma once

#include "reports/export.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zorv::reports {

// The spreadsheet's day 0: 30 December 1899, as an instant.
Instant excelBaseDate();
// Whole days from excelBaseDate to the UTC day of the instant (1 January 2012 is 40909).
double excelDateSerial(Instant utcDate);

// The .xls report: title, summary block with totals and, with includeDetails, one row per entry.
std::string excelReportBytes(const std::string& title, const std::vector<RecordPtr>& entries,
                             const ExportStats& stats, const ExportOptions& options);
// Writes it to the path whole or not at all; false on failure.
bool writeExcelReport(const std::string& title, const std::vector<RecordPtr>& entries, const ExportStats& stats,
                      const ExportOptions& options, const std::filesystem::path& path);

} // namespace zorv::reports
