#pragma once

#include "format/decimal.h"

#include <string>

namespace zorv {

// What the totals section of a course, task or tag adds up.
struct DetailTotals {
    float plannedEffort = 0;
    float hours = 0;
    float billableHours = 0;
    float nonBillableHours = 0;
    Decimal expenses;
    Decimal billableExpenses;
    Decimal nonBillableExpenses;
    Decimal cost;
};

// Each query has one %@ for the owning record; an empty planned-effort query adds no effort.
struct TotalsQueries {
    std::string all;
    std::string billable;
    std::string nonBillable;
    std::string plannedEffort;
};

} // namespace zorv
