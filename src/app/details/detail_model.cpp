/*
 * Drives the detail screen of a course, task or tag: it resolves the URI to a record, builds that
 * record's rows and totals, and runs the edit session behind Add, Edit, Save, Delete and Archive.
 * Each change follows one path: reload() reads the record (view mode only), buildRows() and the
 * totals read entity(), which is the draft while editing or adding and the stored record
 * otherwise, and `changed` pushes the rows to the row model with texts still being typed laid over
 * them. Edits go into draft_ through setText, setPercentage, setDueDay, chooseCourse or a picker,
 * and each one ends in a reload. Service reports trigger one queued reload per burst.
 */
#include "detail_model.h"
#include "detail_totals.h"

#include "format/model_formatters.h"
#include "format/number_entry.h"
#include "models/edit_checks.h"
#include "models/row_texts.h"
#include "services/derived_lookups.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "services/validators.h"
#include "store/context.h"
#include "store/predicate.h"

namespace zorv {

namespace {

// The "all" totals query of a tag: every entry not deleted that carries the tag, with %@ taking
// the tag record.
const char* const TaggedQuery = "entityDeleted = 0 and ANY relatedTags = %@";

// Every row carries the same keys, so the screen never meets a missing key; field() and drillRow()
// overwrite only their own keys.
QVariantMap row(int code, const QString& label, const QString& value, int section)
{
    return {{"code", code}, {"label", label}, {"value", value}, {"section", section}, {"tags", QStringList()},
            {"drillKind", QString()}, {"allowAdd", false}, {"openUri", QString()},
            {"editor", "none"}, {"editText", QString()}, {"placeholder", QString()}, {"error", QString()}};
}

// An editor on a row: inline fields ("text", "multiline", "time"), data-entry screens ("date" with
// the day as "yyyy-MM-dd", "percentage", and the pickers "tags" and "course").
QVariantMap field(QVariantMap r, const QString& editor, const QString& editText, const QString& placeholder = {})
{
    r["editor"] = editor;
    r["editText"] = editText;
    // Without a placeholder the label is used, so the "Code" row shows "Code" in its empty field.
    r["placeholder"] = placeholder.isEmpty() ? r["label"].toString() : placeholder;
    return r;
}

// A row that opens the list of the records of this kind belonging to the screen's record.
QVariantMap drillRow(QVariantMap r, const QString& kind, bool allowAdd)
{
    r["drillKind"] = kind;
    r["allowAdd"] = allowAdd;
    return r;
}

// The record's tag names, kept in the order derived::tagNames gives them.
QStringList tagList(const RecordPtr& r)
{
    QStringList out;
    for (const auto& name : derived::tagNames(r))
        out << qstr(name);
    return out;
}

// The owner is the query's single argument and fills its %@; all matching records are returned.
std::vector<RecordPtr> fetch(Mediator& m, const std::string& query, const RecordPtr& owner)
{
    return m.performFetchWithPredicate(Predicate::parse(query, {owner})).all();
}

// Expense totals count for the billable split only from one whole unit on.
bool wholePositive(const Decimal& d) { return !d.isNaN() && static_cast<long long>(d.toDouble()) > 0; }

} // namespace

DetailModel::~DetailModel() = default;

// Every `changed` hands the model the rebuilt rows with the typed texts applied, so a reload while
// a field is being typed does not erase what is in it.
DetailModel::DetailModel(QObject* parent) : QObject(parent), rowModel_(new RowListModel(this))
{
    connect(this, &DetailModel::changed, this, [this] { rowModel_->setRows(typed_.applied(rows_)); });
    auto& center = NotificationCenter::defaultCenter();
    dataObserver_ = ObserverHandle(center, center.addObserver(notifications::DataHasBeenUpdated, nullptr, [this](const Notification& n) {
        auto& f = MediatorFactory::instance();
        // With no record_ (add mode, or nothing shown) there is nothing stored to reread, so
        // reports are ignored.
        if (!record_ || !f.isConfigured())
            return;
        // Besides the record's own service and the cost rates, the entries behind the totals:
        // an entry added from this screen's lists must show in its totals at once.
        Mediator* own = f.getMediatorForEntityNamed(record_->entityName());
        // A tag's counts span five services, so for a tag any report that names a sender causes a
        // reload.
        if (n.sender == own || n.sender == &f.personCostsMediator() || n.sender == &f.timeEntryMediator() ||
            n.sender == &f.expenseMediator() || (kind() == "tag" && n.sender != nullptr))
            scheduleReload();
    }));
}

// After every observer of the report has run (the cost-rate cache drops itself on the same
// report), and once for a burst of reports.
void DetailModel::scheduleReload()
{
    // The flag stays set until the queued call runs, so three reports in one pass give a single
    // reload.
    if (reloadPending_)
        return;
    reloadPending_ = true;
    QMetaObject::invokeMethod(this, [this] {
        // The flag is cleared before reload(), so a report raised during the reload queues a
        // further one.
        reloadPending_ = false;
        reload();
    }, Qt::QueuedConnection);
}

void DetailModel::setUri(const QString& uri)
{
    // Setting the same URI again does nothing; call reload() to force a reread.
    if (uri == uri_)
        return;
    uri_ = uri;
    emit uriChanged();
    reload();
}

// The kind is read from entity(), so in add mode it comes from the draft. Any entity other than
// Project, Task or Tag gives an empty kind, and reload() drops such a record.
QString DetailModel::kind() const
{
    RecordPtr r = entity();
    if (!r)
        return {};
    const std::string& e = r->entityName();
    if (e == "Project")
        return QStringLiteral("course");
    if (e == "Task")
        return QStringLiteral("task");
    return e == "Tag" ? QStringLiteral("tag") : QString();
}

QString DetailModel::title() const
{
    // In add mode any kind other than a course is titled as a task; otherwise the title is the
    // stored name, so a renamed draft shows in the title only once it is saved.
    if (mode_ == "add")
        return kind() == "course" ? QStringLiteral("Add Course") : QStringLiteral("Add Task");
    return record_ ? qstr(record_->string("name")) : QString();
}

bool DetailModel::canReport() const
{
    // Reporting is offered only in view mode.
    if (!record_ || mode_ != "view")
        return false;
    if (kind() == "course")
        return !record_->boolValue("complete");
    return kind() == "task" && !derived::isComplete(record_);
}

QString DetailModel::courseUri() const
{
    if (!record_)
        return {};
    if (kind() == "course")
        return qstr(record_->uri());
    // A tag has no course, so it gives an empty URI, and so does a task with no linked course.
    RecordPtr c = kind() == "task" ? record_->link("relatedProject") : nullptr;
    return c ? qstr(c->uri()) : QString();
}

QString DetailModel::taskUri() const { return record_ && kind() == "task" ? qstr(record_->uri()) : QString(); }

void DetailModel::reload()
{
    // While adding or editing only the copy's rows are redrawn; the totals wait for view mode.
    if (mode_ == "view") {
        auto& f = MediatorFactory::instance();
        // Only view mode rereads the record, through the project service's context. In edit and
        // add mode record_ stays as it is, and the rows come from the draft.
        record_ = f.isConfigured() && !uri_.isEmpty()
                      ? f.projectMediator().managedObjectContext().existingObjectWithURI(uri_.toStdString())
                      : nullptr;
        // A record whose kind is not recognised, or that is marked deleted, is dropped, so the
        // screen shows nothing.
        if (record_ && (kind().isEmpty() || record_->boolValue("entityDeleted")))
            record_.reset();
    }
    rows_.clear();
    totals_.clear();
    if (entity()) {
        buildRows();
        if (mode_ == "view")
            totals_ = totalsRows(calculateTotals(record_, queriesFor(record_->entityName())), derived::isCostDataConfigured());
    }
    // Emitted even with no entity, so the screen empties itself.
    emit changed();
}

// Row codes per kind, which setText relies on. Course: 0 name, 1 code, 3 tags, 5 notes, 6 tasks.
// Task: 0 course, 1 name, 2 code, 3 due date, 4 effort, 5 percentage, 6 notes, 7 tags. Tag: counts
// with codes 0 to 4.
void DetailModel::buildRows()
{
    RecordPtr r = entity();
    auto text = [&](const char* field) { return qstr(r->string(field)); };
    const QString k = kind();
    const bool editing = mode_ != "view";
    // An archived course's fields are not edited field by field.
    const bool inline_ = editing && !archived();
    // While editing, optional rows appear even when empty so they can be filled in; in view mode
    // empty ones are hidden.
    auto shown = [&](const QString& value) { return editing || !value.isEmpty(); };
    auto plain = [&](int code, const char* label, const char* fieldName, int section, const QString& placeholder = {}) {
        QVariantMap x = row(code, label, text(fieldName), section);
        return inline_ ? field(x, "text", text(fieldName), placeholder) : x;
    };
    auto notes = [&](int code, int section) {
        QVariantMap x = row(code, "Notes", text("notes"), section);
        return inline_ ? field(x, "multiline", text("notes")) : x;
    };
    auto tags = [&](int code, int section) {
        QStringList names = tagList(r);
        QVariantMap t = row(code, "Tags", names.join(", "), section);
        t["tags"] = names;
        return inline_ ? field(t, "tags", names.join(", ")) : t;
    };
    if (k == "course") {
        rows_ << plain(0, "Course", "name", 1, "Name");
        if (shown(text("code")))
            rows_ << plain(1, "Code", "code", 1);
        if (shown(text("notes")))
            rows_ << notes(5, 2);
        if (editing || !tagList(r).isEmpty())
            rows_ << tags(3, 2);
        if (!editing) {
            // The Tasks row carries no value and exists only in view mode.
            QVariantMap tasks = row(6, "Tasks", {}, 3);
            // An archived course's rows lead nowhere.
            if (!r->boolValue("complete"))
                tasks = drillRow(tasks, "tasks", true);
            rows_ << tasks;
        }
    } else if (k == "task") {
        RecordPtr course = r->link("relatedProject");
        QVariantMap c = row(0, "Course", course ? qstr(course->string("name")) : QString(), 1);
        // The course row links to its course only in view mode; while editing it does not navigate
        // away.
        if (!editing && course)
            c["openUri"] = qstr(course->uri());
        // A task needs its course: the row asks for one, it offers no "None".
        if (mode_ == "add" && !courseFixed_)
            c = field(c, "course", c["value"].toString(), QStringLiteral("Choose a course"));
        rows_ << c;
        rows_ << plain(1, "Task", "name", 1, "Name");
        if (shown(text("code")))
            rows_ << plain(2, "Code", "code", 1);
        if (editing || r->has("dueDateUTC")) {
            QVariantMap d = row(3, "Due date", r->has("dueDateUTC") ? qstr(derived::dueDateForDisplay(r)) : QString(), 2);
            auto due = r->date("dueDateUTC");
            // The display text uses the screens' date format; editText holds the stored day as a
            // "yyyy-MM-dd" UTC day, the format setDueDay reads back.
            rows_ << (inline_ ? field(d, "date", due ? qstr(utcDayString(due->seconds)) : QString()) : d);
        }
        const double effort = r->doubleValue("effort");
        if (editing || effort != 0) {
            QVariantMap e = row(4, "Planned effort", qstr(derived::effortForDisplay(r)), 2);
            // An effort of 0 shows an empty field whose placeholder names the unit.
            rows_ << (inline_ ? field(e, "time", effort != 0 ? qstr(ModelFormatters::hoursForDisplay(effort)) : QString(),
                                      QStringLiteral("Planned effort (%1)").arg(qstr(ModelFormatters::hoursForDisplay(0.0))))
                              : e);
        }
        QVariantMap p = row(5, "% complete", qstr(derived::percentageCompleteForDisplay(r)), 2);
        // The editor gets a rounded whole percentage: 37.6 gives "38".
        rows_ << (inline_ ? field(p, "percentage", QString::number(qRound(r->doubleValue("percentageComplete")))) : p);
        if (shown(text("notes")))
            rows_ << notes(6, 3);
        if (editing || !tagList(r).isEmpty())
            rows_ << tags(7, 3);
    } else if (k == "tag") {
        auto& f = MediatorFactory::instance();
        // Each count is the number of that service's records tagged with this tag. A row leads
        // somewhere only when its count is above 0. Codes do not follow row order: Tasks (code 1)
        // comes before Courses (code 0).
        auto counted = [&](int code, const char* label, TaggedEntityMediator& m, const char* drillKind, int section) {
            const auto n = static_cast<int>(m.countTaggedWith(r));
            QVariantMap c = row(code, label, QString::number(n), section);
            rows_ << (n > 0 ? drillRow(c, drillKind, false) : c);
        };
        counted(1, "Tasks", f.taskMediator(), "tasks", 1);
        counted(0, "Courses", f.projectMediator(), "courses", 1);
        counted(2, "Time", f.timeEntryMediator(), "timeEntries", 2);
        counted(3, "Expenses", f.expenseMediator(), "expenses", 2);
        counted(4, "Events", f.logEventMediator(), "events", 2);
    }
    // A refused text and its message replace the row's editText and error, so the unreadable input
    // stays visible until it is corrected or replaced.
    for (auto& x : rows_) {
        QVariantMap m = x.toMap();
        auto failed = fieldErrors_.find(m.value("code").toInt());
        if (failed == fieldErrors_.end())
            continue;
        m["editText"] = failed->second.first;
        m["error"] = failed->second.second;
        x = m;
    }
}

Mediator* DetailModel::mediator() const
{
    RecordPtr r = entity();
    auto& f = MediatorFactory::instance();
    // Taken from entity(), so in add mode this is the service for the draft's kind.
    return r && f.isConfigured() ? f.getMediatorForEntityNamed(r->entityName()) : nullptr;
}

bool DetailModel::archived() const
{
    RecordPtr r = entity();
    // Only a course can be archived, and it is archived when it is complete.
    return r && r->entityName() == "Project" && r->boolValue("complete");
}

bool DetailModel::editable() const
{
    // This needs record_, so add mode never counts as editable; the validator's reasons are thrown
    // away here.
    Mediator* m = mediator();
    if (!m || !record_)
        return false;
    nlohmann::json errors = nlohmann::json::object();
    return m->validator().allowEditing(record_, errors);
}

void DetailModel::showErrors(const nlohmann::json& errors)
{
    // The validator's errors become one message in errorText, and `refused` tells the screen to
    // show it.
    errorText_ = validatorMessage(errors);
    emit changed();
    emit refused();
}

bool DetailModel::startAdd(const QString& kind, const QString& courseUri)
{
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured() || (kind != "course" && kind != "task"))
        return false;
    // `kind` has already been limited to course or task, so this cast is always valid.
    Mediator& m = kind == "course" ? static_cast<Mediator&>(f.projectMediator()) : f.taskMediator();
    // With record_ and uri_ cleared, entity() is the draft, and service reports are ignored until
    // editing ends.
    record_.reset();
    uri_.clear();
    RecordPtr course;
    session_ = EditSession::add(m);
    draft_ = session_->draft();
    if (kind == "task" && !courseUri.isEmpty())
        course = session_->context().existingObjectWithURI(courseUri.toStdString());
    if (course)
        draft_->setLink("relatedProject", course);
    courseFixed_ = course != nullptr;
    // The snapshot is taken after the given course is linked, so it already holds that course.
    session_->takeSnapshot();
    mode_ = QStringLiteral("add");
    errorText_.clear();
    fieldErrors_.clear();
    reload();
    return true;
}

