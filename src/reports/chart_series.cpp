/*
 * Turns chart queries and in-memory entries into the series that the chart pages draw, and derives
 * axis labels, colours and plot records from them. Dates come from stepping a Gregorian calendar,
 * and the values come from runChartQuery or from summing entries. stackSeries then fills the group
 * names, stacks, totals and maximum, and the plot accessors read only those fields, so it has to
 * run whenever valuesByDate changes. Group colours come from one process-wide palette guarded by a
 * mutex, and each name keeps its colour until the palette is reset or reconfigured.
 */
#include "reports/chart_series.h"
#include "reports/date_text.h"

#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "shell/user_settings.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

namespace zorv::reports {

namespace {

constexpr double MillisPerSecond = 1000.0;

std::unique_ptr<icu::TimeZone> zoneNamed(const std::string& zone)
{
    // An empty zone stands for the zone that ModelFormatters reports for the device.
    const std::string id = zone.empty() ? ModelFormatters::timeZoneName() : zone;
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

// A float as the shortest decimal that reads back to it, so JSON shows 4.1 rather than 4.099999904632568.
double shortestDouble(float value)
{
    char buf[32];
    // to_chars on a float writes the shortest text that reads back to the same float. Parsing that
    // text as a double keeps the short decimal instead of widening the float's binary value.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    double out = 0;
    std::from_chars(buf, res.ptr, out);
    return out;
}

// Shared colour state: counter is the index of the next colour to hand out, and cache pins each
// group name to the colour it got first.
struct Palette {
    std::mutex mutex;
    std::vector<Rgb> colors;
    size_t counter = 0;
    std::map<std::string, Rgb> cache;
};

Palette& palette()
{
    static Palette p;
    return p;
}

} // namespace

std::vector<Instant> arrayWithDates(Instant from, Instant to, const Step& step, const std::string& zone)
{
    std::vector<Instant> dates;
    if (from > to)
        return dates;
    if (step.years <= 0 && step.months <= 0 && step.weeks <= 0 && step.days <= 0)
        return {from};
    UErrorCode status = U_ZERO_ERROR;
    // The calendar adopts the released zone, so the zone is freed with the calendar and not by the
    // unique_ptr.
    icu::GregorianCalendar calendar(zoneNamed(zone).release(), status);
    if (U_FAILURE(status))
        return dates;
    // The loop ends only when a date passes to or ICU fails. A step with at least one positive
    // component always moves forward, so the loop cannot run forever.
    for (int k = 0;; ++k) {
        // Each date is from plus k steps, so that month ends do not drift (31 Jan, 29 Feb, 31 Mar).
        const Step s = scaleComponents(step, k);
        // Instants are seconds, while ICU works in milliseconds. The fields are added in the order
        // years, months, weeks, then days.
        calendar.setTime(unixFromInstant(from) * MillisPerSecond, status);
        if (s.years > 0)
            calendar.add(UCAL_YEAR, s.years, status);
        if (s.months > 0)
            calendar.add(UCAL_MONTH, s.months, status);
        if (s.weeks > 0)
            calendar.add(UCAL_WEEK_OF_YEAR, s.weeks, status);
        if (s.days > 0)
            calendar.add(UCAL_DATE, s.days, status);
        const Instant date = instantFromUnix(calendar.getTime(status) / MillisPerSecond);
        if (U_FAILURE(status) || date > to)
            break;
        dates.push_back(date);
    }
    return dates;
}

std::vector<std::string> datesAsPeriodKeys(const std::vector<Instant>& dates, const Step& step)
{
    std::vector<std::string> keys;
    keys.reserve(dates.size());
    for (Instant d : dates)
        keys.push_back(periodKey(d, step));
    return keys;
}

// Components that are zero or negative come out as 0. For example, {0,1,0,-2} scaled by 3 gives
// {0,3,0,0}.
Step scaleComponents(const Step& step, int factor)
{
    Step out;
    if (step.years > 0)
        out.years = step.years * factor;
    if (step.months > 0)
        out.months = step.months * factor;
    if (step.weeks > 0)
        out.weeks = step.weeks * factor;
    if (step.days > 0)
        out.days = step.days * factor;
    return out;
}

void stackSeries(ChartSeries& series, bool withTotals)
{
    series.groupNames.clear();
    series.stackedValuesByDate.clear();
    series.maxValue = 0;
    std::map<std::string, float> running;
    if (series.valuesByDate) {
        for (const auto& [name, values] : *series.valuesByDate)
            series.groupNames.push_back(name); // std::map orders by code units
        // Groups are walked in descending name order while a total runs per period key. Each
        // group's stacked value is its own value plus those of every group after it by name, so
        // the first name holds the full bar height. For example, A:{k:2} and B:{k:3} stack to B 3
        // and A 5, with maxValue 5.
        for (auto it = series.valuesByDate->rbegin(); it != series.valuesByDate->rend(); ++it) {
            auto& stacked = series.stackedValuesByDate[it->first];
            for (const auto& [key, value] : it->second) {
                float& total = running[key];
                total += value;
                stacked[key] = total;
                // maxValue starts at 0, so a chart whose stacks are all negative reports 0.
                series.maxValue = std::max(series.maxValue, total);
            }
        }
    }
    // The running sums equal each period's total over all groups. With no values the totals are an
    // empty map, not nothing.
    if (withTotals)
        series.totalValueByDate = running;
    else
        series.totalValueByDate.reset();
}

ChartSeries prepareChartSeries(const ChartCriteria& criteria, Instant from, Instant to, const Step& step, sqlite3* db)
{
    ChartSeries series;
    // The dates are in UTC (the default zone), so that their period keys match the ones the query
    // groups by.
    series.dates = arrayWithDates(from, to, step);
    series.dateStrings = datesAsPeriodKeys(series.dates, step);
    // After a database error valuesByDate is nothing, so the stacks, names and totals come out
    // empty.
    series.valuesByDate = runChartQuery(criteria, from, to, step, db);
    stackSeries(series, true);
    return series;
}

ChartSeries prepareTimelineSeries(int type, const std::vector<RecordPtr>& entries, Instant from, Instant to,
                                  const Step& step)
{
    ChartSeries series;
    // Here the dates follow the device's zone, and the keys are plain day strings rather than
    // period keys.
    series.dates = arrayWithDates(from, to, step, "");
    for (Instant d : series.dates)
        series.dateStrings.push_back(formatDate(d, "yyyy'-'MM'-'dd", ""));
    ValueTable values;
    for (const RecordPtr& entry : entries) {
        double value = 0;
        // Only time entries for type 0 and only expenses for type 1 count. Every other record, and
        // every other type, is skipped.
        if (type == TypeTime && entry->entityName() == "TimeEntry")
            value = derived::hoursIncludingTimer(entry).value_or(0.0);
        else if (type == TypeMoney && entry->entityName() == "Expense")
            value = entry->decimal("amount").value_or(Decimal()).toDouble();
        else
            continue;
        RecordPtr project = entry->link("relatedProject");
        std::optional<std::string> name = project ? project->string("name") : std::nullopt;
        std::optional<std::string> key = derived::dateComponent(entry);
        // Entries without a named project or a date component are left out of the series.
        if (!name || !key)
            continue;
        float& slot = values[*name][*key];
        // The sum is taken in double before it is narrowed back to float.
        slot = static_cast<float>(static_cast<double>(slot) + value);
    }
    series.valuesByDate = std::move(values);
    stackSeries(series, false);
    return series;
}

nlohmann::json seriesToJson(const ChartSeries& series)
{
    using nlohmann::json;
    auto table = [](const ValueTable& t) {
        json out = json::object();
        for (const auto& [name, values] : t) {
            json row = json::object();
            for (const auto& [key, value] : values)
                row[key] = shortestDouble(value);
            out[name] = row;
        }
        return out;
    };
    json dates = json::array();
    for (Instant d : series.dates) {
        std::string text = utcTimestampString(d);
        // Index 10 is the separator after "yyyy-MM-dd". Replacing it with 'T' and appending "Z"
        // gives the ISO form.
        text[10] = 'T';
        dates.push_back(text + "Z");
    }
    json totals = nullptr;
    if (series.totalValueByDate) {
        totals = json::object();
        for (const auto& [key, value] : *series.totalValueByDate)
            totals[key] = shortestDouble(value);
    }
    return json{{"dates", dates},
                {"dateStrings", series.dateStrings},
                {"groupNames", series.groupNames},
                {"valuesByDate", series.valuesByDate ? table(*series.valuesByDate) : json(nullptr)},
                {"stackedValuesByDate", table(series.stackedValuesByDate)},
                {"totalValueByDate", totals},
                {"maxValue", shortestDouble(series.maxValue)}};
}

// previous is updated at every date, so a change of month or year brings back the full short date.
std::vector<std::string> xLabelsDaily(const std::vector<Instant>& dates, bool highlightNonWorkingDays)
{
    std::vector<std::string> labels;
    std::optional<CivilDate> previous;
    for (Instant d : dates) {
        const CivilDate c = utcCivilDate(d);
        std::string label = previous && previous->year == c.year && previous->month == c.month
                                ? std::to_string(c.day)
                                : ModelFormatters::shortDateForDisplay(d);
        // The weekday is taken in UTC, the same as the labels' dates.
        if (highlightNonWorkingDays && UserSettings::instance().isNonWorkingDay(utcWeekday(d)))
            label = "*" + label;
        labels.push_back(std::move(label));
        previous = c;
    }
    return labels;
}

std::vector<std::string> xLabels(const std::vector<Instant>& dates, const std::string& pattern)
{
    std::vector<std::string> labels;
    for (Instant d : dates)
        labels.push_back(formatDate(d, pattern, "UTC"));
    return labels;
}

std::vector<std::string> xLabelsForStep(const std::vector<Instant>& dates, const Step& step)
{
    switch (periodOf(step)) {
    case Period::Month: return xLabels(dates, "MMM yyyy");
    case Period::Quarter: return xLabels(dates, "qqq yyyy");
    case Period::Year: return xLabels(dates, "yyyy");
    // Weekly labels use the daily form without highlighting, and days fall through to the
    // highlighted form.
    case Period::Week: return xLabelsDaily(dates, false);
    case Period::Day: break;
    }
    return xLabelsDaily(dates, true);
}

const std::vector<Rgb>& defaultPalette()
{
    // The last colour is reserved for the group without a name and for one-colour palettes (see
    // colorForGroup).
    static const std::vector<Rgb> colors = {
        {209, 76, 35},  {247, 156, 50}, {62, 142, 44},  {142, 53, 148}, {47, 153, 195}, {210, 88, 119},
        {116, 162, 44}, {175, 63, 50},  {53, 101, 146}, {144, 83, 149}, {71, 165, 153}, {170, 170, 17},
        {102, 51, 204}, {230, 115, 0},  {50, 146, 98},  {85, 116, 166}, {183, 115, 34}, {22, 214, 32},
        {185, 19, 131}, {244, 53, 158}, {48, 110, 199}};
    return colors;
}

// The counter is left as it is. Passing an empty list makes the next colorForGroup fall back to
// the default palette.
void configureColors(const std::vector<Rgb>& colors)
{
    Palette& p = palette();
    std::lock_guard lock(p.mutex);
    p.colors = colors;
    p.cache.clear();
}

Rgb colorForGroup(const std::string& name)
{
    Palette& p = palette();
    std::lock_guard lock(p.mutex);
    if (p.colors.empty()) {
        p.colors = defaultPalette();
        p.cache.clear();
    }
    if (auto it = p.cache.find(name); it != p.cache.end())
        return it->second;
    Rgb color;
    if (name == noneGroupName() || p.colors.size() == 1) {
        color = p.colors.back();
    } else {
        // Colours cycle through every entry except the last. With the 21 default colours, the 21st
        // group named gets the first colour again.
        color = p.colors[p.counter % (p.colors.size() - 1)];
        ++p.counter;
    }
    p.cache[name] = color;
    return color;
}

void resetLastDispensedColor()
{
    Palette& p = palette();
    std::lock_guard lock(p.mutex);
    p.counter = 0;
    p.cache.clear();
}

Rgb colorForBoolean(bool flag)
{
    // True takes the third default colour and false the first, whatever palette is configured.
    return flag ? defaultPalette()[2] : defaultPalette()[0];
}

// Record 0 is the leading empty bar, so record i shows the period dateStrings[i - 1].
size_t numberOfBarRecords(const ChartSeries& series) { return series.dates.size() + 1; }

std::optional<float> barTip(const ChartSeries& series, const std::string& group, size_t recordIndex)
{
    if (recordIndex == 0 || recordIndex > series.dateStrings.size())
        return std::nullopt;
    auto g = series.stackedValuesByDate.find(group);
    if (g == series.stackedValuesByDate.end())
        return std::nullopt;
    auto v = g->second.find(series.dateStrings[recordIndex - 1]);
    if (v == g->second.end())
        return std::nullopt;
    return v->second;
}

size_t numberOfPieRecords(const ChartSeries& series) { return series.groupNames.size(); }

std::optional<float> pieValue(const ChartSeries& series, size_t recordIndex)
{
    if (!series.valuesByDate || recordIndex >= series.groupNames.size() || series.dateStrings.empty())
        return std::nullopt;
    // at() relies on groupNames having been built from this same valuesByDate by stackSeries, and
    // throws if they differ.
    const auto& values = series.valuesByDate->at(series.groupNames[recordIndex]);
    auto v = values.find(series.dateStrings.front());
    if (v == values.end())
        return std::nullopt;
    return v->second;
}

Rgb sliceColor(const ChartSeries& series, int groupCriteria, size_t recordIndex)
{
    const std::string& name = series.groupNames.at(recordIndex);
    // Under billability grouping, only the group named "0" gets colorForBoolean(true).
    if (groupCriteria == GroupBillability)
        return colorForBoolean(name == "0");
    return colorForGroup(name);
}

std::string noValuesText() { return "No entries"; }

} // namespace zorv::reports
