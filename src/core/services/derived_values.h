#pragma once

#include "format/datetime.h"
#include "format/decimal.h"
#include "store/record.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The values that screens, exports, charts and the command line read from records under fixed
// names, beside the stored fields. Records are generic, so these are free functions; each says
// which entities it applies to. Reading a value on an entity that lacks its source field throws
// std::invalid_argument (from Record).
namespace zorv::derived {

// ---- Names and descriptions (edit values)
// Project, Task, Client, Person, Tag, TaxRate.
std::optional<std::string> nameForUpdate(const RecordPtr& record);
void setNameForUpdate(const RecordPtr& record, const std::optional<std::string>& name);
// TimeEntry, Expense, LogEvent, TaxRate, FixedIncome, VariableIncome.
std::optional<std::string> descForUpdate(const RecordPtr& record);
void setDescForUpdate(const RecordPtr& record, const std::optional<std::string>& desc);

// ---- Wire texts: the empty string when the field is absent.
std::string budgetForServer(const RecordPtr& project);
std::string effortForServer(const RecordPtr& task);              // "%.2f"
std::string percentageCompleteForServer(const RecordPtr& task);  // "%.2f"
std::string dueDateForServer(const RecordPtr& task);
std::string hoursForServer(const RecordPtr& timeEntry);          // "%f"
std::string startTimeForServer(const RecordPtr& timeEntry);      // seconds since midnight
std::string dateUTCForServer(const RecordPtr& record);           // TimeEntry, Expense, LogEvent
std::string amountForServer(const RecordPtr& record);            // Expense, FixedIncome
std::string taxRateForServer(const RecordPtr& expense);
std::string quantityForServer(const RecordPtr& expense);
std::string startValueForServer(const RecordPtr& expense);
std::string dateForServer(const RecordPtr& fixedIncome);
std::string amountPerHourForServer(const RecordPtr& personCost);
std::string startDateForServer(const RecordPtr& record);         // PersonCost, VariableIncome
std::string endDateForServer(const RecordPtr& record);           // PersonCost, VariableIncome
std::string amountPerUnitForServer(const RecordPtr& variableIncome);
std::string valueForServer(const RecordPtr& taxRate);

// ---- Display texts and section keys
std::optional<std::string> dateComponent(const RecordPtr& record);  // TimeEntry, Expense, LogEvent
std::optional<std::string> dateForDisplay(const RecordPtr& record); // ... and FixedIncome
std::string projectTask(const RecordPtr& record);                   // TimeEntry, Expense, LogEvent
// Project, Task, Client, TimeEntry, Expense, LogEvent: names of the linked tags not soft-deleted.
std::vector<std::string> tagNames(const RecordPtr& record);

// Task
std::string dueDateComponent(const RecordPtr& task);
std::string dueDateForDisplay(const RecordPtr& task);
std::optional<std::string> effortForDisplay(const RecordPtr& task);
std::string percentageCompleteForDisplay(const RecordPtr& task);
std::string metadataForDisplay(const RecordPtr& task);
bool isComplete(const RecordPtr& task);

// Project
std::optional<std::string> budgetForDisplay(const RecordPtr& project);

// TimeEntry
std::optional<std::string> hoursForDisplay(const RecordPtr& timeEntry);
std::optional<std::string> startTimeForDisplay(const RecordPtr& timeEntry);
std::optional<std::string> endTimeForDisplay(const RecordPtr& timeEntry);

// Expense
std::optional<std::string> amountForDisplay(const RecordPtr& expense);
std::optional<std::string> preTaxAmountForDisplay(const RecordPtr& expense);
std::optional<std::string> taxRateForDisplay(const RecordPtr& expense);
std::optional<std::string> mileageRateForDisplay(const RecordPtr& expense);
std::optional<std::string> quantityForDisplay(const RecordPtr& expense);
std::optional<std::string> startValueMileageForDisplay(const RecordPtr& expense);
std::optional<std::string> endValueMileageForDisplay(const RecordPtr& expense);

// Client: "tel://" and the phone number without spaces.
std::optional<std::string> phoneURL(const RecordPtr& client);

// ---- Time entries
// The settings name a running clock and it is this record.
bool isCurrentTimeEntry(const RecordPtr& timeEntry);
// The stored hours, or for the running entry those plus the whole minutes since the clock started.
std::optional<double> hoursIncludingTimer(const RecordPtr& timeEntry);
// The running entry's hours at `now`: stored hours (absent as 0) split into hours and minutes,
// added to `now`, and the whole hours and minutes from `clockStart` to that moment.
double runningHours(std::optional<double> storedHours, Instant clockStart, Instant now);
std::optional<double> startTimeAsHours(const RecordPtr& timeEntry);
std::optional<double> endTimeAsHours(const RecordPtr& timeEntry);
double totalHoursValue(const std::vector<RecordPtr>& timeEntries);

// ---- Tasks
double totalEffortValue(const std::vector<RecordPtr>& tasks);

// ---- Expenses: the entry editor's values, each write keeping the dependent fields in step.
std::optional<Decimal> preTaxAmount(const RecordPtr& expense);
void setPreTaxAmount(const RecordPtr& expense, const std::optional<Decimal>& value);
std::optional<Decimal> taxRateForUpdate(const RecordPtr& expense);
void setTaxRateForUpdate(const RecordPtr& expense, const std::optional<Decimal>& value);
std::optional<Decimal> quantityForUpdate(const RecordPtr& expense);
void setQuantityForUpdate(const RecordPtr& expense, const std::optional<Decimal>& value);
std::optional<Decimal> mileageRate(const RecordPtr& expense);
void setMileageRate(const RecordPtr& expense, const std::optional<Decimal>& value);
std::optional<Decimal> endValue(const RecordPtr& expense);
void setEndValue(const RecordPtr& expense, const std::optional<Decimal>& value);

// Expense and FixedIncome: decimal sum of the amounts; an absent amount adds nothing.
Decimal totalAmountValue(const std::vector<RecordPtr>& records);

// ---- Tag name lists
std::vector<std::string> tagArrayToNameArray(const std::vector<RecordPtr>& tags);
std::string tagArrayToString(const std::vector<RecordPtr>& tags);
std::string tagSetToString(const std::vector<RecordPtr>& tags);
std::vector<std::string> tagStringToNameArray(std::string_view text);

// ---- Values by name (screens and the command line address them so)
// Names of the display values that apply to the entity, in a stable order.
const std::vector<std::string>& displayValueNames(std::string_view entityName);
bool hasDisplayValue(std::string_view entityName, std::string_view name);
// A value as JSON: texts as strings, decimals as exact plain text, hours as numbers, flags as
// booleans, tag names as an array; null when absent. Throws std::invalid_argument for a name that
// does not apply to the record's entity.
nlohmann::json derivedValue(const RecordPtr& record, std::string_view name);
// Every display value of the record's entity, keyed by name; absent ones are left out.
nlohmann::json displayValues(const RecordPtr& record);
// The value as text: decimals as exact plain text, tag names joined by ", ", flags as
// "true"/"false"; nothing when absent.
std::optional<std::string> displayValue(const RecordPtr& record, std::string_view name);

// The edit values: preTaxAmount, taxRateForUpdate, quantityForUpdate, mileageRate, endValue
// (Expense), nameForUpdate, descForUpdate.
bool isEditValue(std::string_view entityName, std::string_view name);
Value editValue(const RecordPtr& record, std::string_view name);
// Absence is the monostate. Decimal edit values take a Decimal, an integer, a float or plain
// decimal text; the names take text. Throws std::invalid_argument for a name that does not apply
// or a value of the wrong kind.
void setEditValue(const RecordPtr& record, std::string_view name, const Value& value);

} // namespace zorv::derived
