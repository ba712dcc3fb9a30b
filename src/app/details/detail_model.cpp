#include "detail_model.h"
#include "detail_totals.h"

#include "format/model_formatters.h"
#include "models/row_texts.h"
#include "services/derived_lookups.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "store/context.h"
#include "store/predicate.h"

namespace zorv {

namespace {

const char* const TaggedQuery = "entityDeleted = 0 and ANY relatedTags = %@";

QVariantMap row(int code, const QString& label, const QString& value, int section)
{
    return {{"code", code}, {"label", label}, {"value", value}, {"section", section}, {"tags", QStringList()},
            {"drillKind", QString()}, {"drillQuery", QString()}, {"allowAdd", false}, {"openUri", QString()}};
}

QVariantMap drillRow(QVariantMap r, const QString& kind, const QString& query, bool allowAdd)
{
    r["drillKind"] = kind;
    r["drillQuery"] = query;
    r["allowAdd"] = allowAdd;
    return r;
}

QStringList tagList(const RecordPtr& r)
{
    QStringList out;
    for (const auto& name : derived::tagNames(r))
        out << qstr(name);
    return out;
}

std::vector<RecordPtr> fetch(Mediator& m, const std::string& query, const RecordPtr& owner)
{
    return m.performFetchWithPredicate(Predicate::parse(query, {owner})).all();
}

// Expense totals count for the billable split only from one whole unit on.
bool wholePositive(const Decimal& d) { return !d.isNaN() && static_cast<long long>(d.toDouble()) > 0; }

} // namespace

DetailModel::DetailModel(QObject* parent) : QObject(parent)
{
    auto& center = NotificationCenter::defaultCenter();
    dataObserver_ = ObserverHandle(center, center.addObserver(notifications::DataHasBeenUpdated, nullptr, [this](const Notification& n) {
        auto& f = MediatorFactory::instance();
        if (!record_ || !f.isConfigured())
            return;
        // Besides the record's own service and the cost rates, the entries behind the totals:
        // an entry added from this screen's lists must show in its totals at once.
        Mediator* own = f.getMediatorForEntityNamed(record_->entityName());
        if (n.sender == own || n.sender == &f.personCostsMediator() || n.sender == &f.timeEntryMediator() ||
            n.sender == &f.expenseMediator() || (kind() == "tag" && n.sender != nullptr))
            scheduleReload();
    }));
}

// After every observer of the report has run (the cost-rate cache drops itself on the same
// report), and once for a burst of reports.
void DetailModel::scheduleReload()
{
    if (reloadPending_)
        return;
    reloadPending_ = true;
    QMetaObject::invokeMethod(this, [this] {
        reloadPending_ = false;
        reload();
    }, Qt::QueuedConnection);
}

void DetailModel::setUri(const QString& uri)
{
    if (uri == uri_)
        return;
    uri_ = uri;
    emit uriChanged();
    reload();
}

QString DetailModel::kind() const
{
    if (!record_)
        return {};
    const std::string& e = record_->entityName();
    if (e == "Project")
        return QStringLiteral("course");
    if (e == "Task")
        return QStringLiteral("task");
    return e == "Tag" ? QStringLiteral("tag") : QString();
}

QString DetailModel::title() const { return record_ ? qstr(record_->string("name")) : QString(); }

bool DetailModel::canReport() const
{
    if (!record_)
        return false;
    if (kind() == "course")
        return !record_->boolValue("complete");
    return kind() == "task" && !derived::isComplete(record_);
}

QString DetailModel::courseUri() const
{
    if (kind() == "course")
        return qstr(record_->uri());
    RecordPtr c = kind() == "task" ? record_->link("relatedProject") : nullptr;
    return c ? qstr(c->uri()) : QString();
}

QString DetailModel::taskUri() const { return kind() == "task" ? qstr(record_->uri()) : QString(); }

void DetailModel::reload()
{
    auto& f = MediatorFactory::instance();
    record_ = f.isConfigured() && !uri_.isEmpty() ? f.projectMediator().managedObjectContext().existingObjectWithURI(uri_.toStdString())
                                                  : nullptr;
    if (record_ && (kind().isEmpty() || record_->boolValue("entityDeleted")))
        record_.reset();
    rows_.clear();
    totals_.clear();
    if (record_) {
        buildRows();
        totals_ = totalsRows(calculateTotals(record_, queriesFor(record_->entityName())), derived::isCostDataConfigured());
    }
    emit changed();
}

void DetailModel::buildRows()
{
    RecordPtr r = record_;
    auto text = [&](const char* field) { return qstr(r->string(field)); };
    const QString k = kind();
    if (k == "course") {
        rows_ << row(0, "Course", text("name"), 1);
        if (!text("code").isEmpty())
            rows_ << row(1, "Code", text("code"), 1);
        if (!text("notes").isEmpty())
            rows_ << row(5, "Notes", text("notes"), 2);
        QStringList tags = tagList(r);
        if (!tags.isEmpty()) {
            QVariantMap t = row(3, "Tags", tags.join(", "), 2);
            t["tags"] = tags;
            rows_ << t;
        }
        QVariantMap tasks = row(6, "Tasks", {}, 3);
        // An archived course's rows lead nowhere.
        if (!r->boolValue("complete"))
            tasks = drillRow(tasks, "tasks", "entityDeleted = 0 and relatedProject=%@", true);
        rows_ << tasks;
    } else if (k == "task") {
        RecordPtr course = r->link("relatedProject");
        QVariantMap c = row(0, "Course", course ? qstr(course->string("name")) : QString(), 1);
        if (course)
            c["openUri"] = qstr(course->uri());
        rows_ << c;
        rows_ << row(1, "Task", text("name"), 1);
        if (!text("code").isEmpty())
            rows_ << row(2, "Code", text("code"), 1);
        if (r->has("dueDateUTC"))
            rows_ << row(3, "Due date", qstr(derived::dueDateForDisplay(r)), 2);
        if (r->doubleValue("effort") != 0)
            rows_ << row(4, "Planned effort", qstr(derived::effortForDisplay(r)), 2);
        rows_ << row(5, "% complete", qstr(derived::percentageCompleteForDisplay(r)), 2);
        if (!text("notes").isEmpty())
            rows_ << row(6, "Notes", text("notes"), 3);
        QStringList tags = tagList(r);
        if (!tags.isEmpty()) {
            QVariantMap t = row(7, "Tags", tags.join(", "), 3);
            t["tags"] = tags;
            rows_ << t;
        }
    } else if (k == "tag") {
        auto& f = MediatorFactory::instance();
        auto counted = [&](int code, const char* label, TaggedEntityMediator& m, const char* drillKind, int section) {
            const auto n = static_cast<int>(m.countTaggedWith(r));
            QVariantMap c = row(code, label, QString::number(n), section);
            rows_ << (n > 0 ? drillRow(c, drillKind, TaggedQuery, false) : c);
        };
        counted(1, "Tasks", f.taskMediator(), "tasks", 1);
        counted(0, "Courses", f.projectMediator(), "courses", 1);
        counted(2, "Time", f.timeEntryMediator(), "timeEntries", 2);
        counted(3, "Expenses", f.expenseMediator(), "expenses", 2);
        counted(4, "Events", f.logEventMediator(), "events", 2);
    }
}

TotalsQueries DetailModel::queriesFor(const std::string& entityName)
{
    if (entityName == "Project")
        return {"entityDeleted = 0 and relatedProject=%@", "entityDeleted = 0 and nonBillable = 0 and relatedProject=%@",
                "entityDeleted = 0 and nonBillable = 1 and relatedProject=%@", "entityDeleted = 0 and relatedProject=%@"};
    if (entityName == "Task")
        return {"entityDeleted = 0 and relatedTask==%@", "entityDeleted = 0 and nonBillable = 0 and relatedTask==%@",
                "entityDeleted = 0 and nonBillable = 1 and relatedTask==%@", {}};
    return {TaggedQuery, "entityDeleted = 0 and nonBillable = 0 and ANY relatedTags = %@",
            "entityDeleted = 0 and nonBillable = 1 and ANY relatedTags = %@", {}};
}

DetailTotals DetailModel::calculateTotals(const RecordPtr& owner, const TotalsQueries& q)
{
    auto& f = MediatorFactory::instance();
    DetailTotals t;
    auto entries = fetch(f.timeEntryMediator(), q.all, owner);
    t.hours = static_cast<float>(derived::totalHoursValue(entries));
    if (derived::isCostDataConfigured()) {
        for (const auto& e : entries)
            t.cost += derived::amountPerHourValueForDateUTC(e->doubleValue("dateUTC")) * Decimal::fromDouble(e->real("hours").value_or(0));
    }
    t.billableHours = static_cast<float>(derived::totalHoursValue(fetch(f.timeEntryMediator(), q.billable, owner)));
    t.nonBillableHours = static_cast<float>(derived::totalHoursValue(fetch(f.timeEntryMediator(), q.nonBillable, owner)));
    t.expenses = derived::totalAmountValue(fetch(f.expenseMediator(), q.all, owner));
    t.cost += t.expenses;
    t.billableExpenses = derived::totalAmountValue(fetch(f.expenseMediator(), q.billable, owner));
    t.nonBillableExpenses = derived::totalAmountValue(fetch(f.expenseMediator(), q.nonBillable, owner));
    if (!q.plannedEffort.empty())
        t.plannedEffort = static_cast<float>(derived::totalEffortValue(fetch(f.taskMediator(), q.plannedEffort, owner)));
    return t;
}

QVariantList DetailModel::totalsRows(const DetailTotals& t, bool costDataConfigured)
{
    auto hours = [](float h) { return qstr(ModelFormatters::hoursForDisplay(static_cast<double>(h))); };
    auto money = [](const Decimal& d) { return qstr(ModelFormatters::amountForDisplay(d)); };
    QVariantList out;
    if (t.plannedEffort > 0)
        out << row(PlannedEffort, "Planned effort", hours(t.plannedEffort), 0);
    if (t.billableHours > 0 && t.nonBillableHours > 0) {
        out << row(BillableTime, "Billable time", hours(t.billableHours), 0);
        out << row(NonBillableTime, "Non billable time", hours(t.nonBillableHours), 0);
    }
    out << row(ActualTime, "Actual time", hours(t.hours), 0);
    if (wholePositive(t.billableExpenses) && wholePositive(t.nonBillableExpenses)) {
        out << row(BillableExpenses, "Billable expenses", money(t.billableExpenses), 0);
        out << row(NonBillableExpenses, "Non billable expenses", money(t.nonBillableExpenses), 0);
    }
    out << row(Expenses, "Expenses", money(t.expenses), 0);
    if (costDataConfigured)
        out << row(TotalCost, "Total cost", money(t.cost), 0);
    return out;
}

} // namespace zorv
