#pragma once

#include "format/datetime.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace zorv::reports {

// A calendar step as counts of years, months, weeks and days.
struct Step {
    int years = 0;
    int months = 0;
    int weeks = 0;
    int days = 0;

    static Step day() { return {0, 0, 0, 1}; }
    static Step week() { return {0, 0, 1, 0}; }
    static Step month() { return {0, 1, 0, 0}; }
    static Step quarter() { return {0, 3, 0, 0}; }
    static Step year() { return {1, 0, 0, 0}; }
    bool operator==(const Step&) const = default;
};

enum class Period { Day, Week, Month, Quarter, Year };

// Week, month, quarter, year in that order of recognition; anything else is a day.
Period periodOf(const Step& step);
// "day", "week", "month", "quarter", "year" (the command line's names); nothing for others.
std::optional<Step> stepNamed(const std::string& name);

// The period key of the UTC day the instant falls on: "2012-03-05", ISO "2013-01", "2012-03",
// "2012-01" (quarter), "2012".
std::string periodKey(Instant instant, const Step& step);
std::string periodKey(Instant instant, Period period);
// First and last UTC day (00:00) of the period holding the instant.
Instant periodFirstDay(Instant instant, Period period);
Instant periodLastDay(Instant instant, Period period);

enum ChartType { TypeTime = 0, TypeMoney = 1, TypeTimeAndMoney = 2, TypeIncome = 3 };
enum ChartGroup { GroupCourse = 0, GroupClient = 1, GroupTask = 2, GroupBillability = 3 };
enum ChartFilter { FilterCourse = 0, FilterClient = 1, FilterTask = 2, FilterTag = 3 };

// The SQL of an overall chart. Parameter 1 and 2 take the period keys of the bounds. The weekly
// query is keyed by day: its rows are regrouped into ISO weeks in code.
std::string chartQuery(const Step& step, int type, int group, bool tags, bool includeNonBillable);
// The SQL of the chart of one course, client, task or tag, given by its primary key.
std::string entityChartQuery(const Step& step, int type, int group, bool tags, int filter, std::int64_t filterPk,
                             bool includeNonBillable);

// The primary key in an object URI ("x-coredata://ID/Project/p12" -> 12).
std::optional<std::int64_t> primaryKeyOfURI(const std::string& uri);

// group name -> period key -> value
using ValueTable = std::map<std::string, std::map<std::string, float>>;

// A read-only connection to the store file, owned by whoever draws the charts.
class ChartDatabase {
public:
    ChartDatabase() = default;
    ~ChartDatabase();
    ChartDatabase(const ChartDatabase&) = delete;
    ChartDatabase& operator=(const ChartDatabase&) = delete;

    // Logs "Error opening database: ..." and returns false when the file cannot be opened.
    bool open(const std::string& path, bool sharedCache = false);
    void close();
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Prepares the text and binds the period keys of from and to; nullptr when SQLite refuses it.
sqlite3_stmt* prepareQuery(const std::string& sql, Instant from, Instant to, const Step& step, sqlite3* db);

struct ChartCriteria {
    int type = -1;
    int group = -1;
    bool tags = false;
    // Entity charts only.
    std::optional<int> filter;
    std::int64_t filterPk = 0;
};

// Adds every row of the statement to the table (see the row processing of the series).
void processStatementResults(sqlite3_stmt* statement, ValueTable& result, bool multiItemGroup,
                             bool convertHoursToAmount, bool convertHoursToIncome, std::optional<Period> regroup);

// The nested table of a chart, or nothing on a database error.
std::optional<ValueTable> runChartQuery(const ChartCriteria& criteria, Instant from, Instant to, const Step& step,
                                        sqlite3* db);

// The user-visible name of rows without a group.
const std::string& noneGroupName();

} // namespace zorv::reports
