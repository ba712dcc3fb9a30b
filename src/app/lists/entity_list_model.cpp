/*
 * Drives a top-level list from a fixed table of kinds. setKind looks up the kind's entry and
 * restores its stored sort type. reloadLocalData builds a live list from the kind's mediator: the
 * fetch controller for the sort type, or a name-narrowed fetch request while search text is set.
 * The base class applies the list's change reports. Each contentChanged, and each data-updated
 * notification from one of the kind's senders, refreshes the count line, and store reloads rebuild
 * the list through followStore.
 */
#include "entity_list_model.h"

#include "format/datetime.h"
#include "format/model_formatters.h"
#include "services/mediator_factory.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/predicate.h"

namespace zorv {

namespace keys = settings_keys;

// One entry of the kinds table: each segment pairs the title on the sort control with the sort
// type given to the mediator, so a segment index and a sort type can differ (courses offer types 0
// and 2, so index 1 means type 2).
struct EntityListModel::Kind {
    const char* name;
    const char* title;
    Mediator& (*mediator)();
    std::vector<std::pair<const char*, int>> segments; // title, sort type
    std::string_view sortKey;                           // settings key of the chosen sort type
    std::vector<Mediator& (*)()> senders;               // whose updates reload the rows
    // Formats one record's texts for the sort type in use, so the same record can read differently
    // under each sort.
    RowTexts (*row)(const RecordPtr&, int sortType);
};

namespace {

// These accessors turn the factory's mediators into plain function pointers the table can store;
// each call asks the factory anew rather than holding a reference.
MediatorFactory& f() { return MediatorFactory::instance(); }
Mediator& courses() { return f().projectMediator(); }
Mediator& tasks() { return f().taskMediator(); }
Mediator& tags() { return f().tagMediator(); }
Mediator& clients() { return f().clientMediator(); }
Mediator& timeEntries() { return f().timeEntryMediator(); }
Mediator& expenses() { return f().expenseMediator(); }
Mediator& events() { return f().logEventMediator(); }

// Tags and clients share the tag row and ignore the sort type.
RowTexts plainRow(const RecordPtr& r, int) { return tagRow(r); }

const std::vector<EntityListModel::Kind>& kinds()
{
    // Built once on first use and never changed, so the pointers currentKind hands out stay valid;
    // tags and clients have no segments and no sort key, so they always use sort type 0 and the
    // mediator's default controller.
    static const std::vector<EntityListModel::Kind> all = {
        {"courses", "Courses", courses, {{"A-Z", 0}, {"Archived", 2}}, keys::ProjectSortOrder,
         {courses, clients, tags}, courseRow},
        {"tasks", "Tasks", tasks, {{"A-Z", 0}, {"Due Date", 1}, {"Course", 2}}, keys::CurrentTasksSortOrder,
         {tasks, courses, tags}, taskRow},
        {"tags", "Tags", tags, {}, {}, {clients, courses, tasks, tags, timeEntries, expenses, events}, plainRow},
        {"clients", "Clients", clients, {}, {}, {clients, courses, tags}, plainRow},
    };
    return all;
}

} // namespace

// The count follows every change of content, and the observer re-reads the row texts, without
// fetching again, only for notifications sent by one of the current kind's senders.
EntityListModel::EntityListModel(QObject* parent) : LiveListModel(parent)
{
    connect(this, &LiveListModel::contentChanged, this, &EntityListModel::updateCount);
    followStore([this] { reloadLocalData(); });
    dataObserver_ = ObserverHandle(NotificationCenter::defaultCenter(),
                                   NotificationCenter::defaultCenter().addObserver(
                                       notifications::DataHasBeenUpdated, nullptr, [this](const Notification& n) {
                                           const Kind* k = currentKind();
                                           // Nothing to refresh before a known kind is set or
                                           // before the factory is configured.
                                           if (!k || !f().isConfigured())
                                               return;
                                           // Senders are matched by address: the notification's
                                           // sender must be the very mediator the accessor
                                           // returns.
                                           for (auto sender : k->senders)
                                               if (n.sender == &sender()) {
                                                   refreshRows();
                                                   updateCount();
                                                   return;
                                               }
                                       }));
}

// Linear search by name; an unknown or empty kind gives nullptr, which every caller treats as an
// empty list.
const EntityListModel::Kind* EntityListModel::currentKind() const
{
    for (const auto& k : kinds())
        if (kind_ == QLatin1String(k.name))
            return &k;
    return nullptr;
}

void EntityListModel::setKind(const QString& kind)
{
    if (kind == kind_)
        return;
    kind_ = kind;
    const Kind* k = currentKind();
    // Reset first, so a kind without a sort key starts at type 0, index 0.
    sortIndex_ = 0;
    sortType_ = 0;
    if (k && !k->sortKey.empty()) {
        // A stored sort type above the last offered one falls back to 0; one without a segment of
        // its own (courses by client) is kept and shows the first segment.
        std::int64_t stored = SettingsStore::shared().integer(k->sortKey);
        // For tasks the last offered type is 2, so a stored 5 or -1 leaves type 0, while a stored
        // 1 is kept and the loop below finds it at index 1.
        if (stored >= 0 && stored <= k->segments.back().second)
            sortType_ = static_cast<int>(stored);
        for (size_t i = 0; i < k->segments.size(); ++i)
            if (k->segments[i].second == sortType_)
                sortIndex_ = static_cast<int>(i);
    }
    // kindChanged also serves as the notify signal of title and sortTitles.
    emit kindChanged();
    emit sortIndexChanged();
    reloadLocalData();
}

QString EntityListModel::title() const
{
    const Kind* k = currentKind();
    return k ? QString::fromUtf8(k->title) : QString();
}

QStringList EntityListModel::sortTitles() const
{
    QStringList out;
    if (const Kind* k = currentKind())
        for (const auto& s : k->segments)
            out << QString::fromUtf8(s.first);
    return out;
}

int EntityListModel::sortType() const { return sortType_; }

void EntityListModel::setSortIndex(int index)
{
    const Kind* k = currentKind();
    // Unknown kinds, the current index and out-of-range indexes are ignored, so a kind without
    // segments never writes its empty sort key; the chosen type is stored under the kind's key,
    // which setKind reads back next time.
    if (!k || index == sortIndex_ || index < 0 || index >= static_cast<int>(k->segments.size()))
        return;
    sortIndex_ = index;
    sortType_ = k->segments[static_cast<size_t>(index)].second;
    SettingsStore::shared().set(k->sortKey, SettingsValue(sortType_));
    emit sortIndexChanged();
    reloadLocalData();
}

void EntityListModel::setSearchText(const QString& text)
{
    if (text == searchText_)
        return;
    searchText_ = text;
    emit searchTextChanged();
    reloadLocalData();
}

// Every path ends in setList and updateCount, so the count text follows even when the list is
// cleared.
void EntityListModel::reloadLocalData()
{
    const Kind* k = currentKind();
    if (!k || !f().isConfigured()) {
        setList(nullptr);
        updateCount();
        return;
    }
    int sort = sortType();
    Mediator& mediator = k->mediator();
    // The formatter captures the sort type by value, so a sort change takes effect only when this
    // method runs again, as setSortIndex does.
    setRowFormatter([row = k->row, sort](const RecordPtr& r) { return row(r, sort); });
    if (kind_ == QLatin1String("tasks") && sort == 1) {
        // Due-date sections are days; the "No date" section keeps its name.
        setSectionTitle([](const std::string& name) {
            auto day = parseUtcDayString(name);
            return day ? QString::fromStdString(ModelFormatters::dateForDisplay(*day)) : QString::fromStdString(name);
        });
    } else {
        // An empty function makes the base class show the raw section name.
        setSectionTitle({});
    }
    std::unique_ptr<LiveList> list;
    if (searchText_.isEmpty()) {
        // Kinds without segments take the mediator's default controller; the others take the
        // controller of the chosen sort type.
        list = k->segments.empty() ? mediator.setupFetchController(this) : mediator.fetchControllerForSort(sort, this);
    } else {
        // The sort type's query narrowed to the folded name, in name order, as the service searches.
        std::optional<LiveListQuery> base = mediator.getQueryForSortType(sort);
        // Lists without sort types have no base query; deleted records still stay out.
        Predicate basePredicate = base ? Predicate::parse(base->predicate, base->arguments) : Predicate::parse("entityDeleted = 0");
        // The typed text goes through the mediator's search-term conversion, so it is compared in
        // the same form as the stored normalized names.
        Predicate search = Predicate::parse("normalizedName LIKE %@", {Mediator::stringToSearchTerm(searchText_.toStdString())});
        // Sorted by normalized name, then name, then the key field, so records with equal names
        // keep a fixed order.
        FetchRequest request(mediator.modelObjectName(), Predicate::conjunction(basePredicate, search),
                             {{"normalizedName"}, {"name"}, {mediator.keyFieldName()}});
        request.batchSize = 20;
        if (base)
            request.prefetch = base->prefetch;
        list = std::make_unique<LiveList>(mediator.managedObjectContext(), request);
        // Fetched here because setList expects a list that is already fetched.
        list->performFetch();
    }
    setList(std::move(list));
    updateCount();
}

QString EntityListModel::uriAt(int row) const
{
    RecordPtr r = recordAt(row);
    return r ? QString::fromStdString(r->uri()) : QString();
}

QString EntityListModel::countLine(int rows)
{
    if (rows == 0)
        return QStringLiteral("No entries");
    if (rows == 1)
        return QStringLiteral("1 entry");
    return QStringLiteral("%1 entries").arg(rows);
}

// Emits only when the text differs, so reports that leave the number of rows unchanged stay
// silent.
void EntityListModel::updateCount()
{
    QString text = countLine(count());
    if (text != countText_) {
        countText_ = text;
        emit countTextChanged();
    }
}

} // namespace zorv