bool DetailModel::beginEdit()
{
    Mediator* m = mediator();
    if (mode_ != "view" || !m || !record_)
        return false;
    nlohmann::json errors = nlohmann::json::object();
    // A tag has no fields to edit: its edit mode only offers Delete.
    if (record_->entityName() == "Tag") {
        if (!m->validator().allowEditing(record_, errors)) {
            showErrors(errors);
            return false;
        }
    } else {
        session_ = EditSession::edit(*m, record_, errors);
        // A null session means the service refused, and errors was filled with the reasons.
        if (!session_) {
            showErrors(errors);
            return false;
        }
        draft_ = session_->draft();
    }
    errorText_.clear();
    fieldErrors_.clear();
    mode_ = QStringLiteral("edit");
    reload();
    return true;
}

void DetailModel::typing(int code, const QString& text)
{
    // Ignored when there is no draft, as in view mode or a tag's edit mode.
    if (draft_)
        typed_.set(code, text);
}

bool DetailModel::setText(int code, const QString& text)
{
    // The typed overlay for this row is dropped first, so the value applied here, or the refused
    // text in fieldErrors_, is what the row shows next.
    typed_.clear(code);
    if (!draft_ || archived())
        return false;
    const std::string value = text.trimmed().toStdString();
    // Only an all-blank text clears the field; any other text is stored as given, not trimmed.
    auto setString = [&](const char* fieldName) {
        if (value.empty())
            draft_->setValue(fieldName, Value{});
        else
            draft_->setValue(fieldName, text.toStdString());
    };
    const bool course = kind() == "course";
    // Codes mean different fields for a course and a task. A code with no field still clears that
    // row's error and returns true.
    if ((course && code == 0) || (!course && code == 1)) {
        derived::setNameForUpdate(draft_, text.toStdString());
    } else if ((course && code == 1) || (!course && code == 2)) {
        setString("code");
    } else if ((course && code == 5) || (!course && code == 6)) {
        setString("notes");
    } else if (!course && code == 3) {
        auto day = ModelFormatters::scanDateFromString(value);
        // An empty text clears the due date. A non-empty text that cannot be read is refused, with
        // today's date as the example in the message.
        if (!day && !value.empty())
            return refuseField(code, text, QStringLiteral("Enter a date such as %1.").arg(qstr(ModelFormatters::shortDateForDisplay(ModelFormatters::utcToday()))));
        draft_->setValue("dueDateUTC", day ? Value{Date{*day}} : Value{});
    } else if (!course && code == 4) {
        const NumberEntry::Result effort = NumberEntry::read(value, NumberEntry::Kind::Hours);
        if (effort.isRefused())
            return refuseField(code, text, qstr(effort.message));
        // A read value is stored; neither read nor refused, as for an empty text, stores 0.
        draft_->setValue("effort", effort.isRead() ? effort.value.toDouble() : 0.0);
    }
    fieldErrors_.erase(code);
    errorText_.clear();
    reload();
    return true;
}

