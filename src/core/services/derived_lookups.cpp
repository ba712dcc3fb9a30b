/*
 * Builds three lazily filled caches of data derived from the factory's main context and shares
 * them between threads: active person cost rates, variable incomes grouped by folded project name,
 * and folded client names whose projects carry a variable income. Each public lookup first makes
 * sure the single change observer is registered, then asks its Cache, which rebuilds under a
 * ContextLock when empty or when the main context has changed. The observer clears caches
 * according to which mediator posted the notification. Day lookups return the first entry whose
 * inclusive bounds cover the day, so entry order decides overlaps.
 */
#include "services/derived_lookups.h"

#include "services/mediator_factory.h"
#include "store/normalize.h"
#include "util/notifications.h"

#include <mutex>

namespace zorv::derived {

namespace {

// Reduces a stored date to its seconds; an absent field gives nullopt, which coversDay reads as an
// open bound.
std::optional<Instant> dateOf(const RecordPtr& r, std::string_view field)
{
    if (auto d = r->date(field))
        return d->seconds;
    return std::nullopt;
}

// Uses the stored normalizedName when present and otherwise normalizes the raw name, with an empty
// name when none is stored, so cache keys and lookups meet on the same folded form.
std::string foldedName(const RecordPtr& r)
{
    if (auto n = r->string("normalizedName"))
        return *n;
    return normalize(r->string("name").value_or(""));
}

// One cache: its value and the main context it was read from, so that a store rebuilt under a
// new main context is never answered from the old one.
template <typename T>
class Cache {
public:
    // Returns the cached value only when it was read from the current main context; otherwise
    // builds a new one. The build runs outside mutex_, so two threads that miss together may both
    // build and the later one to store wins.
    template <typename Build>
    std::shared_ptr<const T> get(Build build)
    {
        auto& factory = MediatorFactory::instance();
        // Before configuration there is no context to read, so callers get an empty, uncached T.
        if (!factory.isConfigured())
            return std::make_shared<const T>();
        ObjectContext* context = &factory.context();
        std::uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            if (value_ && context_ == context)
                return value_;
            // Remembering the generation lets the store step below tell whether clear ran during
            // the build.
            generation = generation_;
        }
        std::shared_ptr<const T> built;
        {
            // The context is locked only for the read itself, so cache readers never wait on a
            // build.
            ContextLock contextLock(*context);
            built = std::make_shared<const T>(build(*context));
        }
        std::lock_guard lock(mutex_);
        // A drop that came while building means the data read may already be stale: answer with it, keep nothing.
        if (generation == generation_) {
            value_ = built;
            context_ = context;
        }
        return built;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        value_.reset();
        context_ = nullptr;
        // Bumping the generation makes any build already in flight return its result without
        // storing it.
        ++generation_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const T> value_;
    // Kept only to compare identity with the factory's current context; it is never dereferenced.
    ObjectContext* context_ = nullptr;
    std::uint64_t generation_ = 0;
};

Cache<std::vector<CostRate>>& costCache()
{
    static Cache<std::vector<CostRate>> c;
    return c;
}
Cache<ProjectIncomes>& projectCache()
{
    static Cache<ProjectIncomes> c;
    return c;
}
Cache<std::map<std::string, bool>>& clientCache()
{
    static Cache<std::map<std::string, bool>> c;
    return c;
}

// The services are recreated when the factory is configured again, so the sender is compared
// with the current service at each notification rather than fixed at registration.
void listenForChanges()
{
    // Every lookup calls this, and call_once keeps a single observer.
    static std::once_flag once;
    std::call_once(once, [] {
        NotificationCenter::defaultCenter().addObserver(notifications::DataHasBeenUpdated, nullptr, [](const Notification& n) {
            auto& factory = MediatorFactory::instance();
            if (!factory.isConfigured() || !n.sender)
                return;
            // The income caches are keyed by course and client names, which pulls of courses and
            // clients may change.
            if (n.sender == &factory.personCostsMediator()) {
                costCache().clear();
            } else if (n.sender == &factory.derivedIncomeMediator() || n.sender == &factory.projectMediator()) {
                projectCache().clear();
                clientCache().clear();
            } else if (n.sender == &factory.clientMediator()) {
                clientCache().clear();
            }
        });
    });
}

// Fetches non-deleted incomes fully loaded, so the field reads that follow need no further
// faulting.
std::vector<RecordPtr> activeIncomes(ObjectContext& context, std::vector<SortDescriptor> sort)
{
    FetchRequest request("VariableIncome", Predicate::parse("entityDeleted == 0"), std::move(sort));
    request.returnsObjectsAsFaults = false;
    return context.fetchAll(request);
}

} // namespace

// Both bounds are inclusive: with start 100 and end 200, day 200 is covered and day 99 is not; a
// missing bound leaves that side open.
bool coversDay(std::optional<Instant> start, std::optional<Instant> end, Instant day)
{
    if (start && day < *start)
        return false;
    return !end || day <= *end;
}

std::shared_ptr<const std::vector<CostRate>> activePersonCostsEntries()
{
    listenForChanges();
    return costCache().get([](ObjectContext& context) {
        FetchRequest request("PersonCost", Predicate::parse("entityDeleted == 0"));
        request.returnsObjectsAsFaults = false;
        std::vector<CostRate> rates;
        for (const auto& r : context.fetchAll(request))
            rates.push_back({r->objectID(), r->decimal("amountPerHour"), dateOf(r, "startDateUTC"), dateOf(r, "endDateUTC")});
        return rates;
    });
}

bool isCostDataConfigured() { return !activePersonCostsEntries()->empty(); }

// Takes the first covering rate in store order; a covering rate with no amount gives 0 rather than
// letting a later rate answer.
Decimal amountPerHourValueForDateUTC(Instant day)
{
    auto rates = activePersonCostsEntries();
    for (const auto& rate : *rates)
        if (coversDay(rate.startDateUTC, rate.endDateUTC, day))
            return rate.amountPerHour.value_or(Decimal());
    return Decimal();
}

void clearPersonCostCache() { costCache().clear(); }

std::shared_ptr<const ProjectIncomes> activeProjectDerivateIncomeEntries()
{
    listenForChanges();
    return projectCache().get([](ObjectContext& context) {
        ProjectIncomes incomes;
        // The sort sets the order that variableIncomeForDateUTC scans, so an hourly income wins
        // over a daily one covering the same day.
        auto records = activeIncomes(context, {{"variableIncomeType", true}, {"startDateUTC", true}, {"endDateUTC", false}});
        for (const auto& r : records) {
            auto project = r->link("relatedProject");
            if (!project)
                continue;
            incomes[foldedName(project)].push_back({r->objectID(), r->intValue("variableIncomeType"), r->decimal("amountPerUnit"),
                                                   dateOf(r, "startDateUTC"), dateOf(r, "endDateUTC")});
        }
        return incomes;
    });
}

bool isVariableIncomeDataConfiguredForProject(const RecordPtr& project)
{
    auto incomes = activeProjectDerivateIncomeEntries();
    auto it = incomes->find(foldedName(project));
    return it != incomes->end() && !it->second.empty();
}

std::optional<IncomeRate> variableIncomeForDateUTC(const RecordPtr& project, Instant day)
{
    auto incomes = activeProjectDerivateIncomeEntries();
    auto it = incomes->find(foldedName(project));
    if (it == incomes->end())
        return std::nullopt;
    for (const auto& income : it->second)
        if (coversDay(income.startDateUTC, income.endDateUTC, day))
            return income;
    return std::nullopt;
}

void clearProjectIncomeCache() { projectCache().clear(); }

std::shared_ptr<const std::map<std::string, bool>> activeClientIncomeEntries()
{
    listenForChanges();
    return clientCache().get([](ObjectContext& context) {
        std::map<std::string, bool> clients;
        // No sort is needed because only names are kept; every value stored is true.
        for (const auto& r : activeIncomes(context, {})) {
            auto project = r->link("relatedProject");
            auto client = project ? project->link("relatedClient") : nullptr;
            if (client)
                clients[foldedName(client)] = true;
        }
        return clients;
    });
}

bool isVariableIncomeDataConfiguredForClient(const RecordPtr& client)
{
    auto clients = activeClientIncomeEntries();
    auto it = clients->find(foldedName(client));
    // A client that is missing from the map and one mapped to false both answer false.
    return it != clients->end() && it->second;
}

void clearClientIncomeCache() { clientCache().clear(); }

void clearAllCaches()
{
    clearPersonCostCache();
    clearProjectIncomeCache();
    clearClientIncomeCache();
}

} // namespace zorv::derived
