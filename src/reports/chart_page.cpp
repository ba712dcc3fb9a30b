/*
 * Turns a page's date criteria and offset into the span of periods it shows, and finds and words
 * the stacked bar segment under a tap. pagePeriod picks a Step with stepForDateCriteria, anchors
 * the base date on the start of its period, and moves it with addStep, which does calendar
 * arithmetic in UTC through ICU. barHitAt reads the cumulative stacked values of a ChartSeries at
 * one date. barHitLines turns the resulting BarHit into the popup's two lines of text.
 */
#include "reports/chart_page.h"

#include "format/model_formatters.h"
#include "reports/export.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>

namespace zorv::reports {

Step stepForDateCriteria(int dateCriteria)
{
    // Any criteria outside 1 to 4, negative values included, falls back to days.
    switch (dateCriteria) {
    case 1: return Step::week();
    case 2: return Step::month();
    case 3: return Step::quarter();
    case 4: return Step::year();
    default: return Step::day();
    }
}

Instant addStep(Instant instant, const Step& step)
{
    UErrorCode status = U_ZERO_ERROR;
    // ICU works in milliseconds on a GMT calendar and clamps the day on month and year steps, so
    // 31 January plus one month gives the last day of February.
    icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), status);
    calendar.setTime(unixFromInstant(instant) * 1000.0, status);
    calendar.add(UCAL_YEAR, step.years, status);
    calendar.add(UCAL_MONTH, step.months, status);
    calendar.add(UCAL_WEEK_OF_YEAR, step.weeks, status);
    calendar.add(UCAL_DATE, step.days, status);
    return instantFromUnix(calendar.getTime(status) / 1000.0);
}

PagePeriod pagePeriod(Instant baseDate, int dateCriteria, int dateOffset, int columns)
{
    PagePeriod p;
    p.step = stepForDateCriteria(dateCriteria);
    const CivilDate base = utcCivilDate(baseDate);
    Instant anchor = utcDayInstant(base);
    switch (periodOf(p.step)) {
    case Period::Month:
    case Period::Quarter: anchor = utcDayInstant({base.year, base.month, 1}); break;
    case Period::Year: anchor = utcDayInstant({base.year, 1, 1}); break;
    // utcWeekday counts Sunday as 1, so a Wednesday (4) moves back 2 days to its Monday and a
    // Sunday moves forward 1 day.
    case Period::Week: anchor += (2 - utcWeekday(anchor)) * 86400.0; break;
    case Period::Day: break;
    }
    p.end = addStep(anchor, scaleComponents(p.step, -dateOffset));
    // Month criteria, base 17 May, offset 1, 6 columns: the anchor is 1 May, end is 1 April, and
    // from is five steps earlier, 1 November of the year before.
    p.from = columns > 0 ? addStep(p.end, scaleComponents(p.step, 1 - columns)) : p.end;
    return p;
}

std::optional<BarHit> barHitAt(const ChartSeries& s, double x, double y)
{
    // Bars stand at x = 1 … n, so x rounds to a 1-based index into dateStrings; 0.4 and anything
    // past the last date miss.
    const long index = std::lround(x);
    if (index < 1 || static_cast<size_t>(index) > s.dateStrings.size() || y < 0)
        return std::nullopt;
    const std::string& key = s.dateStrings[static_cast<size_t>(index) - 1];
    float below = 0;
    // Stacked values are cumulative tops, with the last group lowest: with B at 3 and A at 8 above
    // it, y = 5 passes B (below becomes 3) and hits A with its own part 5.
    for (auto g = s.groupNames.rbegin(); g != s.groupNames.rend(); ++g) {
        auto stack = s.stackedValuesByDate.find(*g);
        if (stack == s.stackedValuesByDate.end())
            continue;
        auto v = stack->second.find(key);
        if (v == stack->second.end())
            continue;
        if (v->second > y) {
            float total = v->second;
            if (s.totalValueByDate)
                if (auto t = s.totalValueByDate->find(key); t != s.totalValueByDate->end())
                    total = t->second;
            return BarHit{*g, v->second - below, total};
        }
        below = v->second;
    }
    return std::nullopt;
}

std::pair<std::string, std::string> barHitLines(const BarHit& hit, int typeCriteria, int groupCriteria)
{
    auto text = [&](float v) {
        if (typeCriteria == TypeTime)
            return ModelFormatters::hoursForDisplay(static_cast<double>(v));
        return ModelFormatters::amountForDisplay(Decimal::fromDouble(static_cast<double>(v)));
    };
    std::string first = localized("%@ of %@");
    const std::string a = text(hit.value), b = text(hit.total);
    first.replace(first.find("%@"), 2, a);
    // The second marker is searched only after the inserted first value, so text inside that value
    // is never taken for the marker.
    first.replace(first.find("%@", first.find(a) + a.size()), 2, b);
    std::string second = hit.group;
    if (groupCriteria == GroupBillability)
        second = localized(hit.group == "0" ? "Billable" : "Non billable");
    return {first, second};
}

} // namespace zorv::reports