bool DetailModel::refuseField(int code, const QString& text, const QString& message)
{
    // Only the row's text and message are kept; the draft keeps its earlier value, so save() finds
    // the row unread.
    fieldErrors_[code] = {text, message};
    reload();
    return false;
}

void DetailModel::setPercentage(int percent)
{
    if (!draft_ || kind() != "task")
        return;
    // The value is kept within 0 to 100: 120 gives 100 and -5 gives 0.
    draft_->setValue("percentageComplete", static_cast<double>(std::clamp(percent, 0, 100)));
    reload();
}

void DetailModel::setDueDay(const QString& dayKey)
{
    if (!draft_ || kind() != "task")
        return;
    auto day = parseUtcDayString(dayKey.toStdString());
    // A key that does not parse, including an empty one, clears the due date.
    draft_->setValue("dueDateUTC", day ? Value{Date{*day}} : Value{});
    // A picked day replaces any refused typed date, so that row's error is dropped.
    fieldErrors_.erase(3);
    reload();
}

bool DetailModel::openPicker(PickerModel* picker, int kind, bool immediate)
{
    if (!picker || !session_ || archived())
        return false;
    // Any earlier connection from this picker is removed, so reopening it does not reload once per
    // opening.
    disconnect(picker, &PickerModel::changed, this, nullptr);
    picker->open(*session_, static_cast<PickerModel::Kind>(kind), immediate);
    // A picker applies its choice on closing (at once on a wide window) and then reports a change.
    connect(picker, &PickerModel::changed, this, [this] {
        if (draft_)
            reload();
    });
    return true;
}

