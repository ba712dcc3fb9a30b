#pragma once

#include "reports/export.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace zorv::reports {

// What the PDF report needs beside the gathered entries, statistics and options.
struct PdfReportContext {
    // "Project", "Client", "Task", "Tag" for an entity's report; empty for all data.
    std::string entityName;
    // Where attachments stored on the device are kept (their localFilename is relative to it).
    std::filesystem::path attachmentsFolder;
};

// Relative widths of the detail columns by column number, after hiding and scaling to 0.98;
// hidden columns are 0.
std::array<double, ColumnCount> pdfDetailColumnWidths(const ExportOptions& options, const std::string& entityName,
                                                      bool costDataConfigured);

// The PDF report (US Letter pages). Needs a QGuiApplication.
std::string pdfReportBytes(const std::string& title, const std::vector<RecordPtr>& entries, const ExportStats& stats,
                           const ExportOptions& options, const PdfReportContext& context = {});
// Writes it to the path whole or not at all; false on failure.
bool writePdfReport(const std::string& title, const std::vector<RecordPtr>& entries, const ExportStats& stats,
                    const ExportOptions& options, const std::filesystem::path& path,
                    const PdfReportContext& context = {});

// Names subset fonts ("/BaseFont /ABCDEF+Helvetica") by their plain names and drops
// "/FontFile NN 0 R" references, overwriting bytes in place so that no offset changes.
std::string fixPdfFonts(std::string bytes);
// True only when the rewrite leaves a valid document that readers show correctly: simple fonts
// that are all standard PDF fonts, none of them composite or embedded as TrueType or CFF.
bool pdfFontFixUpIsSafe(const std::string& bytes);

} // namespace zorv::reports
