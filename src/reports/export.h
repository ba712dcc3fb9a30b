#pragma once

#include "format/datetime.h"
#include "format/decimal.h"
#include "store/predicate.h"
#include "store/record.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorv {
class ObjectContext;
}

namespace zorv::reports {

enum ExportFormat { FormatCSV = 2, FormatExcel = 4, FormatPDF = 8 };

// The 19 column numbers every writer knows.
enum ExportColumn {
    ColDate = 0, ColCourse = 1, ColCourseCode = 2, ColTask = 3, ColDescription = 4, ColTags = 5, ColMileage = 6,
    ColPreTax = 7, ColTaxRate = 8, ColValue = 9, ColClient = 10, ColTaskCode = 11, ColStartMileage = 12,
    ColEndMileage = 13, ColStartTime = 14, ColEndTime = 15, ColBillable = 16, ColHoursCost = 17, ColIncome = 18,
    ColumnCount = 19
};

// What entries link to while a report is written. The courses, clients and tasks are held: the
// context keeps a record loaded only while someone holds it, so each would otherwise be read
// again for every entry that names it. Tag names can be read ahead for many entries with a few
// joined queries rather than one query per entry.
class LinkedRecords {
public:
    // The record at the link, or nothing when the record has no such link or it is empty.
    RecordPtr link(const RecordPtr& record, const char* name);
    // A text field of the record at the link; empty when there is none.
    std::string text(const RecordPtr& record, const char* name, const char* field = "name");
    // Reads the tag names of the saved entries of contexts without unsaved changes (only the
    // entries know their unsaved tags).
    void readTagNames(const std::vector<RecordPtr>& entries);
    // The names of the entry's tags that are not deleted, joined by ", ".
    std::string tagNames(const RecordPtr& entry) const;

private:
    std::unordered_map<ObjectID, RecordPtr, ObjectIDHash> held_;
    std::unordered_map<ObjectID, std::vector<std::string>, ObjectIDHash> tags_;
};

struct ExportOptions {
    std::optional<Instant> startDate;
    std::optional<Instant> endDate;
    bool includeDetails = true;
    bool includeNonBillable = true;
    bool includeTime = true;
    bool includeExpenses = true;
    bool includeMileage = true;
    bool includeLogEntries = true;
    bool includeFinancials = true;
    bool includeAttachments = false;
    int format = FormatCSV;
    std::vector<int> columns;              // offered, in display order
    std::vector<std::string> columnLabels; // same order
    std::set<int> selectedColumns;
    std::optional<std::string> headerText;
    std::optional<std::string> footerText;

    std::vector<std::string> selectedColumnLabels() const;
    bool columnIsSelected(int column) const { return selectedColumns.count(column) != 0; }
};

struct ExportStats {
    std::string statLabel;
    std::set<std::string> statKeys;
    std::map<std::string, float> timeStats;
    std::map<std::string, Decimal> expenseStats;
    std::map<std::string, Decimal> timeCostStats;
    std::map<std::string, Decimal> incomeStats;
    float totalHours = 0;
    Decimal totalAmount;
    Decimal totalTimeCost;
    Decimal totalIncome;

    // Localised order of the user's locale.
    std::vector<std::string> sortedStatKeys() const;
};

// The report in progress: its entity (for a course, client, task or tag report), title and options.
class ExportHelper {
public:
    // A report for one Project, Client, Task or Tag, titled as its details screen.
    void setEntity(const RecordPtr& entity, const std::string& title);
    // A report of all data: no entity, filter or title.
    void clearEntity();
    const std::string& entityName() const { return entityName_; }
    const std::optional<std::string>& reportTitle() const { return reportTitle_; }
    const ExportOptions& options() const { return options_; }

    // The stored defaults; a report of all data takes the given dates (the calendar's period),
    // an entity report has none.
    ExportOptions defaultExportOptions(std::optional<Instant> periodStart = std::nullopt,
                                       std::optional<Instant> periodEnd = std::nullopt) const;
    // Makes the options current, titles the report when it has no title yet and stores the
    // switches, columns and texts as the new defaults.
    void processOptionResults(const ExportOptions& options);

    // The entries of the report read through the given context, by day.
    std::vector<RecordPtr> entries(ObjectContext& context) const;
    ExportStats calculateStats(const std::vector<RecordPtr>& entries) const;

    static std::optional<std::string> textDateInterval(std::optional<Instant> start, std::optional<Instant> end);

    // "<title>.csv", ".xls" or ".pdf" with every "/" made "-"; nothing for another format.
    std::optional<std::string> fileName() const;
    // The file's path in the temporary folder or in the documents folder; nothing when the name
    // would not stay inside that folder.
    static std::optional<std::filesystem::path> exportFilenamePath(const std::string& fileName, bool temporary,
                                                                   const std::filesystem::path& documents);
    // Writes the bytes whole or not at all (logging "Export to file '...'"); a device or pipe is
    // written through. False on failure, and for a folder, a socket or a link to nothing.
    static bool exportData(const std::string& bytes, const std::filesystem::path& path);

private:
    Predicate basePredicate() const;

    ObjectID entity_;
    std::string entityName_;
    std::optional<std::string> reportTitle_;
    std::optional<Predicate> predicate_;
    ExportOptions options_;
};

// What an output path stands for: a missing or regular file (after following links) is replaced
// whole; a device or a pipe is written through and never replaced.
struct OutputTarget {
    enum class Kind { File, Stream, Folder, DanglingLink, Unsupported } kind;
    std::filesystem::path path; // links followed
};
OutputTarget outputTarget(const std::filesystem::path& path);

// The user-visible text of an English label (string tables are installed by the application).
std::string localized(const std::string& english);

} // namespace zorv::reports
