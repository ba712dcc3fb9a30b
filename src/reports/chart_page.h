#pragma once

#include "reports/chart_series.h"

#include <optional>
#include <string>
#include <utility>

namespace zorv::reports {

// The step of a page's date criteria: 0 day, 1 week, 2 month, 3 quarter, 4 year.
Step stepForDateCriteria(int dateCriteria);
// The instant moved by the step (counts may be negative), in the Gregorian calendar in UTC.
Instant addStep(Instant instant, const Step& step);

struct PagePeriod {
    Instant from = 0;
    Instant end = 0; // start of the last period shown
    Step step;
};
// The periods a page shows: anchored on the base date (first of the month for months and
// quarters, 1 January for years, the Monday of the week for weeks, a Sunday moving to the next
// day), moved back by dateOffset steps; a bar page shows `columns` periods, a pie page (0) one.
PagePeriod pagePeriod(Instant baseDate, int dateCriteria, int dateOffset, int columns);

struct BarHit {
    std::string group;
    float value = 0; // the group's own part of the bar
    float total = 0; // the period's total
};
// The stacked segment at record index x (rounded) and value y, walking from the bottom group up.
std::optional<BarHit> barHitAt(const ChartSeries& series, double x, double y);
// The tap popup's two lines: "<value> of <total>" (hours or amounts by type) and the group's name.
std::pair<std::string, std::string> barHitLines(const BarHit& hit, int typeCriteria, int groupCriteria);

} // namespace zorv::reports
