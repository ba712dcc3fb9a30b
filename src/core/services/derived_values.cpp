/*
 * Derives values from store records: edit accessors that keep an expense's amount, tax rate,
 * distance and mileage rate consistent, decimal and date texts for the server, display texts and
 * section keys, and time-entry hours that include the running timer. Two static tables map a value
 * name to its getter (and, for edits, a setter) together with the entities it applies to.
 * derivedValue, displayValues, editValue and setEditValue look an entry up by the record's entity
 * name and throw invalid_argument for a pair not in the table. Display values come back as JSON,
 * with decimals as strings.
 */
#include "services/derived_values.h"

#include "format/model_formatters.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "store/normalize.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <unordered_map>

namespace zorv::derived {

namespace {

// The interface's string tables are not reachable from the core yet; English is the default text.
std::string localized(const char* english) { return ModelFormatters::localized(english); }

// Seconds of a stored date, or nullopt when the field is absent.
std::optional<Instant> dateOf(const RecordPtr& r, std::string_view field)
{
    if (auto d = r->date(field))
        return d->seconds;
    return std::nullopt;
}

// NaN and zero both count as not positive, so endValue and setEndValue ignore them.
bool positive(const std::optional<Decimal>& d) { return d && !d->isNaN() && *d > Decimal(); }
bool nonZero(const std::optional<Decimal>& d) { return d && !d->isZero(); }

Value fromOptDecimal(const std::optional<Decimal>& d) { return d ? Value(*d) : Value(); }
Value fromOptString(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// A negative precision gives the shortest fixed form; otherwise the digits are fixed, e.g. 1.5 at
// precision 2 gives "1.50". A conversion failure gives an empty string, the same as a missing
// value.
std::string fixed(double value, int precision)
{
    char buf[512];
    auto [end, ec] = precision < 0 ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                                   : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    if (ec != std::errc())
        return {};
    return std::string(buf, end);
}

std::string serverDate(const RecordPtr& r, std::string_view field)
{
    auto d = dateOf(r, field);
    return d ? ModelFormatters::serverDateString(*d) : std::string();
}

std::string serverDecimal(const RecordPtr& r, std::string_view field)
{
    auto d = r->decimal(field);
    return d ? ModelFormatters::serverDecimalString(*d) : std::string();
}

std::optional<std::string> displayDate(const RecordPtr& r, std::string_view field)
{
    auto d = dateOf(r, field);
    if (!d)
        return std::nullopt;
    return ModelFormatters::dateForDisplay(*d);
}

std::optional<std::string> amountText(const std::optional<Decimal>& d)
{
    return d ? std::optional(ModelFormatters::amountForDisplay(d)) : std::nullopt;
}

std::optional<std::string> mileageText(const std::optional<Decimal>& d)
{
    return d ? std::optional(ModelFormatters::mileageQuantityForDisplay(d)) : std::nullopt;
}

std::optional<std::string> timeOfDayText(std::optional<double> hours)
{
    if (!hours)
        return std::nullopt;
    auto date = ModelFormatters::dateForStartEndTimeHours(static_cast<float>(*hours));
    if (!date)
        return std::nullopt;
    return ModelFormatters::localTimeForDisplay(*date);
}

// The running clock as the settings hold it, read once per call of a total.
struct RunningClock {
    std::optional<std::string> uri;
    std::optional<Instant> start;

    // The start text is read only while a running entry is recorded; an unparseable timestamp
    // leaves start empty.
    static RunningClock read()
    {
        RunningClock c;
        c.uri = runningTimeEntryURI();
        if (c.uri)
            if (auto text = SettingsStore::shared().string("runningTimerStartDate"))
                c.start = ModelFormatters::parseUtcTimestamp(*text);
        return c;
    }
    bool isRunning(const RecordPtr& r) const { return uri && r->uri() == *uri; }
};

// Only the record whose URI matches the running entry gets timer time added; every other record
// returns its stored hours unchanged.
std::optional<double> hoursWithClock(const RecordPtr& r, const RunningClock& clock)
{
    auto stored = r->real("hours");
    // A running entry whose start moment is unreadable shows what is stored rather than a guess.
    if (!clock.isRunning(r) || !clock.start)
        return stored;
    return runningHours(stored, *clock.start, ModelFormatters::now());
}

// Shared by the named-value and edit-value tables, so nameForUpdate and descForUpdate apply to the
// same entities for reading and for editing.
const std::vector<std::string_view> NamedEntities = {"Project", "Task", "Client", "Person", "Tag", "TaxRate"};
const std::vector<std::string_view> DescribedEntities = {"TimeEntry", "Expense", "LogEvent",
                                                         "TaxRate", "FixedIncome", "VariableIncome"};

} // namespace

// ---- Names and descriptions

std::optional<std::string> nameForUpdate(const RecordPtr& record) { return record->string("name"); }

// The name and its folded copy are written together so lookups by normalizedName stay in step;
// clearing the name clears both.
void setNameForUpdate(const RecordPtr& record, const std::optional<std::string>& name)
{
    record->setValue("name", fromOptString(name));
    record->setValue("normalizedName", name ? Value(normalize(*name)) : Value());
}

std::optional<std::string> descForUpdate(const RecordPtr& record) { return record->string("desc"); }

void setDescForUpdate(const RecordPtr& record, const std::optional<std::string>& desc)
{
    record->setValue("desc", fromOptString(desc));
    record->setValue("normalizedDesc", desc ? Value(normalize(*desc)) : Value());
}

// ---- Wire texts

std::string budgetForServer(const RecordPtr& r) { return serverDecimal(r, "budget"); }

std::string effortForServer(const RecordPtr& r)
{
    auto v = r->real("effort");
    return v ? fixed(*v, 2) : std::string();
}

std::string percentageCompleteForServer(const RecordPtr& r)
{
    auto v = r->real("percentageComplete");
    return v ? fixed(*v, 2) : std::string();
}

std::string dueDateForServer(const RecordPtr& r) { return serverDate(r, "dueDateUTC"); }

// Six decimals keep minute fractions on the wire, e.g. 1.5 becomes "1.500000".
std::string hoursForServer(const RecordPtr& r)
{
    auto v = r->real("hours");
    return v ? fixed(*v, 6) : std::string();
}

// Sent as the stored integer, the seconds that startTimeAsHours divides by 3600.
std::string startTimeForServer(const RecordPtr& r)
{
    auto v = r->integer("startTime");
    return v ? std::to_string(*v) : std::string();
}

std::string dateUTCForServer(const RecordPtr& r) { return serverDate(r, "dateUTC"); }
std::string amountForServer(const RecordPtr& r) { return serverDecimal(r, "amount"); }
std::string taxRateForServer(const RecordPtr& r) { return serverDecimal(r, "taxRate"); }
std::string quantityForServer(const RecordPtr& r) { return serverDecimal(r, "quantity"); }
std::string startValueForServer(const RecordPtr& r) { return serverDecimal(r, "startValue"); }
std::string dateForServer(const RecordPtr& r) { return serverDate(r, "dateUTC"); }
std::string amountPerHourForServer(const RecordPtr& r) { return serverDecimal(r, "amountPerHour"); }
std::string startDateForServer(const RecordPtr& r) { return serverDate(r, "startDateUTC"); }
std::string endDateForServer(const RecordPtr& r) { return serverDate(r, "endDateUTC"); }
std::string amountPerUnitForServer(const RecordPtr& r) { return serverDecimal(r, "amountPerUnit"); }
std::string valueForServer(const RecordPtr& r) { return serverDecimal(r, "value"); }

// ---- Display texts and section keys

std::optional<std::string> dateComponent(const RecordPtr& r)
{
    auto d = dateOf(r, "dateUTC");
    if (!d)
        return std::nullopt;
    return ModelFormatters::sortingDateString(*d);
}

std::optional<std::string> dateForDisplay(const RecordPtr& r) { return displayDate(r, "dateUTC"); }

// A missing project gives an empty project name, and a missing task or task name is passed on as
// absent for the formatter to handle.
std::string projectTask(const RecordPtr& r)
{
    std::string projectName;
    if (auto project = r->link("relatedProject"))
        projectName = project->string("name").value_or("");
    std::optional<std::string> taskName;
    if (auto task = r->link("relatedTask"))
        taskName = task->string("name");
    return ModelFormatters::projectTask(projectName, taskName);
}

std::vector<std::string> tagNames(const RecordPtr& r) { return tagArrayToNameArray(r->linked("relatedTags")); }

// Tasks without a due date share the localized "No date" text as their section key.
std::string dueDateComponent(const RecordPtr& task)
{
    auto d = dateOf(task, "dueDateUTC");
    return d ? ModelFormatters::sortingDateString(*d) : localized("No date");
}

std::string dueDateForDisplay(const RecordPtr& task)
{
    return displayDate(task, "dueDateUTC").value_or(localized("No date"));
}

std::optional<std::string> effortForDisplay(const RecordPtr& task)
{
    auto effort = task->real("effort");
    return effort ? std::optional(ModelFormatters::hoursForDisplay(effort)) : std::nullopt;
}

// Any value of 100 or more counts as complete; a missing value does not.
bool isComplete(const RecordPtr& task)
{
    auto p = task->real("percentageComplete");
    return p && *p >= 100.0;
}

std::string percentageCompleteForDisplay(const RecordPtr& task)
{
    if (isComplete(task))
        return localized("Complete");
    return ModelFormatters::percentageForDisplay(Decimal::fromDouble(task->real("percentageComplete").value_or(0.0)));
}

// Joins the two parts with ", " only when both are present. A task with 0 percent shows just its
// date, because percentage is tested through doubleValue rather than presence.
std::string metadataForDisplay(const RecordPtr& task)
{
    std::string d = task->has("dueDateUTC") ? dueDateForDisplay(task) : std::string();
    std::string p = task->doubleValue("percentageComplete") != 0.0 ? percentageCompleteForDisplay(task) : std::string();
    if (!d.empty() && !p.empty())
        return d + ", " + p;
    return d + p;
}

std::optional<std::string> budgetForDisplay(const RecordPtr& project) { return amountText(project->decimal("budget")); }

std::optional<std::string> hoursForDisplay(const RecordPtr& timeEntry)
{
    auto hours = hoursIncludingTimer(timeEntry);
    return hours ? std::optional(ModelFormatters::hoursForDisplay(hours)) : std::nullopt;
}

std::optional<std::string> startTimeForDisplay(const RecordPtr& r) { return timeOfDayText(startTimeAsHours(r)); }
std::optional<std::string> endTimeForDisplay(const RecordPtr& r) { return timeOfDayText(endTimeAsHours(r)); }

std::optional<std::string> amountForDisplay(const RecordPtr& r) { return amountText(r->decimal("amount")); }
std::optional<std::string> preTaxAmountForDisplay(const RecordPtr& r) { return amountText(preTaxAmount(r)); }

std::optional<std::string> taxRateForDisplay(const RecordPtr& r)
{
    return ModelFormatters::percentageForDisplay(r->decimal("taxRate"));
}

std::optional<std::string> mileageRateForDisplay(const RecordPtr& r) { return amountText(mileageRate(r)); }
std::optional<std::string> quantityForDisplay(const RecordPtr& r) { return mileageText(r->decimal("quantity")); }
std::optional<std::string> startValueMileageForDisplay(const RecordPtr& r) { return mileageText(r->decimal("startValue")); }
std::optional<std::string> endValueMileageForDisplay(const RecordPtr& r) { return mileageText(endValue(r)); }

std::optional<std::string> phoneURL(const RecordPtr& client)
{
    auto phone = client->string("phone");
    if (!phone)
        return std::nullopt;
    std::string compact;
    for (char c : *phone)
        if (c != ' ')
            compact += c;
    return "tel://" + compact;
}

// ---- Time entries

bool isCurrentTimeEntry(const RecordPtr& timeEntry)
{
    auto uri = runningTimeEntryURI();
    return uri && timeEntry->uri() == *uri;
}

// Reads the clock settings afresh on each call; totals read them once instead.
std::optional<double> hoursIncludingTimer(const RecordPtr& timeEntry)
{
    return hoursWithClock(timeEntry, RunningClock::read());
}

// Adds the stored hours and minutes to now and measures from the clock start. Whole seconds are
// cut to whole minutes: if the stored 1.5 splits into 1 h 30 min and the clock started 600 s ago,
// 6000 s gives 1 h 40 min, about 1.667.
double runningHours(std::optional<double> storedHours, Instant clockStart, Instant now)
{
    const auto stored = ModelFormatters::splitHoursAndMinutes(storedHours.value_or(0.0));
    const Instant nowSeconds = ModelFormatters::utcDateTimeForDate(now);
    // A start ahead of this device's clock has run no time yet, rather than eating the stored hours.
    clockStart = std::min(clockStart, nowSeconds);
    const Instant end = nowSeconds + double(stored.hours) * 3600.0 + double(stored.minutes) * 60.0;
    const double diff = std::trunc(end - clockStart);
    // A non-finite difference falls back to the stored hours, or 0 when there are none.
    if (!std::isfinite(diff))
        return storedHours.value_or(0.0);
    const auto seconds = static_cast<std::int64_t>(diff);
    const std::int64_t h = seconds / 3600;
    const std::int64_t m = (seconds % 3600) / 60;
    return double(h) + double(m) / 60.0;
}

// Converts seconds since midnight to hours, e.g. 32400 gives 9.0.
std::optional<double> startTimeAsHours(const RecordPtr& r)
{
    auto start = r->integer("startTime");
    if (!start)
        return std::nullopt;
    return double(*start) / 3600.0;
}

// Start plus hours including the timer, e.g. 9.0 + 1.5 gives 10.5. The sum is not wrapped past 24.
std::optional<double> endTimeAsHours(const RecordPtr& r)
{
    auto start = startTimeAsHours(r);
    if (!start)
        return std::nullopt;
    return *start + hoursIncludingTimer(r).value_or(0.0);
}

// Reading the clock once gives every entry in the sum the same settings snapshot; entries without
// hours add 0.
double totalHoursValue(const std::vector<RecordPtr>& timeEntries)
{
    const RunningClock clock = RunningClock::read();
    double total = 0;
    for (const auto& r : timeEntries)
        total += hoursWithClock(r, clock).value_or(0.0);
    return total;
}

double totalEffortValue(const std::vector<RecordPtr>& tasks)
{
    double total = 0;
    for (const auto& r : tasks)
        total += r->doubleValue("effort");
    return total;
}

// ---- Expenses

namespace {
// A zero or missing rate counts as no tax, so the gross and net conversions are skipped rather
// than run with a factor of 1.
std::optional<Decimal> taxFactorRate(const RecordPtr& r)
{
    auto t = r->decimal("taxRate");
    return nonZero(t) ? t : std::nullopt;
}
std::optional<Decimal> distance(const RecordPtr& r)
{
    auto q = r->decimal("quantity");
    return nonZero(q) ? q : std::nullopt;
}
const Decimal Hundred(100);
} // namespace

// The stored amount includes tax: amount 119 at rate 19 gives 119 / 1.19 = 100.
std::optional<Decimal> preTaxAmount(const RecordPtr& r)
{
    auto amount = r->decimal("amount");
    if (!amount)
        return std::nullopt;
    if (auto t = taxFactorRate(r))
        return *amount / (*t / Hundred + Decimal(1));
    return amount;
}

// Inverse of preTaxAmount: 100 at rate 19 is stored as 100 + 19 = 119. With no rate the value is
// stored as given.
void setPreTaxAmount(const RecordPtr& r, const std::optional<Decimal>& v)
{
    if (!v) {
        r->setValue("amount", Value());
        return;
    }
    if (auto t = taxFactorRate(r))
        r->setValue("amount", *v + *v * *t / Hundred);
    else
        r->setValue("amount", *v);
}

std::optional<Decimal> taxRateForUpdate(const RecordPtr& r) { return r->decimal("taxRate"); }

// Going from no tax to some tax treats the current amount as net and adds tax. Going from some tax
// to none stores the net amount. Changing between two rates keeps the net amount and recomputes
// the gross.
void setTaxRateForUpdate(const RecordPtr& r, const std::optional<Decimal>& v)
{
    const bool oldNonZero = nonZero(r->decimal("taxRate"));
    const bool newNonZero = nonZero(v);
    if (!oldNonZero && newNonZero) {
        // e.g. amount 100 with a new rate of 19 becomes 119.
        if (auto amount = r->decimal("amount"))
            r->setValue("amount", *amount + *amount * *v / Hundred);
        r->setValue("taxRate", *v);
    } else if (oldNonZero && !newNonZero) {
        // The net amount must be read while the old rate is still stored, because preTaxAmount
        // divides by the stored rate.
        auto pre = preTaxAmount(r);
        r->setValue("taxRate", fromOptDecimal(v));
        r->setValue("amount", fromOptDecimal(pre));
    } else if (oldNonZero && newNonZero) {
        auto pre = preTaxAmount(r);
        r->setValue("taxRate", *v);
        setPreTaxAmount(r, pre);
    }
}

std::optional<Decimal> quantityForUpdate(const RecordPtr& r) { return r->decimal("quantity"); }

// Clearing the distance clears the amount too. Otherwise amount becomes distance × rate.
void setQuantityForUpdate(const RecordPtr& r, const std::optional<Decimal>& v)
{
    if (!v) {
        r->setValue("amount", Value());
        r->setValue("quantity", Value());
        return;
    }
    // With no rate known the distance is priced at 0, as a rate set without a distance is.
    const Decimal rate = mileageRate(r).value_or(Decimal());
    r->setValue("amount", *v * rate);
    r->setValue("quantity", *v);
}

// While a non-zero distance and an amount exist, the rate is derived as amount / distance;
// otherwise the stored baseMileageRate is returned.
std::optional<Decimal> mileageRate(const RecordPtr& r)
{
    if (auto q = distance(r))
        if (auto amount = r->decimal("amount"))
            return *amount / *q;
    return r->decimal("baseMileageRate");
}

// With a distance the amount becomes distance × rate, or is cleared when the rate is cleared;
// without a distance the amount is set to 0. The base rate is stored in either case.
void setMileageRate(const RecordPtr& r, const std::optional<Decimal>& v)
{
    if (auto q = distance(r))
        r->setValue("amount", v ? Value(*q * *v) : Value());
    else
        r->setValue("amount", Decimal());
    r->setValue("baseMileageRate", fromOptDecimal(v));
}

// Given only when both distance and start reading are positive, e.g. start 1000 and distance 50
// give 1050.
std::optional<Decimal> endValue(const RecordPtr& r)
{
    auto q = r->decimal("quantity");
    auto start = r->decimal("startValue");
    if (positive(q) && positive(start))
        return *q + *start;
    return std::nullopt;
}

// A missing start reading is first stored as 0, even when the new end value is then ignored.
void setEndValue(const RecordPtr& r, const std::optional<Decimal>& v)
{
    auto start = r->decimal("startValue");
    if (!start) {
        start = Decimal();
        r->setValue("startValue", *start);
    }
    if (!positive(v))
        return;
    // e.g. start 1000 and end 1050 give distance 50; an end of 900 gives -100, which the next step
    // clears along with the amount.
    setQuantityForUpdate(r, *v - *start);
    if (!positive(r->decimal("quantity")))
        setQuantityForUpdate(r, std::nullopt);
}

// Records without an amount add nothing; an empty list gives a default Decimal.
Decimal totalAmountValue(const std::vector<RecordPtr>& records)
{
    Decimal total;
    for (const auto& r : records)
        if (auto amount = r->decimal("amount"))
            total += *amount;
    return total;
}

// ---- Tag name lists

std::vector<std::string> tagArrayToNameArray(const std::vector<RecordPtr>& tags)
{
    std::vector<std::string> names;
    for (const auto& tag : tags)
        if (!tag->boolValue("entityDeleted"))
            names.push_back(tag->string("name").value_or(""));
    return names;
}

std::string tagArrayToString(const std::vector<RecordPtr>& tags)
{
    std::string out;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (i)
            out += ", ";
        out += tags[i]->string("name").value_or("");
    }
    return out;
}

std::string tagSetToString(const std::vector<RecordPtr>& tags) { return tagArrayToString(tags); }

// Collapses each ", " to "," and then splits on commas, keeping empty pieces: "a, b,c" gives a, b,
// c; "a,,b" gives a, an empty name, b; and "" gives one empty name. Only one space after a comma
// is removed.
std::vector<std::string> tagStringToNameArray(std::string_view text)
{
    std::string joined;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ',' && i + 1 < text.size() && text[i + 1] == ' ') {
            joined += ',';
            ++i;
        } else {
            joined += text[i];
        }
    }
    std::vector<std::string> names;
    size_t from = 0;
    while (true) {
        size_t comma = joined.find(',', from);
        names.push_back(joined.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return names;
}

// ---- Values by name

namespace {

using Json = nlohmann::json;

// The js overloads choose the JSON form by getter return type: absent optionals become null,
// decimals become their toString text, doubles stay numbers.
Json js(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }
Json js(const std::string& s) { return Json(s); }
Json js(const std::optional<Decimal>& d) { return d ? Json(d->toString()) : Json(); }
Json js(const std::optional<double>& d) { return d ? Json(*d) : Json(); }
Json js(bool b) { return Json(b); }
Json js(const std::vector<std::string>& v) { return Json(v); }

// One named value: the entities it applies to, whether it belongs to the record's display values,
// and its getter as JSON.
struct Named {
    std::string name;
    std::vector<std::string_view> entities;
    bool display; // part of the record's display values
    std::function<Json(const RecordPtr&)> get;
};

// Lets each typed getter sit in one table by converting its result through the matching js
// overload.
template <typename F>
std::function<Json(const RecordPtr&)> wrap(F f)
{
    return [f](const RecordPtr& r) { return js(f(r)); };
}

// Built once on first use. Table order gives the order of displayValueNames for each entity.
const std::vector<Named>& namedValues()
{
    static const std::vector<Named> table = [] {
        const std::vector<std::string_view> dated = {"TimeEntry", "Expense", "LogEvent"};
        const std::vector<std::string_view> tagged = {"Project", "Task", "Client", "TimeEntry", "Expense", "LogEvent"};
        const std::vector<std::string_view> expense = {"Expense"};
        const std::vector<std::string_view> task = {"Task"};
        const std::vector<std::string_view> entry = {"TimeEntry"};
        return std::vector<Named>{
            // display texts, section keys and computed values
            {"dateComponent", dated, true, wrap(dateComponent)},
            {"dateForDisplay", {"TimeEntry", "Expense", "LogEvent", "FixedIncome"}, true, wrap(dateForDisplay)},
            {"projectTask", dated, true, wrap(projectTask)},
            {"tagNames", tagged, true, wrap(tagNames)},
            {"dueDateComponent", task, true, wrap(dueDateComponent)},
            {"dueDateForDisplay", task, true, wrap(dueDateForDisplay)},
            {"effortForDisplay", task, true, wrap(effortForDisplay)},
            {"percentageCompleteForDisplay", task, true, wrap(percentageCompleteForDisplay)},
            {"metadataForDisplay", task, true, wrap(metadataForDisplay)},
            {"isComplete", task, true, wrap(isComplete)},
            {"budgetForDisplay", {"Project"}, true, wrap(budgetForDisplay)},
            {"hoursForDisplay", entry, true, wrap(hoursForDisplay)},
            {"startTimeForDisplay", entry, true, wrap(startTimeForDisplay)},
            {"endTimeForDisplay", entry, true, wrap(endTimeForDisplay)},
            {"isCurrentTimeEntry", entry, true, wrap(isCurrentTimeEntry)},
            {"hoursIncludingTimer", entry, true, wrap(hoursIncludingTimer)},
            {"startTimeAsHours", entry, true, wrap(startTimeAsHours)},
            {"endTimeAsHours", entry, true, wrap(endTimeAsHours)},
            {"amountForDisplay", expense, true, wrap(amountForDisplay)},
            {"preTaxAmountForDisplay", expense, true, wrap(preTaxAmountForDisplay)},
            {"taxRateForDisplay", expense, true, wrap(taxRateForDisplay)},
            {"mileageRateForDisplay", expense, true, wrap(mileageRateForDisplay)},
            {"quantityForDisplay", expense, true, wrap(quantityForDisplay)},
            {"startValueMileageForDisplay", expense, true, wrap(startValueMileageForDisplay)},
            {"endValueMileageForDisplay", expense, true, wrap(endValueMileageForDisplay)},
            {"preTaxAmount", expense, true, wrap(preTaxAmount)},
            {"mileageRate", expense, true, wrap(mileageRate)},
            {"endValue", expense, true, wrap(endValue)},
            {"phoneURL", {"Client"}, true, wrap(phoneURL)},
            // edit values that read a stored field
            {"taxRateForUpdate", expense, false, wrap(taxRateForUpdate)},
            {"quantityForUpdate", expense, false, wrap(quantityForUpdate)},
            {"nameForUpdate", NamedEntities, false, wrap(nameForUpdate)},
            {"descForUpdate", DescribedEntities, false, wrap(descForUpdate)},
            // wire texts
            {"budgetForServer", {"Project"}, false, wrap(budgetForServer)},
            {"effortForServer", task, false, wrap(effortForServer)},
            {"percentageCompleteForServer", task, false, wrap(percentageCompleteForServer)},
            {"dueDateForServer", task, false, wrap(dueDateForServer)},
            {"hoursForServer", entry, false, wrap(hoursForServer)},
            {"startTimeForServer", entry, false, wrap(startTimeForServer)},
            {"dateUTCForServer", dated, false, wrap(dateUTCForServer)},
            {"amountForServer", {"Expense", "FixedIncome"}, false, wrap(amountForServer)},
            {"taxRateForServer", expense, false, wrap(taxRateForServer)},
            {"quantityForServer", expense, false, wrap(quantityForServer)},
            {"startValueForServer", expense, false, wrap(startValueForServer)},
            {"dateForServer", {"FixedIncome"}, false, wrap(dateForServer)},
            {"amountPerHourForServer", {"PersonCost"}, false, wrap(amountPerHourForServer)},
            {"startDateForServer", {"PersonCost", "VariableIncome"}, false, wrap(startDateForServer)},
            {"endDateForServer", {"PersonCost", "VariableIncome"}, false, wrap(endDateForServer)},
            {"amountPerUnitForServer", {"VariableIncome"}, false, wrap(amountPerUnitForServer)},
            {"valueForServer", {"TaxRate"}, false, wrap(valueForServer)},
        };
    }();
    return table;
}

// Stops at the first entry with the name; if that entry does not list the entity the answer is
// nullptr, so each name appears once in the table.
const Named* findNamed(std::string_view entity, std::string_view name)
{
    for (const auto& n : namedValues())
        if (n.name == name) {
            for (auto e : n.entities)
                if (e == entity)
                    return &n;
            return nullptr;
        }
    return nullptr;
}

// Accepts empty, Decimal, integer, double or numeric text, e.g. "12.5" gives 12.5. Text that does
// not parse throws "name: not a number: …", and any other kind throws "name takes a number".
std::optional<Decimal> decimalArgument(const Value& v, std::string_view name)
{
    if (std::holds_alternative<std::monostate>(v))
        return std::nullopt;
    if (auto d = std::get_if<Decimal>(&v))
        return *d;
    if (auto i = std::get_if<std::int64_t>(&v))
        return Decimal(*i);
    if (auto f = std::get_if<double>(&v))
        return Decimal::fromDouble(*f);
    if (auto s = std::get_if<std::string>(&v)) {
        if (auto d = Decimal::fromString(*s))
            return d;
        throw std::invalid_argument(std::string(name) + ": not a number: " + *s);
    }
    throw std::invalid_argument(std::string(name) + " takes a number");
}

// Empty gives nullopt, which the name and desc setters use to clear both fields; any non-text
// value throws.
std::optional<std::string> textArgument(const Value& v, std::string_view name)
{
    if (std::holds_alternative<std::monostate>(v))
        return std::nullopt;
    if (auto s = std::get_if<std::string>(&v))
        return *s;
    throw std::invalid_argument(std::string(name) + " takes a text");
}

struct EditValue {
    std::string_view name;
    std::vector<std::string_view> entities;
    std::function<Value(const RecordPtr&)> get;
    std::function<void(const RecordPtr&, const Value&)> set;
};

// Built once. Each decimal edit applies only to Expense and turns the incoming Value into an
// optional Decimal before calling the typed setter.
const std::vector<EditValue>& editValues()
{
    static const std::vector<EditValue> table = [] {
        auto decimalEdit = [](std::string_view name, std::optional<Decimal> (*get)(const RecordPtr&),
                              void (*set)(const RecordPtr&, const std::optional<Decimal>&)) {
            return EditValue{name, std::vector<std::string_view>{"Expense"}, [get](const RecordPtr& r) { return fromOptDecimal(get(r)); },
                             [name, set](const RecordPtr& r, const Value& v) { set(r, decimalArgument(v, name)); }};
        };
        return std::vector<EditValue>{
            decimalEdit("preTaxAmount", preTaxAmount, setPreTaxAmount),
            decimalEdit("taxRateForUpdate", taxRateForUpdate, setTaxRateForUpdate),
            decimalEdit("quantityForUpdate", quantityForUpdate, setQuantityForUpdate),
            decimalEdit("mileageRate", mileageRate, setMileageRate),
            decimalEdit("endValue", endValue, setEndValue),
            EditValue{"nameForUpdate", NamedEntities, [](const RecordPtr& r) { return fromOptString(nameForUpdate(r)); },
                      [](const RecordPtr& r, const Value& v) { setNameForUpdate(r, textArgument(v, "nameForUpdate")); }},
            EditValue{"descForUpdate", DescribedEntities, [](const RecordPtr& r) { return fromOptString(descForUpdate(r)); },
                      [](const RecordPtr& r, const Value& v) { setDescForUpdate(r, textArgument(v, "descForUpdate")); }},
        };
    }();
    return table;
}

const EditValue* findEdit(std::string_view entity, std::string_view name)
{
    for (const auto& e : editValues())
        if (e.name == name) {
            for (auto ent : e.entities)
                if (ent == entity)
                    return &e;
            return nullptr;
        }
    return nullptr;
}

} // namespace

// Built once from the display entries; an unknown entity gets a shared empty list, so the returned
// reference stays valid.
const std::vector<std::string>& displayValueNames(std::string_view entityName)
{
    static const auto byEntity = [] {
        std::unordered_map<std::string, std::vector<std::string>> map;
        for (const auto& n : namedValues())
            if (n.display)
                for (auto e : n.entities)
                    map[std::string(e)].push_back(n.name);
        return map;
    }();
    static const std::vector<std::string> none;
    auto it = byEntity.find(std::string(entityName));
    return it == byEntity.end() ? none : it->second;
}

// Asks findNamed, which also finds wire and edit-read entries, so this is true for any table name
// listed for the entity, not only display ones.
bool hasDisplayValue(std::string_view entityName, std::string_view name) { return findNamed(entityName, name) != nullptr; }

Json derivedValue(const RecordPtr& record, std::string_view name)
{
    const Named* n = findNamed(record->entityName(), name);
    if (!n)
        throw std::invalid_argument(std::string(name) + " is not a value of " + record->entityName());
    return n->get(record);
}

// Values that come out null are left out of the object rather than written as null.
Json displayValues(const RecordPtr& record)
{
    Json out = Json::object();
    for (const auto& name : displayValueNames(record->entityName())) {
        Json v = derivedValue(record, name);
        if (!v.is_null())
            out[name] = std::move(v);
    }
    return out;
}

// Strings come back as they are. Arrays are joined with ", " and must hold strings. Other values
// use their JSON text, e.g. true gives "true".
std::optional<std::string> displayValue(const RecordPtr& record, std::string_view name)
{
    Json v = derivedValue(record, name);
    if (v.is_null())
        return std::nullopt;
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_array()) {
        std::string out;
        for (size_t i = 0; i < v.size(); ++i)
            out += (i ? ", " : "") + v[i].get<std::string>();
        return out;
    }
    return v.dump();
}

bool isEditValue(std::string_view entityName, std::string_view name) { return findEdit(entityName, name) != nullptr; }

Value editValue(const RecordPtr& record, std::string_view name)
{
    const EditValue* e = findEdit(record->entityName(), name);
    if (!e)
        throw std::invalid_argument(std::string(name) + " is not an edit value of " + record->entityName());
    return e->get(record);
}

// Throws invalid_argument for a name the entity lacks, or from the argument conversion when the
// value has the wrong kind.
void setEditValue(const RecordPtr& record, std::string_view name, const Value& value)
{
    const EditValue* e = findEdit(record->entityName(), name);
    if (!e)
        throw std::invalid_argument(std::string(name) + " is not an edit value of " + record->entityName());
    e->set(record, value);
}

} // namespace zorv::derived
