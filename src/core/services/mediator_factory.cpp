/*
 * Keeps one process-wide set of twelve entity services bound to a single main object context, plus
 * two settings-backed helpers for the running clock. configure builds every service over the given
 * context, or drops them all when the context is null. reconfigure keeps the existing services and
 * points them at a new context. The context accessors throw until a non-null context has been
 * configured, and entity-name lookup walks a fixed name table. Derived section keys are registered
 * once, on the first configure call.
 */
#include "services/mediator_factory.h"

#include "format/datetime.h"
#include "format/model_formatters.h"
#include "shell/settings_store.h"

#include <stdexcept>

namespace zorv {

namespace {

// Gives the UTC day string of a Date value; any other alternative, null included, gives an empty
// string.
std::string dayOf(const Value& v)
{
    if (auto d = std::get_if<Date>(&v))
        return utcDayString(d->seconds);
    return {};
}

// Section keys derived from a stored day: the day lists group by dateUTC, the task list by due date.
void registerSectionKeys()
{
    // The static flag makes registration happen once per process, even though configure runs again
    // each time the store is closed or reopened.
    static bool done = false;
    if (done)
        return;
    done = true;
    for (const char* entity : {"TimeEntry", "Expense", "LogEvent"})
        registerDerivedSectionKey(entity, "dateComponent", {"dateUTC", dayOf});
    // A task with a null due date gets the localized "No date" key, so it falls into a labelled
    // section; a non-null value that is not a Date gives an empty string.
    registerDerivedSectionKey("Task", "dueDateComponent", {"dueDateUTC", [](const Value& v) {
                                  return isNull(v) ? ModelFormatters::localized("No date") : dayOf(v);
                              }});
}

} // namespace

MediatorFactory& MediatorFactory::instance()
{
    static MediatorFactory factory;
    return factory;
}

void MediatorFactory::configure(std::shared_ptr<ObjectContext> mainContext)
{
    // Registration comes before the null check, so even a closing call with a null context
    // registers the keys.
    registerSectionKeys();
    context_ = std::move(mainContext);
    if (!context_) {
        // Closing the store: the services go with their context.
        tag_.reset(), client_.reset(), project_.reset(), task_.reset(), timeEntry_.reset(), expense_.reset();
        logEvent_.reset(), personCosts_.reset(), taxRate_.reset(), derivedIncome_.reset(), fixedIncome_.reset();
        attachmentInfo_.reset();
        return;
    }
    // Each service receives a reference to the same context, so context_ has to keep owning it for
    // as long as the services live.
    ObjectContext& c = *context_;
    tag_ = std::make_unique<TagMediator>(c);
    client_ = std::make_unique<ClientMediator>(c);
    project_ = std::make_unique<ProjectMediator>(c);
    task_ = std::make_unique<TaskMediator>(c);
    timeEntry_ = std::make_unique<TimeEntryMediator>(c);
    expense_ = std::make_unique<ExpenseMediator>(c);
    logEvent_ = std::make_unique<LogEventMediator>(c);
    personCosts_ = std::make_unique<PersonCostsMediator>(c);
    taxRate_ = std::make_unique<TaxRateMediator>(c);
    derivedIncome_ = std::make_unique<DerivedIncomeMediator>(c);
    fixedIncome_ = std::make_unique<FixedIncomeMediator>(c);
    attachmentInfo_ = std::make_unique<AttachmentInfoMediator>(c);
}

void MediatorFactory::reconfigure(std::shared_ptr<ObjectContext> mainContext)
{
    // All services are created together, so tag_ alone tells whether they exist; when none exist
    // yet, this falls back to a full configure.
    if (!tag_) {
        configure(std::move(mainContext));
        return;
    }
    context_ = std::move(mainContext);
    // The services are kept rather than rebuilt, so any state they hold survives; each one is
    // switched to the new context.
    for (Mediator* m : std::initializer_list<Mediator*>{tag_.get(), client_.get(), project_.get(), task_.get(), timeEntry_.get(),
                                                        expense_.get(), logEvent_.get(), personCosts_.get(), taxRate_.get(),
                                                        derivedIncome_.get(), fixedIncome_.get(), attachmentInfo_.get()})
        m->setManagedObjectContext(*context_);
}

ObjectContext& MediatorFactory::context() const
{
    // Throws std::logic_error both before the first configure and after a configure with a null
    // context.
    if (!context_)
        throw std::logic_error("the entity services are not configured");
    return *context_;
}

// Goes through context(), so it throws the same way when the factory is unconfigured.
const std::string& MediatorFactory::persistantStoreId() const { return context().store()->identifier(); }

std::unique_ptr<ObjectContext> MediatorFactory::newManagedObjectContext() const
{
    // The new context shares the main context's store, so both read the same data.
    return std::make_unique<ObjectContext>(context().store());
}

Mediator* MediatorFactory::getMediatorForEntityNamed(std::string_view name) const
{
    // Before any configure, or after closing the store, no service exists and every name yields
    // nullptr.
    if (!tag_)
        return nullptr;
    // Wire entity names map to services: "VariableIncome" goes to derivedIncome_ and "PersonCost"
    // to personCosts_. The comparison is case-sensitive, and a name not in the table returns
    // nullptr.
    std::pair<const char*, Mediator*> order[] = {
        {"Client", client_.get()}, {"Project", project_.get()}, {"Task", task_.get()}, {"TimeEntry", timeEntry_.get()},
        {"Expense", expense_.get()}, {"LogEvent", logEvent_.get()}, {"Tag", tag_.get()}, {"PersonCost", personCosts_.get()},
        {"TaxRate", taxRate_.get()}, {"VariableIncome", derivedIncome_.get()}, {"FixedIncome", fixedIncome_.get()},
        {"AttachmentInfo", attachmentInfo_.get()}};
    for (auto [n, m] : order)
        if (name == n)
            return m;
    return nullptr;
}

bool MediatorFactory::isSyncMode() const
{
    // A provider installed with setSyncModeProvider takes precedence over the settings.
    if (syncMode_)
        return syncMode_();
    // Counts as signed in only when the "username" setting exists and is non-empty.
    auto user = SettingsStore::shared().string("username");
    return user && !user->empty();
}

std::optional<std::string> runningTimeEntryURI()
{
    // A stored empty string is treated the same as no entry.
    auto uri = SettingsStore::shared().string("runningTimerTimeEntryKey");
    if (!uri || uri->empty())
        return std::nullopt;
    return uri;
}

void updateRunningTimeEntry(const std::optional<std::string>& uri, const std::optional<std::string>& clockStartDate)
{
    auto& settings = SettingsStore::shared();
    // Compares optional against optional. With uri absent and neither key stored, both sides are
    // nullopt, so the call returns without writing anything.
    if (settings.string("runningTimerTimeEntryKey") == uri && settings.string("runningTimerStartDate") == clockStartDate)
        return;
    if (uri) {
        settings.set("runningTimerTimeEntryKey", *uri);
        // A missing start date is stored as an empty string.
        settings.set("runningTimerStartDate", clockStartDate.value_or(""));
    } else {
        // Both keys are removed together, so an entry is never forgotten while its start remains.
        std::string_view keys[] = {"runningTimerTimeEntryKey", "runningTimerStartDate"};
        settings.remove(keys);
    }
}

} // namespace zorv
