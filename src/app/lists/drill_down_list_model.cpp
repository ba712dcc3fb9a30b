/*
 * Lists the records of one kind (courses, tasks, time entries, expenses or events) that belong to
 * an owner record named by URI. Changing kind, owner or search text calls reload(), which resolves
 * the owner, picks a query from the owner's entity and the kind, installs row and section
 * formatters and hands a LiveList to the base class. A store change or a DataHasBeenUpdated from
 * the current kind's mediator refreshes the rows, and the count text follows contentChanged.
 */
#include "drill_down_list_model.h"

#include "format/datetime.h"
#include "format/model_formatters.h"
#include "lists/entity_list_model.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "store/context.h"
#include "store/predicate.h"

namespace zorv {

namespace {

// Dated kinds sort by date, are sectioned by day and search task name and description.
bool isDated(const QString& kind) { return kind == "timeEntries" || kind == "expenses" || kind == "events"; }

} // namespace

DrillDownListModel::DrillDownListModel(QObject* parent) : LiveListModel(parent)
{
    connect(this, &LiveListModel::contentChanged, this, &DrillDownListModel::updateCount);
    followStore([this] { reload(); });
    auto& center = NotificationCenter::defaultCenter();
    dataObserver_ = ObserverHandle(center, center.addObserver(notifications::DataHasBeenUpdated, nullptr, [this](const Notification& n) {
        // Only notifications sent by the current kind's mediator refresh this list.
        if (MediatorFactory::instance().isConfigured() && n.sender == mediator()) {
            refreshRows();
            updateCount();
        }
    }));
}

Mediator* DrillDownListModel::mediator() const
{
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured())
        return nullptr;
    // Unknown kinds and an unconfigured factory give null, which reload() turns into an empty
    // list.
    if (kind_ == "courses")
        return &f.projectMediator();
    if (kind_ == "tasks")
        return &f.taskMediator();
    if (kind_ == "timeEntries")
        return &f.timeEntryMediator();
    if (kind_ == "expenses")
        return &f.expenseMediator();
    if (kind_ == "events")
        return &f.logEventMediator();
    return nullptr;
}

QString DrillDownListModel::title() const
{
    if (kind_ == "courses")
        return QStringLiteral("Courses");
    if (kind_ == "tasks")
        return QStringLiteral("Tasks");
    if (kind_ == "timeEntries")
        return QStringLiteral("Time");
    if (kind_ == "expenses")
        return QStringLiteral("Expenses");
    if (kind_ == "events")
        return QStringLiteral("Event");
    return {};
}

void DrillDownListModel::setKind(const QString& kind)
{
    if (kind == kind_)
        return;
    kind_ = kind;
    emit kindChanged();
    reload();
}

QString DrillDownListModel::queryFor(const std::string& ownerEntity, const QString& kind)
{
    // Combinations without a relation give an empty query, e.g. a Project owner with "courses" or
    // a Task owner with "tasks".
    const bool entries = kind == "timeEntries" || kind == "expenses";
    if (ownerEntity == "Tag" && (entries || kind == "courses" || kind == "tasks" || kind == "events"))
        return QStringLiteral("entityDeleted = 0 and ANY relatedTags = %@");
    if (ownerEntity == "Project" && (entries || kind == "tasks"))
        return QStringLiteral("entityDeleted = 0 and relatedProject=%@");
    if (ownerEntity == "Task" && entries)
        return QStringLiteral("entityDeleted = 0 and relatedTask==%@");
    return {};
}

void DrillDownListModel::setOwnerUri(const QString& uri)
{
    if (uri == ownerUri_)
        return;
    ownerUri_ = uri;
    emit ownerUriChanged();
    reload();
}

void DrillDownListModel::setAllowAdd(bool on)
{
    if (on == allowAdd_)
        return;
    allowAdd_ = on;
    emit allowAddChanged();
}

