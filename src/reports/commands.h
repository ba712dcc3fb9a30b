#pragma once

#include "reports/chart_series.h"
#include "reports/export.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace zorv {
class ObjectContext;
}

// What the command line's "chart" and "report" commands call. Bad input throws
// std::invalid_argument with a message for the user; a store that cannot be read throws
// std::runtime_error.
namespace zorv::reports {

struct ChartCommand {
    std::string storePath;
    int type = TypeTime;
    int group = GroupCourse;
    bool tags = false;
    Step step = Step::day();
    Instant from = 0; // UTC days
    Instant to = 0;
    // An entity chart: the record's object URI and the filter kind (course, client, task, tag).
    std::optional<std::string> entityURI;
    std::optional<int> filter;
};

// Charts from 1583 on, of at most this many periods.
constexpr size_t MaxChartPeriods = 10000;

// The series over a read-only connection to the store file.
ChartSeries chartSeries(const ChartCommand& command);
nlohmann::json chartSeriesJson(const ChartCommand& command);

struct ReportCommand {
    int format = FormatCSV;
    std::optional<Instant> from;
    std::optional<Instant> to;
    std::optional<std::string> entityURI;
    std::optional<std::set<int>> columns;
    std::optional<bool> details, time, expenses, mileage, events, financials, nonBillable, attachments;
    std::optional<std::string> header, footer;
};

// The report's bytes as CSV, Excel or PDF. Options not given come from the stored defaults, and
// the chosen ones are stored back. PDF needs a Qt GUI application object.
std::string reportBytes(const ReportCommand& command, ObjectContext& context, ExportHelper& helper);

} // namespace zorv::reports