bool DetailModel::openTagPicker(PickerModel* picker, bool immediate)
{
    // Tags can be picked only for a draft whose entity has a relatedTags link.
    return draft_ && draft_->entity().link("relatedTags") && openPicker(picker, PickerModel::Tags, immediate);
}

bool DetailModel::openCoursePicker(PickerModel* picker, bool immediate)
{
    // The same conditions chooseCourse checks: adding a task whose course was not given.
    return mode_ == "add" && kind() == "task" && !courseFixed_ && openPicker(picker, PickerModel::Course, immediate);
}

bool DetailModel::hasChanges() const
{
    if (mode_ == "view" || !session_)
        return false;
    // Any typed text counts as a change, even before it is applied.
    return !typed_.empty() || session_->hasChanges();
}

QVariantList DetailModel::courseChoices() const
{
    QVariantList out;
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured())
        return out;
    // Only courses neither deleted nor complete (archived) are offered.
    auto courses = f.projectMediator().performFetchByName(Predicate::parse("entityDeleted = 0 AND complete = 0")).all();
    for (const auto& c : courses)
        out << QVariantMap{{"uri", qstr(c->uri())}, {"name", qstr(c->string("name"))}};
    return out;
}

void DetailModel::chooseCourse(const QString& uri)
{
    if (!draft_ || kind() != "task" || mode_ != "add" || courseFixed_)
        return;
    // An empty URI removes the course link.
    draft_->setLink("relatedProject", uri.isEmpty() ? nullptr : session_->context().existingObjectWithURI(uri.toStdString()));
    reload();
}