void DrillDownListModel::setSearchText(const QString& text)
{
    if (text == searchText_)
        return;
    searchText_ = text;
    emit searchTextChanged();
    reload();
}

void DrillDownListModel::reload()
{
    Mediator* m = mediator();
    // An owner URI missing from the mediator's context gives no owner.
    RecordPtr owner = m && !ownerUri_.isEmpty() ? m->managedObjectContext().existingObjectWithURI(ownerUri_.toStdString()) : nullptr;
    // queryChanged is emitted only when the text actually differs.
    if (const QString query = owner ? queryFor(owner->entityName(), kind_) : QString(); query != query_) {
        query_ = query;
        emit queryChanged();
    }
    // Without a mediator, owner or query the list is cleared and the count reset.
    if (!m || !owner || query_.isEmpty()) {
        setList(nullptr);
        updateCount();
        return;
    }
    const std::string ownerEntity = owner->entityName();
    const bool dated = isDated(kind_);
    // The main text names what the owner does not already say.
    setRowFormatter([kind = kind_, ownerEntity, dated](const RecordPtr& r) {
        if (!dated) {
            RowTexts row;
            row.title = qstr(r->string("name"));
            if (kind == "courses") {
                // Complete courses are marked "Archived"; under a course, tasks show their
                // metadata; otherwise the detail is the linked course's name.
                if (r->boolValue("complete"))
                    row.detail = QStringLiteral("Archived");
            } else if (ownerEntity == "Project") {
                row.detail = qstr(derived::metadataForDisplay(r));
            } else if (RecordPtr course = r->link("relatedProject")) {
                row.detail = qstr(course->string("name"));
            }
            return row;
        }
        RowTexts row = entryRow(r);
        if (ownerEntity == "Project") {
            RecordPtr task = r->link("relatedTask");
            // Under a course an entry's title is its task name; under a task it is blank.
            row.title = task ? qstr(task->string("name")) : QString();
        } else if (ownerEntity == "Task") {
            row.title.clear();
        }
        return row;
    });
    setSectionTitle([](const std::string& name) {
        // Section names that parse as a UTC day are shown as dates; others pass through as they
        // are.
        auto day = parseUtcDayString(name);
        return day ? qstr(ModelFormatters::dateForDetailledDisplay(*day)) : qstr(name);
    });

    std::string text = query_.toStdString();
    // The owner fills the query's first %@; search terms follow in order, twice for dated kinds
    // since both alternatives need one.
    std::vector<PredicateArg> args{owner};
    if (!searchText_.isEmpty()) {
        std::string term = Mediator::stringToSearchTerm(searchText_.toStdString());
        if (dated) {
            text = "(" + text + ") AND (relatedTask.normalizedName LIKE %@ OR normalizedDesc LIKE %@)";
            args.push_back(term);
            args.push_back(term);
        } else {
            text = "(" + text + ") AND (normalizedName LIKE %@)";
            args.push_back(term);
        }
    }
    std::unique_ptr<LiveList> list;
    try {
        FetchRequest request(m->modelObjectName(), Predicate::parse(text, args),
                             {{dated ? "dateUTC" : "name"}, {m->keyFieldName()}});
        request.batchSize = dated ? 40 : 20;
        // Dated lists are grouped into sections by dateComponent; others have no sections.
        list = std::make_unique<LiveList>(m->managedObjectContext(), request, dated ? "dateComponent" : "");
        list->performFetch();
    } catch (const std::exception&) {
        // A query the store refuses leaves the list empty.
        list.reset();
    }
    setList(std::move(list));
    updateCount();
}

QString DrillDownListModel::uriAt(int row) const
{
    RecordPtr r = recordAt(row);
    // A row with no record gives an empty URI.
    return r ? qstr(r->uri()) : QString();
}

void DrillDownListModel::updateCount()
{
    QString text = EntityListModel::countLine(count());
    // The signal fires only when the formatted line changes.
    if (text != countText_) {
        countText_ = text;
        emit countTextChanged();
    }
}

} // namespace zorv
