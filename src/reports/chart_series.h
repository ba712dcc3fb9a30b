#pragma once

#include "reports/chart_query.h"
#include "store/record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv::reports {

// What the plots of one chart page draw.
struct ChartSeries {
    std::vector<Instant> dates;
    std::vector<std::string> dateStrings;
    std::optional<ValueTable> valuesByDate; // nothing after a database error
    std::vector<std::string> groupNames;     // ascending by code units
    ValueTable stackedValuesByDate;
    std::optional<std::map<std::string, float>> totalValueByDate; // the timeline has none
    float maxValue = 0;
};

// from, from + step, from + 2 × step, ... while not later than to, in the Gregorian calendar of
// the given time zone (an ICU zone id; empty: the device's zone).
std::vector<Instant> arrayWithDates(Instant from, Instant to, const Step& step, const std::string& zone = "UTC");
std::vector<std::string> datesAsPeriodKeys(const std::vector<Instant>& dates, const Step& step);
Step scaleComponents(const Step& step, int factor);

// Group names, stacks, totals and the largest stack of the series' values.
void stackSeries(ChartSeries& series, bool withTotals);

// The series of an overall (criteria without a filter) or entity chart.
ChartSeries prepareChartSeries(const ChartCriteria& criteria, Instant from, Instant to, const Step& step, sqlite3* db);
// The timeline summary: hours (type 0) of time entries or amounts (type 1) of expenses per course and day.
ChartSeries prepareTimelineSeries(int type, const std::vector<RecordPtr>& entries, Instant from, Instant to,
                                  const Step& step);

// "dates" (UTC instants as "yyyy-MM-ddTHH:mm:ssZ"), "dateStrings", "groupNames", "valuesByDate",
// "stackedValuesByDate", "totalValueByDate" (null for the timeline), "maxValue".
nlohmann::json seriesToJson(const ChartSeries& series);

// ---- X-axis labels
// Day number within a month, the short date at the first date and at each change of month; with
// highlighting, "*" before the labels of non-working days.
std::vector<std::string> xLabelsDaily(const std::vector<Instant>& dates, bool highlightNonWorkingDays);
// Each date written with the ICU pattern in UTC, in the user's locale.
std::vector<std::string> xLabels(const std::vector<Instant>& dates, const std::string& pattern);
// The labels of a chart at its step: daily (highlighted) and weekly labels, or "MMM yyyy", "qqq yyyy", "yyyy".
std::vector<std::string> xLabelsForStep(const std::vector<Instant>& dates, const Step& step);

// ---- Colours
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
const std::vector<Rgb>& defaultPalette();
void configureColors(const std::vector<Rgb>& colors);
Rgb colorForGroup(const std::string& name);
void resetLastDispensedColor();
Rgb colorForBoolean(bool flag);

// ---- Plot data
// Bars: one record per period after a leading empty one; the tip is the group's stacked value.
size_t numberOfBarRecords(const ChartSeries& series);
std::optional<float> barTip(const ChartSeries& series, const std::string& group, size_t recordIndex);
// Pies: one slice per group, valued at the first period.
size_t numberOfPieRecords(const ChartSeries& series);
std::optional<float> pieValue(const ChartSeries& series, size_t recordIndex);
// The colour that the slice's gradient starts from (it ends in black at 45 degrees).
Rgb sliceColor(const ChartSeries& series, int groupCriteria, size_t recordIndex);

// The text shown over a chart without groups.
std::string noValuesText();

} // namespace zorv::reports
