#pragma once

#include "format/datetime.h"
#include "format/decimal.h"
#include "store/record.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The cost rates and incomes that apply on a day, read from three caches over the main context.
// Each cache is built by its first lookup and dropped when its entity service posts
// "dataHasBeenUpdated", when the factory's main context changes, or by its clearCache. The
// caches hold copies of the fields, not records, so charts and exports may read them from any
// thread while the main thread drops and rebuilds them.
namespace zorv::derived {

// True when a record with these bounds (inclusive, either may be absent) covers the day.
bool coversDay(std::optional<Instant> start, std::optional<Instant> end, Instant day);

struct CostRate {
    ObjectID id;
    std::optional<Decimal> amountPerHour;
    std::optional<Instant> startDateUTC;
    std::optional<Instant> endDateUTC;
};

struct IncomeRate {
    ObjectID id;
    std::int64_t variableIncomeType = 0; // 0 hourly, 1 daily
    std::optional<Decimal> amountPerUnit;
    std::optional<Instant> startDateUTC;
    std::optional<Instant> endDateUTC;
};

// ---- PersonCost
// Every cost rate not soft-deleted, in store order.
std::shared_ptr<const std::vector<CostRate>> activePersonCostsEntries();
bool isCostDataConfigured();
// The first cached cost rate covering the day; 0 when none does (or it has no amount).
Decimal amountPerHourValueForDateUTC(Instant day);
void clearPersonCostCache();

// ---- Project
using ProjectIncomes = std::map<std::string, std::vector<IncomeRate>>;
// Course's folded name -> its variable incomes, hourly before daily, then by start ascending
// (no start first), then by end descending.
std::shared_ptr<const ProjectIncomes> activeProjectDerivateIncomeEntries();
bool isVariableIncomeDataConfiguredForProject(const RecordPtr& project);
std::optional<IncomeRate> variableIncomeForDateUTC(const RecordPtr& project, Instant day);
void clearProjectIncomeCache();

// ---- Client
// Folded names of the clients whose courses have a variable income.
std::shared_ptr<const std::map<std::string, bool>> activeClientIncomeEntries();
bool isVariableIncomeDataConfiguredForClient(const RecordPtr& client);
void clearClientIncomeCache();

// The three at once (the store reset).
void clearAllCaches();

} // namespace zorv::derived
