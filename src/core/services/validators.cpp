/*
 * Implements the per-entity validation rules and the factory that picks a validator by entity
 * name. Every failed check writes a localized message into the errors object and returns false.
 * Most validate overrides keep evaluating after a failure so that several field errors come back
 * together, while the allow* checks stop at the first refusal. Subclasses call their base first,
 * so a null record fails before any field is read. Attachments defer to the validator of the
 * record that owns them, and name uniqueness is checked by fetching in the record's own context.
 */
#include "format/model_formatters.h"
#include "services/validators.h"

#include "store/normalize.h"

#include <functional>
#include <map>

namespace zorv {

namespace {

using Json = nlohmann::json;

// The interface's string tables are not reachable from the core yet; English is the default text.
std::string localized(const char* english) { return ModelFormatters::localized(english); }

// Returns false so callers can write "return fieldError(...)" or "cond || fieldError(...)"; a
// later message under the same key overwrites an earlier one.
bool fieldError(Json& errors, const char* key, const char* message)
{
    errors[key] = localized(message);
    return false;
}

// All refusals share one key, so only the last one written survives.
bool refuse(Json& errors, const char* message)
{
    errors["reason_fmt"] = localized(message);
    return false;
}

// An absent field and an empty string both count as missing; whitespace-only text counts as
// present.
bool hasText(const RecordPtr& r, std::string_view field)
{
    auto text = r->string(field);
    return text && !text->empty();
}

// Absent, NaN, zero and negative values all fail. For example, 0 is rejected and 0.01 is accepted.
bool positive(const std::optional<Decimal>& d) { return d && !d->isNaN() && *d > Decimal(); }

// A null project counts as not archived; the "complete" flag marks a project as archived.
bool isArchived(const RecordPtr& project) { return project && project->boolValue("complete"); }

// Records whose deletion waits to be sent are gone for the service, which judges the same
// rules over its own records: counted here they would refuse what it accepts.
bool hasLive(const RecordPtr& r, const char* link)
{
    // A single linked record that is not flagged entityDeleted is enough.
    for (const auto& linked : r->linked(link))
        if (!linked->boolValue("entityDeleted"))
            return true;
    return false;
}

// Any live time entry, expense or log event counts as an actual.
bool hasActuals(const RecordPtr& r)
{
    return hasLive(r, "relatedTimeEntries") || hasLive(r, "relatedExpenses") || hasLive(r, "relatedLogEvents");
}

// Prefers the stored normalizedName so the result matches what the fetch predicate compares;
// otherwise it normalizes the name, or an empty string when there is no name.
std::string foldedName(const RecordPtr& r)
{
    if (auto n = r->string("normalizedName"))
        return *n;
    return normalize(r->string("name").value_or(""));
}

// None, or only the record itself, may carry the name.
bool nameIsUnique(const RecordPtr& r, const Predicate& sameName)
{
    // A record matches its own predicate, so it is excluded by object ID. Matches pending deletion
    // are skipped for the same reason hasLive skips them. The record must belong to a context.
    for (const auto& match : Validator::performFetch(r->entityName(), *r->context(), sameName))
        if (match->objectID() != r->objectID() && !match->boolValue("entityDeleted"))
            return false;
    return true;
}

// The predicate is built only after the name is known to be present, so a missing name causes no
// fetch. At most one of "Mandatory" or "Duplicate" is written under "name".
bool validateName(const RecordPtr& r, Json& errors, const std::function<Predicate()>& sameName)
{
    if (!hasText(r, "name"))
        return fieldError(errors, "name", "Mandatory");
    if (!nameIsUnique(r, sameName()))
        return fieldError(errors, "name", "Duplicate");
    return true;
}

bool validateDateRange(const RecordPtr& r, Json& errors)
{
    auto start = r->date("startDateUTC");
    auto end = r->date("endDateUTC");
    // Checked only when both dates are present, and equal dates fail: start must be strictly
    // earlier. Both members get the message, so a form can mark either field.
    if (start && end && !(*start < *end)) {
        fieldError(errors, "start_date", "Start date must be earlier than the end date");
        return fieldError(errors, "end_date", "Start date must be earlier than the end date");
    }
    return true;
}

bool validateDate(const RecordPtr& r, Json& errors)
{
    // Only presence is tested; any stored value passes.
    return r->has("dateUTC") || fieldError(errors, "date", "Mandatory");
}

// Fixed and variable incomes name at least one of course, task and client.
bool validateIncomeOwner(const RecordPtr& r, Json& errors)
{
    // Any one of the three links is enough.
    if (r->link("relatedProject") || r->link("relatedTask") || r->link("relatedClient"))
        return true;
    return fieldError(errors, "key", "Mandatory");
}

RecordPtr attachmentOwner(const RecordPtr& attachment)
{
    // Tests the links in this order, so a record linked to both a client and a task is judged by
    // the client.
    for (const char* link : {"relatedClient", "relatedProject", "relatedTask", "relatedTimeEntry", "relatedExpense", "relatedLogEvent"})
        if (auto owner = attachment->link(link))
            return owner;
    return nullptr;
}

} // namespace

// ---- Base

bool Validator::validate(const RecordPtr& record, Json&) { return record != nullptr; }
// The base answers accept any non-null record, and every subclass calls them first.
bool Validator::allowCreating(const RecordPtr& record, Json&) { return record != nullptr; }
bool Validator::allowEditing(const RecordPtr& record, Json&) { return record != nullptr; }
bool Validator::allowDeleting(const RecordPtr& record, Json&) { return record != nullptr; }

std::vector<RecordPtr> Validator::performFetch(std::string_view entityName, ObjectContext& context, const Predicate& predicate)
{
    return context.fetchAll(FetchRequest(std::string(entityName), predicate));
}

// ---- Course-and-task records

bool ProjectTaskRelatedEntityValidator::validate(const RecordPtr& record, Json& errors)
{
    // A null record stops here, before record-> is touched.
    if (!Validator::validate(record, errors))
        return false;
    // A missing course is reported under "project_key".
    return record->link("relatedProject") || fieldError(errors, "project_key", "Mandatory");
}

bool ProjectTaskRelatedEntityValidator::allowEditing(const RecordPtr& record, Json& errors)
{
    if (!Validator::allowEditing(record, errors))
        return false;
    // The record's own course is checked, then the task's completion, then the task's course. For
    // example, a task at percentageComplete 100 refuses with "Task is complete" even when its
    // course is open.
    if (isArchived(record->link("relatedProject")))
        return refuse(errors, "Project is archived");
    if (auto task = record->link("relatedTask")) {
        if (task->doubleValue("percentageComplete") >= 100.0)
            return refuse(errors, "Task is complete");
        if (isArchived(task->link("relatedProject")))
            return refuse(errors, "Project is archived");
    }
    return true;
}

bool ApprovedEntryValidator::allowEditing(const RecordPtr& record, Json& errors)
{
    if (!ProjectTaskRelatedEntityValidator::allowEditing(record, errors))
        return false;
    // Any approval level above zero locks the entry.
    if (record->intValue("approvedLevel") > 0)
        return refuse(errors, "Already approved");
    return true;
}

// Creating and deleting reuse the editing rules, so course, task and approval checks all apply.
bool ApprovedEntryValidator::allowCreating(const RecordPtr& record, Json& errors) { return allowEditing(record, errors); }
bool ApprovedEntryValidator::allowDeleting(const RecordPtr& record, Json& errors) { return allowEditing(record, errors); }

// ---- Time entry

bool TimeEntryValidator::validate(const RecordPtr& record, bool isClockRunning, Json& errors)
{
    // The base result is kept but does not stop the method, so other field errors are gathered.
    // The explicit null check is needed because false from the base does not tell a null record
    // from a missing course.
    bool ok = ProjectTaskRelatedEntityValidator::validate(record, errors);
    if (!record)
        return false;
    // Writing validateDate first makes it run even when ok is already false; "ok &&
    // validateDate(...)" would short-circuit and drop the date error.
    ok = validateDate(record, errors) && ok;
    auto hours = record->real("hours");
    // Missing or non-positive hours are an error only when the clock is not running for this
    // entry.
    if (!(hours && *hours > 0) && !isClockRunning)
        ok = fieldError(errors, "hours", "Mandatory");
    return ok;
}

bool TimeEntryValidator::validate(const RecordPtr& record, Json& errors)
{
    // Without a course only that is reported, whatever else is missing.
    if (!ProjectTaskRelatedEntityValidator::validate(record, errors))
        return false;
    // The base check runs again inside this overload and passes, since the course was just found.
    return validate(record, false, errors);
}

// ---- Expense

bool ExpenseValidator::validate(const RecordPtr& record, Json& errors)
{
    bool ok = ProjectTaskRelatedEntityValidator::validate(record, errors);
    if (!record)
        return false;
    ok = validateDate(record, errors) && ok;
    auto amount = record->decimal("amount");
    bool amountOk;
    // For expense type 1, a zero amount is accepted when the quantity is positive, and a nonzero
    // negative amount is rejected. With amount 0 and quantity 3 the record passes; with amount -5
    // it fails. Every other type needs a positive amount.
    if (record->intValue("expenseType") == 1) {
        bool negative = amount && amount->isNegative() && !amount->isZero();
        amountOk = !negative && ((amount && !amount->isZero()) || positive(record->decimal("quantity")));
    } else {
        amountOk = positive(amount);
    }
    if (!amountOk)
        ok = fieldError(errors, "amount", "Mandatory");
    return ok;
}

// ---- Log event

bool LogEventValidator::validate(const RecordPtr& record, Json& errors)
{
    bool ok = ProjectTaskRelatedEntityValidator::validate(record, errors);
    if (!record)
        return false;
    ok = validateDate(record, errors) && ok;
    // The field is desc, but the error goes under the wire member "description".
    if (!hasText(record, "desc"))
        ok = fieldError(errors, "description", "Mandatory");
    return ok;
}

// ---- Incomes

bool IncomeValidator::allowCreating(const RecordPtr& record, Json& errors) { return allowEditing(record, errors); }
// IncomeValidator does not override allowEditing, so the inherited course and task checks answer
// all three questions.
bool IncomeValidator::allowDeleting(const RecordPtr& record, Json& errors) { return allowEditing(record, errors); }

bool FixedIncomeValidator::validate(const RecordPtr& record, Json& errors)
{
    bool ok = ProjectTaskRelatedEntityValidator::validate(record, errors);
    if (!record)
        return false;
    // Owner, amount and date errors are all gathered alongside the course error, each evaluated
    // before ok.
    ok = validateIncomeOwner(record, errors) && ok;
    if (!positive(record->decimal("amount")))
        ok = fieldError(errors, "amount", "Mandatory");
    ok = validateDate(record, errors) && ok;
    return ok;
}

bool DerivedIncomeValidator::validate(const RecordPtr& record, Json& errors)
{
    bool ok = ProjectTaskRelatedEntityValidator::validate(record, errors);
    if (!record)
        return false;
    ok = validateIncomeOwner(record, errors) && ok;
    // The rate per unit must be positive; a missing start or end date is accepted by the range
    // check.
    if (!positive(record->decimal("amountPerUnit")))
        ok = fieldError(errors, "amount_per_unit", "Mandatory");
    ok = validateDateRange(record, errors) && ok;
    return ok;
}

// ---- Course

bool ProjectValidator::validate(const RecordPtr& record, Json& errors)
{
    if (!Validator::validate(record, errors))
        return false;
    // Course names are unique across all courses and compared in normalized form, so two names
    // that normalize alike count as duplicates.
    return validateName(record, errors, [&] { return Predicate::parse("normalizedName==%@", {foldedName(record)}); });
}

bool ProjectValidator::allowDeleting(const RecordPtr& record, Json& errors)
{
    // ProjectValidator inherits the base allowEditing, so this step only rejects a null record.
    if (!allowEditing(record, errors))
        return false;
    // Actuals are checked before tasks, so a course that has both reports only actuals.
    if (hasActuals(record))
        return refuse(errors, "Project already has actuals reported");
    if (hasLive(record, "relatedTasks"))
        return refuse(errors, "Project has tasks defined");
    return true;
}

// ---- Task

bool TaskValidator::validate(const RecordPtr& record, Json& errors)
{
    if (!Validator::validate(record, errors))
        return false;
    auto project = record->link("relatedProject");
    // Task names need to be unique only within their course; tasks without a course are compared
    // only among other courseless tasks.
    bool ok = validateName(record, errors, [&] {
        if (!project)
            return Predicate::parse("normalizedName==%@ and relatedProject==NULL", {foldedName(record)});
        return Predicate::parse("normalizedName==%@ and relatedProject==%@", {foldedName(record), project});
    });
    // Reported after the name checks, so a nameless task without a course gets both errors.
    if (!project)
        ok = fieldError(errors, "project_key", "Mandatory");
    return ok;
}

bool TaskValidator::allowEditing(const RecordPtr& record, Json& errors)
{
    if (!Validator::allowEditing(record, errors))
        return false;
    // Because allowDeleting calls this, an archived course also blocks deleting its tasks.
    if (isArchived(record->link("relatedProject")))
        return refuse(errors, "Project is archived");
    return true;
}

bool TaskValidator::allowDeleting(const RecordPtr& record, Json& errors)
{
    if (!allowEditing(record, errors))
        return false;
    if (hasActuals(record))
        return refuse(errors, "Task already has actuals reported");
    return true;
}

// ---- Client

bool ClientValidator::validate(const RecordPtr& record, Json& errors)
{
    if (!Validator::validate(record, errors))
        return false;
    return validateName(record, errors, [&] { return Predicate::parse("normalizedName==%@", {foldedName(record)}); });
}

bool ClientValidator::allowDeleting(const RecordPtr& record, Json& errors)
{
    // Unlike courses and tasks, a client's deletion does not pass through allowEditing.
    if (!Validator::allowDeleting(record, errors))
        return false;
    // Only live courses count; other records linked to the client do not block deletion.
    if (hasLive(record, "relatedProjects"))
        return refuse(errors, "Client is being used by a project");
    return true;
}

// ---- Cost rate and tax rate

bool PersonCostValidator::validate(const RecordPtr& record, Json& errors)
{
    if (!Validator::validate(record, errors))
        return false;
    // The date range is checked even when the rate fails, so both errors can appear.
    bool ok = positive(record->decimal("amountPerHour")) || fieldError(errors, "amount_per_hour", "Mandatory");
    ok = validateDateRange(record, errors) && ok;
    return ok;
}

bool TaxRateValidator::validate(const RecordPtr& record, Json& errors)
{
    if (!Validator::validate(record, errors))
        return false;
    // A zero, negative or missing value fails under the "value" member.
    return positive(record->decimal("value")) || fieldError(errors, "value", "Field must be >= 0");
}

// ---- Attachment

bool AttachmentInfoValidator::allowCreating(const RecordPtr& record, Json& errors)
{
    // A null record, or an attachment without an owner, returns false without writing any message.
    if (!record)
        return false;
    auto owner = attachmentOwner(record);
    // The owner's own edit rules decide, so an attachment on an approved entry or an archived
    // course gets that owner's refusal text. A fresh validator is built on each call.
    return owner && makeValidator(owner->entityName())->allowEditing(owner, errors);
}

bool AttachmentInfoValidator::allowEditing(const RecordPtr& record, Json& errors)
{
    // Editing an attachment is judged as creating it.
    return allowCreating(record, errors);
}

bool AttachmentInfoValidator::allowDeleting(const RecordPtr& record, Json& errors)
{
    // Deleting an attachment is judged as creating it.
    return allowCreating(record, errors);
}

bool AttachmentInfoValidator::validate(const RecordPtr& record, Json& errors)
{
    if (!record)
        return false;
    auto owner = attachmentOwner(record);
    // The owner's field errors land in the same errors object, and its edit permission is asked
    // only when the owner itself is valid.
    return owner && makeValidator(owner->entityName())->validate(owner, errors) && allowCreating(record, errors);
}

// ---- Factory

std::unique_ptr<Validator> makeValidator(std::string_view entityName)
{
    // The static table is built once; std::less<> allows lookup by string_view. The keys are
    // literals, so their views stay valid.
    static const std::map<std::string_view, std::function<std::unique_ptr<Validator>()>, std::less<>> table = {
        {"Tag", [] { return std::make_unique<TagValidator>(); }},
        {"Client", [] { return std::make_unique<ClientValidator>(); }},
        {"Project", [] { return std::make_unique<ProjectValidator>(); }},
        {"Task", [] { return std::make_unique<TaskValidator>(); }},
        {"TimeEntry", [] { return std::make_unique<TimeEntryValidator>(); }},
        {"Expense", [] { return std::make_unique<ExpenseValidator>(); }},
        {"LogEvent", [] { return std::make_unique<LogEventValidator>(); }},
        {"PersonCost", [] { return std::make_unique<PersonCostValidator>(); }},
        {"TaxRate", [] { return std::make_unique<TaxRateValidator>(); }},
        {"FixedIncome", [] { return std::make_unique<FixedIncomeValidator>(); }},
        {"VariableIncome", [] { return std::make_unique<DerivedIncomeValidator>(); }},
        {"AttachmentInfo", [] { return std::make_unique<AttachmentInfoValidator>(); }},
    };
    auto it = table.find(entityName);
    // Unknown names get the base Validator, which accepts any non-null record; "Tag" likewise maps
    // to a class that adds no rules.
    return it == table.end() ? std::make_unique<Validator>() : it->second();
}

} // namespace zorv
