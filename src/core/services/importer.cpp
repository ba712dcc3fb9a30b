#include "services/importer.h"

#include "format/model_formatters.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "shell/user_settings.h"
#include "store/normalize.h"
#include "util/log.h"
#include "util/notifications.h"

#include <algorithm>
#include <map>

namespace zorv {

namespace {

using Json = nlohmann::json;

constexpr size_t BatchSize = 100;

// A list record, or a stub whose child members hold records of the merge.
struct ListRecord {
    Json json;
    std::map<std::string, std::vector<RecordPtr>> children;
    std::string id;
};

struct ExtraState {
    std::map<std::string, std::string> projectNames, taskNames, clientNames;
    // Keyed by the parent's key (tag name for tags); emptied after each batch's linking, which
    // links the same way as linking every record collected so far again.
    std::map<std::string, std::vector<RecordPtr>> projectRelated, projectTasks, taskRelated, clientProjects,
        clientRelated, tagsData;
    struct Running {
        RecordPtr record;
        std::optional<std::string> clockStart;
    };
    std::vector<Running> running;
};

enum class Kind { Client, Project, Task, TimeEntry, Expense, LogEvent, FixedIncome, VariableIncome, PersonCost, TaxRate, Tag, Other };

Kind kindOf(const std::string& entity)
{
    static const std::map<std::string, Kind> kinds{
        {"Client", Kind::Client},           {"Project", Kind::Project},       {"Task", Kind::Task},
        {"TimeEntry", Kind::TimeEntry},     {"Expense", Kind::Expense},       {"LogEvent", Kind::LogEvent},
        {"FixedIncome", Kind::FixedIncome}, {"VariableIncome", Kind::VariableIncome}, {"PersonCost", Kind::PersonCost},
        {"TaxRate", Kind::TaxRate},         {"Tag", Kind::Tag}};
    auto it = kinds.find(entity);
    return it == kinds.end() ? Kind::Other : it->second;
}

bool isDatedEntry(Kind k) { return k == Kind::TimeEntry || k == Kind::Expense || k == Kind::LogEvent; }
bool isIncome(Kind k) { return k == Kind::FixedIncome || k == Kind::VariableIncome; }

// The to-many link of a parent that a stub's child member fills.
std::string childLink(Kind parent, const std::string& member)
{
    static const std::map<std::string, std::string> common{
        {"tasks", "relatedTasks"},           {"timeEntries", "relatedTimeEntries"}, {"expenses", "relatedExpenses"},
        {"logEvents", "relatedLogEvents"},   {"fixedIncomes", "relatedFixedIncomes"},
        {"derivedIncomes", "relatedVariableIncomes"}, {"attachmentsInfo", "relatedAttachmentsInfo"},
        {"projects", "relatedProjects"}};
    static const std::map<std::string, std::string> tag{
        {"projects", "relatedProjects"}, {"tasks", "relatedTasks"},           {"clients", "relatedClients"},
        {"time_cells", "relatedTimeEntries"}, {"expenses", "relatedExpenses"}, {"log_events", "relatedLogEvents"}};
    const auto& table = parent == Kind::Tag ? tag : common;
    auto it = table.find(member);
    return it == table.end() ? std::string() : it->second;
}

// ---- Reading members of a list record. A member of another JSON type than expected is not
// converted: the field keeps its value.

const Json* present(const Json& j, const char* name)
{
    auto it = j.find(name);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

void readText(const RecordPtr& r, const Json& j, const char* name, const char* field, bool whenPresent = false)
{
    const Json* v = present(j, name);
    if (!v) {
        if (!whenPresent)
            r->setValue(field, Value{});
    } else if (v->is_string()) {
        r->setValue(field, v->get<std::string>());
    }
}

void readFolded(const RecordPtr& r, const Json& j, const char* name, const char* field, const char* folded,
                bool whenPresent = false)
{
    const Json* v = present(j, name);
    if (!v) {
        if (!whenPresent) {
            r->setValue(field, Value{});
            r->setValue(folded, Value{});
        }
    } else if (v->is_string()) {
        r->setValue(field, v->get<std::string>());
        r->setValue(folded, normalize(v->get<std::string>()));
    }
}

Value numberValue(const Json& v, FieldType type)
{
    if (type == FieldType::Decimal) {
        if (v.is_number_integer())
            return v.is_number_unsigned() ? Decimal::fromString(v.dump()).value_or(Decimal::notANumber())
                                          : Decimal(v.get<std::int64_t>());
        return Decimal::fromDouble(v.get<double>());
    }
    if (type == FieldType::Float)
        return v.get<double>();
    return v.is_number_integer() ? v.get<std::int64_t>() : static_cast<std::int64_t>(v.get<double>());
}

void readNumber(const RecordPtr& r, const Json& j, const char* name, const char* field, bool zeroWhenMissing)
{
    const FieldType type = r->entity().field(field)->type;
    const Json* v = present(j, name);
    if (!v)
        r->setValue(field, zeroWhenMissing ? numberValue(Json(0), type) : Value{});
    else if (v->is_number())
        r->setValue(field, numberValue(*v, type));
}

void readBool(const RecordPtr& r, const Json& j, const char* name, const char* field)
{
    const Json* v = present(j, name);
    if (!v)
        r->setValue(field, false);
    else if (v->is_boolean())
        r->setValue(field, v->get<bool>());
}

void readDay(const RecordPtr& r, const Json& j, const char* name, const char* field, bool whenPresent)
{
    const Json* v = present(j, name);
    if (!v) {
        if (!whenPresent)
            r->setValue(field, Value{});
    } else if (v->is_string()) {
        if (auto day = ModelFormatters::parseServerDate(v->get<std::string>()))
            r->setValue(field, Date{*day});
    }
}

void readTimestamp(const RecordPtr& r, const Json& j)
{
    const Json* v = present(j, "modification_date");
    if (v && v->is_string())
        if (auto t = ModelFormatters::parseUtcTimestamp(v->get<std::string>()))
            r->setValue("modificationDate", Date{*t});
}

std::optional<std::string> referenceKey(const Json& j, const char* keyMember)
{
    const Json* v = present(j, keyMember);
    if (!v || !v->is_string() || v->get<std::string>().empty())
        return std::nullopt;
    return v->get<std::string>();
}

void collect(const Json& j, const RecordPtr& r, const char* keyMember, const char* nameMember,
             std::map<std::string, std::string>& names, std::map<std::string, std::vector<RecordPtr>>& related)
{
    auto key = referenceKey(j, keyMember);
    if (!key)
        return;
    // Without its name a reference still links; the parent's name is then left as it is.
    if (const Json* name = present(j, nameMember); name && name->is_string())
        names[*key] = name->get<std::string>();
    related[*key].push_back(r);
}

bool isCurrent(const Json& j)
{
    const Json* v = present(j, "current");
    return v && ((v->is_boolean() && v->get<bool>()) || (v->is_string() && v->get<std::string>() == "true"));
}

std::string mediatorName(const Mediator& m) { return m.modelObjectName() + "Mediator"; }

class Merge {
public:
    Merge(Mediator& mediator, bool main, bool isImport, ObjectContext& context, ImportResult& result)
        : m_(mediator), kind_(kindOf(mediator.modelObjectName())), main_(main), import_(isImport), ctx_(context),
          result_(result)
    {
    }

    bool run(std::vector<ListRecord> list)
    {
        for (auto& lr : list)
            lr.id = lr.json.value(m_.keyFieldName(), std::string());
        std::stable_sort(list.begin(), list.end(), [](const ListRecord& a, const ListRecord& b) { return a.id < b.id; });
        std::vector<std::string> ids;
        ids.reserve(list.size());
        for (const auto& lr : list)
            ids.push_back(lr.id);
        if (ids.empty())
            return true;

        FetchResult locals;
        {
            ContextLock lock(ctx_);
            FetchRequest request(m_.modelObjectName(), Predicate::parse(m_.findPredicate(), {ids}), {{m_.keyFieldName(), true}});
            request.batchSize = BatchSize;
            locals = ctx_.fetch(request);
        }

        size_t j = 0, n = 0;
        for (auto& lr : list) {
            // Local records sharing a key would otherwise hold the walk back, and every record
            // after them would be created again.
            while (j < locals.size() && m_.getIDForObject(locals.at(j)) < lr.id)
                ++j;
            RecordPtr local = j < locals.size() ? locals.at(j) : nullptr;
            if (local && lr.id == m_.getIDForObject(local)) {
                update(lr, local);
                ++j;
            } else {
                create(lr);
            }
            if (++n == BatchSize) {
                if (!finishBatch())
                    return false;
                n = 0;
            }
        }
        return n == 0 || finishBatch();
    }

private:
    void create(const ListRecord& lr)
    {
        if (isImportedObjectDeleted(lr.json))
            return;
        RecordPtr r;
        {
            ContextLock lock(ctx_);
            r = ctx_.insert(m_.modelObjectName());
        }
        read(lr, r);
        batch_.push_back(r);
        if (main_)
            ++result_.created;
    }

    void update(const ListRecord& lr, const RecordPtr& r)
    {
        if (isImportedObjectDeleted(lr.json)) {
            if (kind_ == Kind::TimeEntry)
                stopClockIfRunning(r);
            ContextLock lock(ctx_);
            ctx_.deleteObject(r);
            if (main_)
                ++result_.deleted;
            return;
        }
        read(lr, r);
        batch_.push_back(r);
        if (main_)
            ++result_.updated;
    }

    void stopClockIfRunning(const RecordPtr& r)
    {
        auto running = runningTimeEntryURI();
        if (running && *running == r->uri()) {
            updateRunningTimeEntry(std::nullopt, std::nullopt);
            NotificationCenter::defaultCenter().post(notifications::ActiveTimeEntryHasChanged, &m_);
        }
    }

    void clearTags(const RecordPtr& r)
    {
        for (const auto& t : r->linked("relatedTags"))
            r->removeLinked("relatedTags", t);
    }

    void processTags(const Json& j, const RecordPtr& r)
    {
        if (const Json* tags = present(j, "tags"); tags && tags->is_array())
            for (const auto& name : *tags)
                if (name.is_string())
                    xs_.tagsData[name.get<std::string>()].push_back(r);
        clearTags(r);
    }

    void read(const ListRecord& lr, const RecordPtr& r)
    {
        const Json& j = lr.json;
        const bool shallow = !main_;
        switch (kind_) {
        case Kind::Client:
        case Kind::Project:
        case Kind::Task:
            readText(r, j, "key", "key");
            // A stub may not know the name of its parent; the stored name is kept then.
            readFolded(r, j, "name", "name", "normalizedName", shallow);
            if (kind_ == Kind::Task)
                readTaskCourse(j, r, shallow);
            if (!shallow)
                readDeep(j, r);
            break;
        case Kind::TimeEntry:
        case Kind::Expense:
        case Kind::LogEvent:
            readText(r, j, "key", "key");
            if (!shallow)
                readDeep(j, r);
            break;
        case Kind::Tag:
            readFolded(r, j, "name", "name", "normalizedName");
            break;
        default:
            readDeep(j, r);
            break;
        }
        for (const auto& [member, children] : lr.children) {
            std::string link = childLink(kind_, member);
            const LinkDef* def = link.empty() ? nullptr : r->entity().link(link);
            if (!def)
                continue;
            // Linked from the child's side: adding to a tag's set would first load every record
            // the tag already has, once per child.
            for (const auto& child : children) {
                if (def->kind == LinkKind::ManyToMany)
                    child->addLinked(def->inverse, r);
                else
                    r->addLinked(link, child);
            }
        }
    }

    void readTaskCourse(const Json& j, const RecordPtr& r, bool shallow)
    {
        // A stub without course members (from incomes) must not detach the task from its course.
        if (!shallow)
            r->setLink("relatedProject", nullptr);
        collect(j, r, "project_key", "project_name", xs_.projectNames, xs_.projectTasks);
    }

    void readDeep(const Json& j, const RecordPtr& r)
    {
        switch (kind_) {
        case Kind::Client:
            readText(r, j, "fiscal_number", "fiscalNumber");
            readText(r, j, "email", "email");
            readText(r, j, "phone", "phone");
            readText(r, j, "fax", "fax");
            readText(r, j, "address", "address");
            readText(r, j, "notes", "notes");
            processTags(j, r);
            break;
        case Kind::Project:
            readText(r, j, "code", "code", true);
            readBool(r, j, "complete", "complete");
            readText(r, j, "notes", "notes");
            readNumber(r, j, "budget", "budget", true);
            r->setLink("relatedClient", nullptr);
            collect(j, r, "client_key", "client_name", xs_.clientNames, xs_.clientProjects);
            processTags(j, r);
            break;
        case Kind::Task:
            readText(r, j, "code", "code", true);
            readNumber(r, j, "level", "level", false);
            readNumber(r, j, "effort", "effort", false);
            if (j.contains("percentage_complete"))
                readNumber(r, j, "percentage_complete", "percentageComplete", false);
            else
                r->setValue("percentageComplete", 0.0);
            readDay(r, j, "due_date", "dueDateUTC", false);
            readText(r, j, "notes", "notes");
            processTags(j, r);
            break;
        case Kind::TimeEntry:
        case Kind::Expense:
        case Kind::LogEvent:
            readDatedEntry(j, r);
            break;
        case Kind::FixedIncome:
        case Kind::VariableIncome:
            readIncome(j, r);
            break;
        case Kind::PersonCost:
            readText(r, j, "key", "key");
            readNumber(r, j, "amount_per_hour", "amountPerHour", true);
            readDay(r, j, "start_date", "startDateUTC", true);
            readDay(r, j, "end_date", "endDateUTC", true);
            if (auto symbol = UserSettings::instance().currencySymbol())
                r->setValue("currency", *symbol);
            else
                r->setValue("currency", Value{});
            break;
        case Kind::TaxRate:
            readText(r, j, "key", "key");
            readNumber(r, j, "value", "value", true);
            readFolded(r, j, "name", "name", "normalizedName");
            readFolded(r, j, "description", "desc", "normalizedDesc");
            break;
        default:
            break;
        }
        readTimestamp(r, j);
    }

    void readDatedEntry(const Json& j, const RecordPtr& r)
    {
        readFolded(r, j, "description", "desc", "normalizedDesc");
        readNumber(r, j, "approved_level", "approvedLevel", false);
        readDay(r, j, "date", "dateUTC", true);
        r->setLink("relatedProject", nullptr);
        r->setLink("relatedTask", nullptr);
        collect(j, r, "project_key", "project_name", xs_.projectNames, xs_.projectRelated);
        collect(j, r, "task_key", "task_name", xs_.taskNames, xs_.taskRelated);
        processTags(j, r);
        switch (kind_) {
        case Kind::TimeEntry:
            readNumber(r, j, "hours", "hours", false);
            readNumber(r, j, "start_time", "startTime", false);
            readBool(r, j, "non_billable", "nonBillable");
            if (isCurrent(j)) {
                const Json* start = present(j, "clock_start");
                xs_.running.push_back({r, start && start->is_string() ? std::optional(start->get<std::string>()) : std::nullopt});
            } else if (!r->isInserted()) {
                stopClockIfRunning(r);
            }
            break;
        case Kind::Expense:
            readNumber(r, j, "amount", "amount", true);
            readNumber(r, j, "type", "expenseType", true);
            readNumber(r, j, "quantity", "quantity", true);
            readNumber(r, j, "start_value", "startValue", true);
            readNumber(r, j, "tax_rate", "taxRate", true);
            readBool(r, j, "non_billable", "nonBillable");
            break;
        case Kind::LogEvent:
            readText(r, j, "category", "category", true);
            break;
        default:
            break;
        }
    }

    void readIncome(const Json& j, const RecordPtr& r)
    {
        readText(r, j, "key", "key");
        r->setLink("relatedProject", nullptr);
        r->setLink("relatedTask", nullptr);
        r->setLink("relatedClient", nullptr);
        collect(j, r, "project_key", "project_name", xs_.projectNames, xs_.projectRelated);
        collect(j, r, "task_key", "task_name", xs_.taskNames, xs_.taskRelated);
        collect(j, r, "client_key", "client_name", xs_.clientNames, xs_.clientRelated);
        readFolded(r, j, "description", "desc", "normalizedDesc");
        readText(r, j, "notes", "notes");
        if (kind_ == Kind::FixedIncome) {
            readNumber(r, j, "amount", "amount", true);
            readDay(r, j, "date", "dateUTC", true);
        } else {
            readNumber(r, j, "type", "variableIncomeType", true);
            readNumber(r, j, "amount_per_unit", "amountPerUnit", true);
            readDay(r, j, "start_date", "startDateUTC", true);
            readDay(r, j, "end_date", "endDateUTC", true);
        }
    }

    // ---- Linking after a batch

    std::vector<ListRecord> parentStubs(std::map<std::string, std::vector<RecordPtr>>& related,
                                        const std::map<std::string, std::string>& names, const std::string& childMember)
    {
        std::vector<ListRecord> stubs;
        for (auto& [key, records] : related) {
            ListRecord s;
            s.json = Json{{"key", key}};
            if (auto it = names.find(key); it != names.end())
                s.json["name"] = it->second;
            s.children[childMember] = std::move(records);
            stubs.push_back(std::move(s));
        }
        related.clear();
        return stubs;
    }

    bool mergeStubs(Mediator& parent, std::vector<ListRecord> stubs)
    {
        if (stubs.empty())
            return true;
        ImportResult inner;
        Merge merge(parent, false, import_, ctx_, inner);
        if (!merge.run(std::move(stubs))) {
            result_.ok = false;
            result_.error = inner.error;
            return false;
        }
        return true;
    }

    bool createRelatedEntities()
    {
        auto& f = MediatorFactory::instance();
        const std::string& relation = m_.entityNameForRelation();
        switch (kind_) {
        case Kind::Task:
            if (!mergeStubs(f.projectMediator(), parentStubs(xs_.projectTasks, xs_.projectNames, "tasks")))
                return false;
            break;
        case Kind::Project:
            if (!mergeStubs(f.clientMediator(), parentStubs(xs_.clientProjects, xs_.clientNames, "projects")))
                return false;
            break;
        case Kind::TimeEntry:
        case Kind::Expense:
        case Kind::LogEvent:
        case Kind::FixedIncome:
        case Kind::VariableIncome: {
            if (!mergeStubs(f.projectMediator(), parentStubs(xs_.projectRelated, xs_.projectNames, relation)))
                return false;
            auto taskStubs = parentStubs(xs_.taskRelated, xs_.taskNames, relation);
            if (isDatedEntry(kind_)) {
                for (auto& stub : taskStubs) {
                    const auto& children = stub.children[relation];
                    RecordPtr course = children.empty() ? nullptr : children.front()->link("relatedProject");
                    if (!course)
                        continue;
                    if (auto key = course->string("key"))
                        stub.json["project_key"] = *key;
                    if (auto name = course->string("name"))
                        stub.json["project_name"] = *name;
                }
            }
            if (!mergeStubs(f.taskMediator(), std::move(taskStubs)))
                return false;
            if (isIncome(kind_) &&
                !mergeStubs(f.clientMediator(), parentStubs(xs_.clientRelated, xs_.clientNames, relation)))
                return false;
            break;
        }
        default:
            break;
        }
        if (kind_ == Kind::Task || kind_ == Kind::Project || kind_ == Kind::Client || isDatedEntry(kind_)) {
            std::vector<ListRecord> stubs;
            for (auto& [name, records] : xs_.tagsData) {
                ListRecord s;
                s.json = Json{{"name", name}};
                s.children[m_.importObjectName()] = std::move(records);
                stubs.push_back(std::move(s));
            }
            xs_.tagsData.clear();
            if (!mergeStubs(f.tagMediator(), std::move(stubs)))
                return false;
        }
        return true;
    }

    bool save()
    {
        std::optional<std::string> error;
        if (import_) {
            error = m_.saveContext(ctx_);
        } else {
            ContextLock lock(ctx_);
            if (auto e = ctx_.save())
                error = e->message;
        }
        if (!error)
            return true;
        logLine("Error importing " + m_.modelObjectName() + ": " + *error + " " + ctx_.store()->path());
        // The failed batch is dropped rather than left for an unrelated later save to write.
        ContextLock lock(ctx_);
        ctx_.rollback();
        result_.ok = false;
        result_.error = *error;
        return false;
    }

    bool finishBatch()
    {
        if (!createRelatedEntities() || !save())
            return false;
        // The clock's entry is handed over with the identity it keeps after the save.
        for (const auto& running : xs_.running) {
            if (!running.record->isValid())
                continue;
            updateRunningTimeEntry(running.record->uri(), running.clockStart);
            NotificationCenter::defaultCenter().post(notifications::ActiveTimeEntryHasChanged, &m_);
        }
        xs_.running.clear();
        batch_.clear();
        return true;
    }

    Mediator& m_;
    Kind kind_;
    bool main_;
    bool import_;
    ObjectContext& ctx_;
    ImportResult& result_;
    ExtraState xs_;
    std::vector<RecordPtr> batch_;
};

} // namespace

bool isImportedObjectDeleted(const Json& listRecord)
{
    if (!listRecord.is_object())
        return false;
    auto it = listRecord.find("deleted");
    if (it == listRecord.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0;
    return it->is_string() && it->get<std::string>() == "true";
}

ImportResult processObjects(Mediator& mediator, const Json& answer, bool main, bool isImport, ObjectContext* workerContext)
{
    ImportResult result;
    auto& factory = MediatorFactory::instance();
    ObjectContext* context = isImport ? workerContext : (factory.isConfigured() ? &factory.context() : nullptr);
    if (!context) {
        result.ok = false;
        result.error = "no object context to import into";
        return result;
    }
    if (kindOf(mediator.modelObjectName()) == Kind::Other) {
        result.ok = false;
        result.error = mediator.modelObjectName() + " records are not imported from lists here";
        return result;
    }
    const std::string& listName = mediator.importObjectName();
    const Json* list = answer.is_object() && answer.contains(listName) ? &answer.at(listName) : nullptr;
    if (!list || !list->is_array()) {
        result.ok = false;
        result.error = "the answer has no list \"" + listName + "\"";
        logLine("Error importing " + mediator.modelObjectName() + ": " + result.error);
        return result;
    }

    std::vector<ListRecord> records;
    records.reserve(list->size());
    for (const auto& item : *list) {
        const Json* key = item.is_object() ? present(item, mediator.keyFieldName().c_str()) : nullptr;
        if (!key || !key->is_string() || key->get<std::string>().empty()) {
            ++result.skipped;
            continue;
        }
        records.push_back({item, {}, {}});
    }
    if (result.skipped)
        logLine("Error importing " + mediator.modelObjectName() + ": " + std::to_string(result.skipped) +
                " records without " + mediator.keyFieldName() + " left out");

    Merge merge(mediator, main, isImport, *context, result);
    bool complete = false;
    try {
        complete = merge.run(std::move(records));
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = e.what();
        logLine("Error importing " + mediator.modelObjectName() + ": " + e.what());
        ContextLock lock(*context);
        context->rollback();
    }

    if (main && isImport)
        context->reset();

    if (main && complete && result.ok && result.skipped == 0) {
        const Json* date = present(answer, "modification_date");
        if (date && date->is_string() && !date->get<std::string>().empty()) {
            const std::string d = date->get<std::string>();
            logLine(mediatorName(mediator) + ": update sync date (" + d + ")");
            SettingsStore::shared().set(mediator.modelObjectName(), d);
            SettingsStore::shared().flush();
            result.syncDateStored = true;
        }
    }
    return result;
}

ImportResult importListAnswer(std::string_view entity, const Json& answer)
{
    auto& factory = MediatorFactory::instance();
    ImportResult result;
    if (!factory.isConfigured()) {
        result.ok = false;
        result.error = "the store is not open";
        return result;
    }
    Mediator* mediator = factory.getMediatorForEntityNamed(entity);
    if (!mediator) {
        for (Mediator* m : {static_cast<Mediator*>(&factory.projectMediator()), static_cast<Mediator*>(&factory.taskMediator()),
                            static_cast<Mediator*>(&factory.timeEntryMediator()), static_cast<Mediator*>(&factory.expenseMediator()),
                            static_cast<Mediator*>(&factory.logEventMediator()), static_cast<Mediator*>(&factory.clientMediator()),
                            static_cast<Mediator*>(&factory.personCostsMediator()), static_cast<Mediator*>(&factory.taxRateMediator()),
                            static_cast<Mediator*>(&factory.fixedIncomeMediator()),
                            static_cast<Mediator*>(&factory.derivedIncomeMediator())})
            if (m->importObjectName() == entity)
                mediator = m;
    }
    if (!mediator || kindOf(mediator->modelObjectName()) == Kind::Other || mediator->modelObjectName() == "Tag") {
        result.ok = false;
        result.error = "no list import for \"" + std::string(entity) + "\"";
        return result;
    }
    auto worker = factory.newManagedObjectContext();
    return processObjects(*mediator, answer, true, true, worker.get());
}

} // namespace zorv