bool DetailModel::save()
{
    // A field still being typed in gives its value first.
    typed_.commit([this](int code, const QString& text) { setText(code, text); });
    if (!mediator() || mode_ == "view")
        return false;
    // Only a tag's edit mode has no session; there is nothing to store, so Save just leaves
    // editing.
    if (!session_) { // a tag's edit mode
        cancel();
        return true;
    }
    // A typed value that could not be read is never saved as the value held before it.
    const QString unread = unreadFieldsMessage(rows_);
    if (!unread.isEmpty()) {
        errorText_ = unread;
        emit changed();
        emit refused();
        return false;
    }
    const EditResult result = session_->save("The record could not be saved.");
    if (!result.ok()) {
        showErrors(result.errors);
        return false;
    }
    // Read before leaveEditing() resets draft_.
    const std::string savedUri = draft_->uri();
    // A record created on a narrow window closes the screen at once; no URI is set for it.
    if (mode_ == "add" && !keepOpenAfterCreation_) {
        leaveEditing();
        emit finished();
        return true;
    }
    // Only an outcome of Saved moves the screen to the record's URI, so the view mode reload shows
    // the stored record.
    if (result.outcome == EditResult::Outcome::Saved) {
        uri_ = qstr(savedUri);
        emit uriChanged();
    }
    leaveEditing();
    return true;
}

