/*
 * Builds the user-facing texts for queued sync operations: a short label, an error explanation
 * drawn from the service's JSON answer, and a description of what reverting would do.
 * getOperationRevertDescription reads the operation record's fields and finds the related record.
 * It parses the stored server response and combines responseToErrorMessage, which walks a
 * per-entity table of error members through readErrors, with revertText, which picks a pattern
 * from revertTexts and fills it with a record summary. All text goes through tr before format
 * fills its "%@" placeholders, so the inserted values are never translated themselves.
 */
#include "sync/operation_descriptions.h"

#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "services/mediator.h"
#include "shell/settings_store.h"
#include "sync/operation_queue.h"

#include <initializer_list>
#include <map>
#include <vector>

namespace zorv {

namespace {

// The patterns and labels in this file are written in English and handed to
// ModelFormatters::localized before use.
std::string tr(const std::string& english) { return ModelFormatters::localized(english); }

// Fills each "%@" of a translated format with the next argument.
std::string format(const std::string& english, std::initializer_list<std::string> args)
{
    // Placeholders take the arguments in order, so the nth "%@" receives the nth argument: "%@
    // (%@)" with {"Time", "Create"} gives "Time (Create)".
    std::string pattern = tr(english), out;
    auto arg = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '@') {
            // Placeholders beyond the last argument become nothing, and unused arguments are
            // ignored. A '%' not followed by '@', including a trailing one, is copied unchanged.
            if (arg != args.end())
                out += *arg++;
            // Steps over the '@' so it is not copied into the output.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Strings come back without quotes and null becomes empty. Numbers, booleans, arrays and objects
// are dumped compactly with invalid UTF-8 replaced instead of throwing, so 12 gives "12".
std::string text(const nlohmann::json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return {};
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns nullopt when j is not an object or lacks the member. A member that is present but null
// yields an empty string, so readErrors still writes a line for it.
std::optional<std::string> member(const nlohmann::json& j, const char* name)
{
    if (!j.is_object())
        return std::nullopt;
    auto it = j.find(name);
    if (it == j.end())
        return std::nullopt;
    return text(*it);
}

// error is the member name inside the service's errors object, label is the English label
// translated on output, and append chooses between adding to the text so far or replacing it.
struct Field {
    std::string error;
    const char* label;
    bool append;
};

// Reads the field errors in order onto the starting text: R replaces what was built, A appends.
std::string readErrors(std::string start, const nlohmann::json& errors, const std::vector<Field>& fields)
{
    // Field order matters. For errors {"name":"x","code":"y"} with name replacing and code
    // appending, the result is "Task: x\nCode: y\n". Had code been replacing, only "Code: y\n"
    // would remain, and any replacing field that is present discards the starting text.
    for (const Field& f : fields) {
        auto message = member(errors, f.error.c_str());
        if (!message)
            continue;
        std::string line = format("%@: %@\n", {tr(f.label), *message});
        start = f.append ? start + line : line;
    }
    return start;
}

// A null record or a missing field gives an empty string.
std::string recordString(const RecordPtr& r, const char* field) { return r ? r->string(field).value_or("") : ""; }

std::string linkedName(const RecordPtr& r, const char* link)
{
    // Empty when the record is null, has no such link, or the linked record has no name.
    RecordPtr other = r ? r->link(link) : nullptr;
    return other ? other->string("name").value_or("") : "";
}

std::string amountText(const std::optional<Decimal>& d) { return ModelFormatters::amountForDisplay(d); }

std::string utcDateText(const RecordPtr& r, const char* field)
{
    auto d = r ? r->date(field) : std::nullopt;
    // The date's seconds are written in the server's date format; empty when the record is null or
    // lacks the date.
    return d ? ModelFormatters::serverDateString(d->seconds) : "";
}

std::string datedSummary(const RecordPtr& r, const std::string& third)
{
    // Joins the display date, the project/task text and a third entity-specific value with commas;
    // missing parts leave empty slots between the commas.
    return format("%@, %@, %@", {derived::dateForDisplay(r).value_or(""), derived::projectTask(r), third});
}

// The record's one-line summary inside revert texts.
std::string summary(const std::string& entity, const RecordPtr& r)
{
    if (!r)
        return {};
    if (entity == "TimeEntry")
        return datedSummary(r, derived::hoursForDisplay(r).value_or(""));
    if (entity == "Expense") {
        // A mileage claim has a quantity and no amount of its own: show what the user typed.
        auto amount = r->decimal("amount");
        // An amount of zero counts as none, so the quantity is shown instead.
        bool hasAmount = amount && !amount->isZero();
        return datedSummary(r, hasAmount ? derived::amountForDisplay(r).value_or("") : derived::quantityForDisplay(r).value_or(""));
    }
    if (entity == "LogEvent")
        return datedSummary(r, recordString(r, "desc"));
    // The person named is the user name from the settings store, not a field of the record.
    if (entity == "PersonCost")
        return format("%@, start date %@, end date %@ for %@",
                      {amountText(r->decimal("amountPerHour")), utcDateText(r, "startDateUTC"), utcDateText(r, "endDateUTC"),
                       SettingsStore::shared().string("username").value_or("")});
    if (entity == "TaxRate") {
        auto value = r->decimal("value");
        return format("%@, value %@", {recordString(r, "desc"), value ? ModelFormatters::decimalForDisplay(*value) : ""});
    }
    if (entity == "FixedIncome" || entity == "VariableIncome") {
        std::string amount = amountText(r->decimal(entity == "FixedIncome" ? "amount" : "amountPerUnit"));
        std::string desc = recordString(r, "desc");
        // Without a description only the amount is shown, with no leading comma.
        return desc.empty() ? format("%@", {amount}) : format("%@, %@", {desc, amount});
    }
    if (entity == "AttachmentInfo") {
        std::string name = recordString(r, "filename");
        // An attachment without a file name falls back to the translated word "Attachment".
        return name.empty() ? tr("Attachment") : name;
    }
    return {};
}

// One pattern each for reverting a create, an update and a delete.
struct RevertTexts {
    const char* create;
    const char* update;
    const char* remove;
};

const std::map<std::string, RevertTexts>& revertTexts()
{
    // Built once on first use. Task patterns take two placeholders (name, project); all others
    // take one. Tag's create and update patterns say the same thing.
    static const std::map<std::string, RevertTexts> texts {
        {"Task",
         {"The task '%@' (project %@) will be deleted.\nAll of the tasks's time, expenses and events will also be deleted.",
          "The task '%@' (project %@) will be reverted to the previous value.", "The task '%@' (project %@) will be undeleted."}},
        {"Project",
         {"The project '%@' will be deleted.\nAll of the project's tasks, time, expenses and events will also be deleted.",
          "The project '%@' will be reverted to the previous value.", "The project '%@' will be undeleted."}},
        {"Client",
         {"The client '%@' will be deleted.\nProjects using this client will be kept.",
          "The client \"%@\" will be reverted to the previous value.", "The client '%@' will be undeleted."}},
        {"Tag",
         {"Nothing is sent for the tag '%@' itself: it is kept here and travels with the records that carry it.",
          "Nothing is sent for the tag '%@' itself: it is kept here and travels with the records that carry it.",
          "The tag '%@' will be undeleted."}},
        {"TimeEntry",
         {"The time entry (%@) will be deleted.", "The time entry (%@) will be reverted to the previous value.",
          "The time entry (%@) will be undeleted."}},
        {"Expense",
         {"The expense (%@) will be deleted.", "The expense (%@) will be reverted to the previous value.",
          "The expense (%@) will be undeleted."}},
        {"LogEvent",
         {"The event (%@) will be deleted.", "The event (%@) will be reverted to the previous value.",
          "The event (%@) will be undeleted."}},
        {"PersonCost",
         {"The cost rate (%@) will be deleted.", "The cost rate (%@) will be reverted to the previous value.",
          "The cost rate (%@) will be undeleted."}},
        {"TaxRate",
         {"The tax rate (%@) will be deleted.", "The tax rate (%@) will be reverted to the previous value.",
          "The tax rate (%@) will be undeleted."}},
        {"FixedIncome",
         {"The fixed income (%@) will be deleted.", "The fixed income (%@) will be reverted to the previous value.",
          "The fixed income (%@) will be undeleted."}},
        {"VariableIncome",
         {"The hourly income (%@) will be deleted.", "The hourly income (%@) will be reverted to the previous value.",
          "The hourly income (%@) will be undeleted."}},
        {"AttachmentInfo",
         {"The attachment (%@) will be deleted.", "The attachment (%@) will be reverted to the previous value.",
          "The attachment (%@) will be undeleted."}},
    };
    return texts;
}

// The revert text of an operation on that record; empty for a type without one.
std::string revertText(const std::string& entity, int type, const RecordPtr& record)
{
    // The clock operations are checked before the table because TimeEntry also has a table entry
    // that would otherwise be used.
    if (entity == "TimeEntry" && type == OperationStopClock)
        return tr("The clock had already been stoped. Press revert to dismiss.");
    if (entity == "TimeEntry" && type == OperationStartClock)
        return tr("The clock had already been started. Press revert to dismiss.");
    auto it = revertTexts().find(entity);
    if (it == revertTexts().end())
        return {};
    // Any other operation type, such as archive or unarchive, has no pattern and yields an empty
    // text.
    const char* pattern = type == OperationCreate ? it->second.create
        : type == OperationUpdate                 ? it->second.update
        : type == OperationDelete                 ? it->second.remove
                                                  : nullptr;
    if (!pattern)
        return {};
    // The Task pattern is filled with the task's name and then the name of its linked project.
    if (entity == "Task")
        return format(pattern, {recordString(record, "name"), linkedName(record, "relatedProject")});
    if (entity == "Project" || entity == "Client" || entity == "Tag")
        return format(pattern, {recordString(record, "name")});
    return format(pattern, {summary(entity, record)});
}

// The member under which the service reports an error about an attachment's owner.
std::string ownerKeyMember(const RecordPtr& attachment)
{
    if (!attachment)
        return {};
    // The first link present decides. A time entry, an expense and a log event all report under
    // "event_key".
    static const std::vector<std::pair<const char*, const char*>> owners {
        {"relatedTimeEntry", "event_key"}, {"relatedExpense", "event_key"}, {"relatedLogEvent", "event_key"},
        {"relatedProject", "project_key"}, {"relatedTask", "task_key"},     {"relatedClient", "client_key"},
    };
    for (const auto& [link, name] : owners)
        if (attachment->link(link))
            return name;
    return {};
}

} // namespace

std::string OperationDescriptions::localizedOperationType(const std::string& entity, int type)
{
    // Archive and unarchive are named only for a Project. Everything else returns empty, which
    // lets getOperationErrorDescription fall back to the log name.
    switch (type) {
    case OperationDelete: return tr("Delete");
    case OperationCreate: return tr("Create");
    case OperationUpdate: return tr("Update");
    case OperationArchive: return entity == "Project" ? tr("Archive") : "";
    case OperationUnArchive: return entity == "Project" ? tr("Unarchive") : "";
    default: return {};
    }
}

std::string OperationDescriptions::localizedServerResponseType(int responseType)
{
    // A response type without text comes back as a string whose first character is zero; that case
    // returns empty without translating.
    const char* name = OperationQueueManager::responseTypeText(responseType);
    return *name ? tr(name) : "";
}

std::string OperationDescriptions::localizedEntityClass(const std::string& entity)
{
    static const std::map<std::string, const char*> names {
        {"TimeEntry", "Time"},      {"FixedIncome", "Fixed Income"}, {"VariableIncome", "Daily/Hourly Income"},
        {"PersonCost", "Cost Rate"}, {"TaxRate", "Tax Rate"},        {"LogEvent", "Event"},
    };
    auto it = names.find(entity);
    // Unmapped entity names are translated as they stand, so "Project" gives tr("Project").
    return tr(it == names.end() ? entity : it->second);
}

std::string OperationDescriptions::getOperationErrorDescription(const RecordPtr& operation)
{
    // Missing fields default to an empty entity, type -1 (matching no named operation) and
    // response type 0.
    const std::string entity = operation->string("entityClass").value_or("");
    const int type = static_cast<int>(operation->integer("operationType").value_or(-1));
    const int responseType = static_cast<int>(operation->integer("serverResponseType").value_or(0));
    const std::string response = localizedServerResponseType(responseType);
    std::string typeName = localizedOperationType(entity, type);
    // Falls back to the queue's log name for types that have no label here.
    if (typeName.empty())
        typeName = tr(OperationQueueManager::logName(type));
    // An operation still waiting has no failure to name.
    if (response.empty())
        return format("%@ (%@)", {localizedEntityClass(entity), typeName});
    // With response text "X", entity TimeEntry and type update, the result is "X: Time (Update)".
    return format("%@: %@ (%@)", {response, localizedEntityClass(entity), typeName});
}

std::string OperationDescriptions::responseToErrorMessage(const std::string& entity, const Json& answer,
                                                          const RecordPtr& record)
{
    // The top-level reason_fmt is the answer used when there is no errors object, and the starting
    // text for most entities.
    const std::string base = member(answer, "reason_fmt").value_or("");
    auto errorsIt = answer.is_object() ? answer.find("errors") : answer.end();
    if (!answer.is_object() || errorsIt == answer.end() || !errorsIt->is_object())
        return base;
    const Json& errors = *errorsIt;
    // Named flags so the field tables read as replace (R) or append (A).
    const bool R = false, A = true;
    // A Task starts from the reason_fmt inside errors rather than the top-level one.
    if (entity == "Task")
        return readErrors(member(errors, "reason_fmt").value_or(""), errors,
                          {{"name", "Task", R}, {"key", "Task", R}, {"project_name", "Course", R}, {"project_key", "Course", R},
                           {"due_date", "Due Date", R}, {"percentage_complete", "Percentage Complete", R},
                           {"code", "Code", A}, {"notes", "Notes", R}});
    if (entity == "Project")
        return readErrors(base, errors,
                          {{"key", "Course", R}, {"name", "Course", R}, {"client_name", "Client", R},
                           {"client_key", "Client", R}, {"code", "Code", A}, {"notes", "Notes", R}});
    if (entity == "TimeEntry" || entity == "Expense" || entity == "LogEvent")
        return readErrors(base, errors,
                          {{"project_key", "Course", R}, {"project_name", "Course", R}, {"task_name", "Task", R},
                           {"hours", "Hours", A}, {"amount", "Amount", A}, {"description", "Description", A},
                           {"date", "Date", A}});
    if (entity == "Client")
        return readErrors(base, errors,
                          {{"name", "Name", R}, {"key", "Name", R}, {"fiscal_number", "Fiscal Number", R},
                           {"email", "Email", R}, {"phone", "Phone", R}, {"fax", "Fax", R}, {"address", "Address", R},
                           {"notes", "Notes", R}});
    if (entity == "PersonCost")
        return readErrors(base, errors,
                          {{"key", "Cost rate", R}, {"person_name", "Name", R}, {"amount_per_hour", "Amount per hour", R},
                           {"start_date", "Start date", R}, {"end_date", "End date", R}});
    if (entity == "TaxRate")
        return readErrors(base, errors,
                          {{"key", "Tax rate", R}, {"name", "Name", R}, {"value", "Value", R},
                           {"description", "Description", R}});
    if (entity == "FixedIncome" || entity == "VariableIncome") {
        // For incomes, the relation errors are read first from an empty start, and their result
        // becomes the start for the entity's own fields. A replacing field present there discards
        // them.
        std::string relation = readErrors("", errors,
                                          {{"project_key", "Course", R}, {"project_name", "Course", R}, {"task_key", "Task", R},
                                           {"task_name", "Task", R}, {"client_key", "Client", R}, {"client_name", "Client", R}});
        if (entity == "FixedIncome")
            return readErrors(relation, errors,
                              {{"key", "Fixed income", R}, {"project", "Project", R}, {"amount", "Amount", R},
                               {"date", "Date", R}, {"description", "Description", R}, {"notes", "Notes", R}});
        return readErrors(relation, errors,
                          {{"key", "Hourly income", R}, {"project", "Project", R}, {"amount_per_unit", "Amount per hour", R},
                           {"start_date", "Start date", R}, {"end_date", "End date", R}, {"description", "Description", R},
                           {"notes", "Notes", R}});
    }
    if (entity == "AttachmentInfo") {
        std::vector<Field> fields {{"key", "Attachment", R}, {"file", "File", R}};
        // The owner's member is added last, so an error about the owner replaces any key or file
        // line.
        if (std::string owner = ownerKeyMember(record); !owner.empty())
            fields.push_back({owner, "Attached to", R});
        return readErrors(base, errors, fields);
    }
    return base;
}

std::string OperationDescriptions::revertErrorMessage(const std::string& explanation, const std::string& revertText)
{
    // Puts the explanation, a blank line, the translated heading and the revert text on separate
    // lines.
    return format("%@\n\n%@\n%@", {explanation, tr("If you revert this operation:"), revertText});
}

std::string OperationDescriptions::getOperationRevertDescription(const RecordPtr& operation, ObjectContext& context)
{
    const int responseType = static_cast<int>(operation->integer("serverResponseType").value_or(0));
    // A communication error skips parsing and revert texts entirely and gives a fixed network
    // hint.
    if (responseType == ServerResponseCommunicationError)
        return tr("Error communicating with server - check your network connection and retry");
    const std::string entity = operation->string("entityClass").value_or("");
    const int type = static_cast<int>(operation->integer("operationType").value_or(-1));
    RecordPtr record = OperationQueueManager::relatedEntityInContext(operation, context);
    // Parsing without exceptions turns an empty or malformed response into a discarded value. That
    // value is not an object, so the explanation comes out empty.
    const Json answer = Json::parse(operation->string("serverResponse").value_or(""), nullptr, false);
    const std::string explanation = responseToErrorMessage(entity, answer, record);
    const std::string revert = revertText(entity, type, record);
    // When the entity or operation type has no revert text, only the explanation is shown.
    return revert.empty() ? explanation : revertErrorMessage(explanation, revert);
}

} // namespace zorv