void DetailModel::leaveEditing()
{
    typed_.clear();
    fieldErrors_.clear();
    draft_.reset();
    session_.reset();
    courseFixed_ = false;
    mode_ = QStringLiteral("view");
    errorText_.clear();
    // The mode is view by now, so this reload rereads record_ from uri_.
    reload();
}

void DetailModel::cancel()
{
    const bool adding = mode_ == "add";
    leaveEditing();
    // When adding there is no stored record to go back to, so the screen closes.
    if (adding)
        emit finished();
}

QString DetailModel::deleteRefusal()
{
    Mediator* m = mediator();
    if (!m || !record_)
        return QStringLiteral("Nothing to delete.");
    const QString refusal = deleteRefusalOf(*m, record_);
    // A refusal is also shown on the screen, so deleteRecord's call reports it as well.
    if (!refusal.isEmpty()) {
        errorText_ = refusal;
        emit changed();
        emit refused();
    }
    return refusal;
}

bool DetailModel::deleteRecord()
{
    Mediator* m = mediator();
    if (!m || !record_ || !deleteRefusal().isEmpty())
        return false;
    return closeAfter(EditSession::remove(*m, record_, "The record could not be deleted."));
}

bool DetailModel::setArchived(bool on)
{
    auto& f = MediatorFactory::instance();
    if (!record_ || kind() != "course" || !f.isConfigured())
        return false;
    nlohmann::json errors = nlohmann::json::object();
    // The validator is asked first; a refusal is shown and nothing changes.
    if (!f.projectMediator().validator().allowEditing(record_, errors)) {
        showErrors(errors);
        return false;
    }
    nlohmann::json answer;
    auto processor = [&answer](const nlohmann::json& a) { answer = a; };
    auto worker = f.newManagedObjectContext();
    // The change is made on a copy in a fresh worker context, found by the record's object ID.
    RecordPtr copy = worker->existingObjectWithID(record_->objectID());
    if (on)
        f.projectMediator().archiveProject(copy, processor);
    else
        f.projectMediator().unarchiveProject(copy, processor);
    // The answer the processor received during the call is read as soon as the call returns.
    return closeAfter(EditResult::fromAnswer(answer, "The course could not be changed."));
}

// A delete or an archive: the screen closes when it was done, else shows why.
bool DetailModel::closeAfter(const EditResult& result)
{
    // On success there is no reload; `finished` closes the screen.
    if (!result.ok()) {
        showErrors(result.errors);
        return false;
    }
    fieldErrors_.clear();
    draft_.reset();
    session_.reset();
    mode_ = QStringLiteral("view");
    emit finished();
    return true;
}

TotalsQueries DetailModel::queriesFor(const std::string& entityName)
{
    // Only a course has a fourth query, matching its tasks for the planned effort total; a task or
    // a tag leaves it empty, so calculateTotals skips it. Any entity other than Project or Task
    // gets the tag queries.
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
    // The same queries serve time entries and expenses.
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
    // Effort is summed only when the query exists.
    if (!q.plannedEffort.empty())
        t.plannedEffort = static_cast<float>(derived::totalEffortValue(fetch(f.taskMediator(), q.plannedEffort, owner)));
    return t;
}

// Actual time and Expenses always appear. A split appears only when both of its parts are present:
// 5 billable hours and 0 non-billable hours show only Actual time 5. The expense split needs at
// least one whole unit on each side, so 0.99 does not count. Total cost needs cost data.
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
