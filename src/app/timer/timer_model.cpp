/*
 * Presents a RunningClock to the timer screen. It mirrors the clock's state, course, task and
 * description, turns the course and task URIs into names, and allows row edits only while no entry
 * is running or created. Clock signals drive refresh, which recomputes names and the start text
 * and then emits changed. Courses or tasks newly named in a picker live only in an EditSession
 * draft. When startStop starts the clock, it first asks the validators through startRefusal or
 * stopRefusal. Then storePending creates those picker records through their services, and only
 * after that does the clock start. Reset, and a clock stopped elsewhere, both discard the draft.
 */
#include "timer_model.h"

#include "editors/picker_model.h"
#include "format/model_formatters.h"
#include "models/edit_checks.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "services/validators.h"
#include "shell/app_controller.h"
#include "shell/running_clock.h"
#include "store/context.h"
#include "store/predicate.h"

namespace zorv {

namespace {

// An absent optional gives a null QString, so a missing name shows as empty text.
QString qstr(const std::optional<std::string>& s) { return s ? QString::fromStdString(*s) : QString(); }

// Returns null for an empty URI and for a record that is not valid, so callers treat a cleared or
// stale URI the same as "no record".
RecordPtr resolve(const QString& uri, ObjectContext& context)
{
    if (uri.isEmpty())
        return nullptr;
    RecordPtr r = Mediator::getCoreDataEntityWithCoreDataId(uri.toStdString(), context);
    return r && r->isValid() ? r : nullptr;
}

// Null while no controller exists; the model then has no clock and every getter returns its empty
// default.
RunningClock* controllerClock()
{
    auto* controller = AppController::instance();
    return controller ? controller->runningClock() : nullptr;
}

} // namespace

TimerModel::TimerModel(QObject* parent) : TimerModel(controllerClock(), parent) {}

TimerModel::~TimerModel() = default;

// A null clock leaves the model inert: no connections are made, and the getters fall back to
// false, empty text or "0:00".
TimerModel::TimerModel(RunningClock* clock, QObject* parent) : QObject(parent), clock_(clock)
{
    if (!clock_)
        return;
    connect(clock_, &RunningClock::runningChanged, this, &TimerModel::refresh);
    connect(clock_, &RunningClock::draftChanged, this, &TimerModel::refresh);
    connect(clock_, &RunningClock::entryUriChanged, this, [this] {
        // The clock stopped elsewhere (its entry deleted, another device): a new entry follows.
        if (!clock_->isRunning() && clock_->entryUri().isEmpty())
            clockStopped();
        // Runs after clockStopped, so the screen shows the state after the reset.
        refresh();
    });
    // Elapsed ticks are forwarded on their own signal, so each tick does not re-read names from
    // the store.
    connect(clock_, &RunningClock::elapsedTextChanged, this, &TimerModel::elapsedTextChanged);
    // Fills the names and start text before any clock signal arrives.
    refresh();
}

bool TimerModel::running() const { return clock_ && clock_->isRunning(); }

bool TimerModel::created() const { return clock_ && !clock_->entryUri().isEmpty(); }

// This is the New state only. Once an entry exists, even a stopped one, the rows stay fixed until
// reset.
bool TimerModel::editable() const { return clock_ && !running() && !created(); }

QString TimerModel::courseUri() const { return clock_ ? clock_->courseUri() : QString(); }

QString TimerModel::description() const { return clock_ ? clock_->description() : QString(); }

// Ignored while running or after an entry is created, so the description of a timed entry cannot
// drift from it.
void TimerModel::setDescription(const QString& text)
{
    if (editable())
        clock_->setDescription(text);
}

QString TimerModel::elapsedText() const { return clock_ ? clock_->elapsedText() : QStringLiteral("0:00"); }

// For example: not running and no course gives "Select Course"; a course that is only named in the
// picker gives "Start".
QString TimerModel::startStopTitle() const
{
    if (running())
        return QStringLiteral("Stop");
    return hasCourse() ? QStringLiteral("Start") : QStringLiteral("Select Course");
}

// Counts a course that is named in the picker but not yet stored, so Start is offered before that
// course exists.
bool TimerModel::hasCourse() const { return !courseUri().isEmpty() || pendingCourse(); }

bool TimerModel::startStopEnabled() const { return running() || hasCourse(); }

// With nothing created and no course chosen there is nothing to clear, so Reset stays disabled.
bool TimerModel::resetEnabled() const { return clock_ && !running() && (created() || hasCourse()); }

void TimerModel::refresh()
{
    // adopting_ makes refresh return at once while it writes the running entry's values back into
    // the clock below.
    if (!clock_ || adopting_)
        return;
    auto& factory = MediatorFactory::instance();
    // Cleared first, so a URI that no longer resolves shows empty instead of the previous name.
    courseName_.clear();
    taskName_.clear();
    if (factory.isConfigured()) {
        ObjectContext& context = factory.context();
        if (clock_->isRunning()) {
            // The running entry may come from elsewhere (the demo data, another device): the rows
            // show it, and a later Start copies it.
            if (RecordPtr entry = clock_->getRunningTimeEntryInContext(context)) {
                ContextLock lock(context);
                RecordPtr course = entry->link("relatedProject");
                RecordPtr task = entry->link("relatedTask");
                // The flag also makes clockStopped ignore signals raised by these setters.
                adopting_ = true;
                clock_->setCourseUri(course ? QString::fromStdString(course->uri()) : QString());
                clock_->setTaskUri(task ? QString::fromStdString(task->uri()) : QString());
                clock_->setDescription(qstr(derived::descForUpdate(entry)));
                adopting_ = false;
            }
            if (auto start = RunningClock::startTimerDate())
                startText_ = QString::fromStdString(ModelFormatters::dateTimeForDisplay(*start));
        } else if (!created()) {
            startText_.clear();
        }
        // The clock's URIs may have just been rewritten from the running entry, so names are
        // resolved after that.
        ContextLock lock(context);
        if (RecordPtr course = resolve(clock_->courseUri(), context))
            courseName_ = qstr(course->string("name"));
        if (RecordPtr task = resolve(clock_->taskUri(), context))
            taskName_ = qstr(task->string("name"));
    }
    // Picker-named records have no stored URI, so their names come from the draft and override the
    // resolved ones.
    if (RecordPtr course = pendingCourse())
        courseName_ = qstr(course->string("name"));
    if (RecordPtr task = pendingTask())
        taskName_ = qstr(task->string("name"));
    emit changed();
    emit elapsedTextChanged();
}

// Lists only courses that are not deleted and whose complete flag is 0 or unset. The list is empty
// while the store is not configured.
QVariantList TimerModel::courseChoices() const
{
    QVariantList out;
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured())
        return out;
    FetchResult found =
        f.projectMediator().performFetchByName(Predicate::parse("(complete == 0 OR complete == NULL) AND entityDeleted = 0"));
    for (const auto& r : found.all())
        out << QVariantMap{{"uri", QString::fromStdString(r->uri())}, {"name", qstr(r->string("name"))}};
    return out;
}

// The "None" row, with an empty URI, is always first, even when nothing else can be listed.
QVariantList TimerModel::taskChoices() const
{
    QVariantList out{QVariantMap{{"uri", QString()}, {"name", QStringLiteral("None")}}};
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured())
        return out;
    // Resolved from the clock's URI, so a course that exists only in the picker lists no tasks
    // here.
    RecordPtr course = resolve(courseUri(), f.context());
    if (!course)
        return out;
    FetchResult found = f.taskMediator().performFetchByName(Predicate::parse(
        "entityDeleted = 0 AND (percentageComplete < 100 OR percentageComplete = NULL) AND relatedProject=%@", {course}));
    for (const auto& r : found.all())
        out << QVariantMap{{"uri", QString::fromStdString(r->uri())}, {"name", qstr(r->string("name"))}};
    return out;
}

void TimerModel::chooseCourse(const QString& uri)
{
    // Choosing the current course again does nothing, unless a picker-named course is pending;
    // then the pick replaces it with the stored course.
    if (!editable() || uri.isEmpty() || (uri == courseUri() && !pendingCourse()))
        return;
    dropPending();
    clock_->setCourseUri(uri);
    // A task belongs to one course, so the old task is cleared.
    clock_->setTaskUri({});
    refresh();
}

void TimerModel::chooseTask(const QString& uri)
{
    if (!editable())
        return;
    if (pendingTask())
        dropPending();
    // An empty URI is the "None" choice and clears the task.
    clock_->setTaskUri(uri);
    refresh();
}

void TimerModel::preset(const QString& courseUri, const QString& taskUri)
{
    // Unlike the pickers, this is allowed on a stopped, created entry, because the clock is reset
    // first.
    if (!clock_ || running())
        return;
    dropPending();
    clock_->reset();
    clock_->setCourseUri(courseUri);
    clock_->setTaskUri(taskUri);
}

RecordPtr TimerModel::pendingCourse() const
{
    RecordPtr course = session_ ? session_->draft()->link("relatedProject") : nullptr;
    // A linked course counts as pending only while it is inserted, that is, new in the session's
    // context and not stored.
    return course && course->isInserted() ? course : nullptr;
}

RecordPtr TimerModel::pendingTask() const
{
    RecordPtr task = session_ ? session_->draft()->link("relatedTask") : nullptr;
    return task && task->isInserted() ? task : nullptr;
}

void TimerModel::dropPending()
{
    // Destroying the session discards its context, along with any courses or tasks the pickers
    // inserted there.
    session_.reset();
}

// Creates the session on first need. Every call copies the clock's current course and task into
// the draft, unless the pickers have put new records there.
void TimerModel::ensureDraft()
{
    auto& f = MediatorFactory::instance();
    if (!session_)
        session_ = EditSession::add(f.timeEntryMediator());
    // What the clock holds, unless the pickers named something new.
    const RecordPtr& draft = session_->draft();
    if (!pendingCourse())
        draft->setLink("relatedProject", resolve(clock_->courseUri(), session_->context()));
    if (!pendingTask())
        draft->setLink("relatedTask", resolve(clock_->taskUri(), session_->context()));
}

bool TimerModel::openPicker(PickerModel* picker, int kind)
{
    // Returns false for a kind other than Course or Task, outside the New state, or while the
    // store is not configured.
    if (!picker || !editable() || (kind != PickerModel::Course && kind != PickerModel::Task) || !MediatorFactory::instance().isConfigured())
        return false;
    // The task picker needs a course, either stored or only named in the course picker.
    if (kind == PickerModel::Task && !hasCourse())
        return false;
    ensureDraft();
    picker->open(*session_, PickerModel::Kind(kind), false);
    return true;
}

void TimerModel::takePickerChoice()
{
    if (!session_ || !editable())
        return;
    RecordPtr course = session_->draft()->link("relatedProject");
    RecordPtr task = session_->draft()->link("relatedTask");
    // A record the picker created is still inserted, so the clock keeps an empty URI for it. The
    // record stays in the draft, where pendingCourse or pendingTask show it. For example, creating
    // "Chemistry" leaves courseUri empty while hasCourse is true.
    clock_->setCourseUri(course && !course->isInserted() ? qstr(course->uri()) : QString());
    clock_->setTaskUri(task && !task->isInserted() ? qstr(task->uri()) : QString());
    refresh();
}

bool TimerModel::refuse(const QString& message)
{
    // Returns false, so callers can return the refusal directly; refresh emits changed so the
    // screen shows errorText.
    errorText_ = message;
    refresh();
    return false;
}

namespace {

// What the time entry validator says against creating or changing the entry, as an alert shows
// it; empty when it allows it.
QString refusalOf(const RecordPtr& entry, bool creating)
{
    auto& validator = MediatorFactory::instance().timeEntryMediator().validator();
    nlohmann::json errors = nlohmann::json::object();
    // Asks first whether the entry may be created or edited at all, and only then checks its
    // fields.
    if (!(creating ? validator.allowCreating(entry, errors) : validator.allowEditing(entry, errors)))
        return validatorMessage(errors);
    // Field checks run only when the validator is a TimeEntryValidator; any other validator's
    // answer ends at the first check.
    auto* fields = dynamic_cast<TimeEntryValidator*>(&validator);
    if (fields && !fields->validate(entry, true, errors))
        return validatorMessage(errors);
    return {};
}

} // namespace

QString TimerModel::startRefusal()
{
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured())
        return QStringLiteral("The store is not open.");
    ensureDraft();
    // The draft is validated dated today in UTC, the day the new entry will be timed.
    session_->draft()->setValue("dateUTC", zorv::Date{ModelFormatters::utcToday()});
    return refusalOf(session_->draft(), true);
}

QString TimerModel::stopRefusal()
{
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured())
        return QStringLiteral("The store is not open.");
    // A fresh context reads the running entry as it is stored now, not as any picker draft holds
    // it.
    auto context = f.newManagedObjectContext();
    RecordPtr entry = clock_->getRunningTimeEntryInContext(*context);
    if (!entry)
        return {}; // stopped meanwhile: the clock says so itself
    return refusalOf(entry, false);
}

bool TimerModel::storePending()
{
    RecordPtr course = pendingCourse(), task = pendingTask();
    if (!course && !task)
        return true;
    // Made afresh from their names: the pickers' context may hold records they dropped from the
    // entry (a task named before the course changed), which must not be stored with these.
    auto& f = MediatorFactory::instance();
    auto context = f.newManagedObjectContext();
    // Starts as "OK", so the task step still runs when only a task is pending. processor
    // overwrites answer with each service reply, so a failed course creation skips the task step.
    nlohmann::json answer = nlohmann::json{{"status", "OK"}};
    auto processor = [&answer](const nlohmann::json& a) { answer = a; };
    // When only the task is pending, it is linked to the stored course the clock names.
    RecordPtr newCourse = resolve(clock_->courseUri(), *context), newTask;
    // The course before its task, so that signed in the task's Create can name it.
    if (course) {
        newCourse = f.projectMediator().createDraftLocalStoredObjectInContext(*context);
        derived::setNameForUpdate(newCourse, course->string("name").value_or(""));
        f.projectMediator().createEntity(newCourse, processor);
    }
    if (task && answer.value("status", "") == "OK") {
        newTask = f.taskMediator().createDraftLocalStoredObjectInContext(*context);
        derived::setNameForUpdate(newTask, task->string("name").value_or(""));
        newTask->setLink("relatedProject", newCourse);
        f.taskMediator().createEntity(newTask, processor);
    }
    // The draft is dropped whether or not creation succeeded. After a failure, the pickers must
    // name the records again.
    dropPending();
    if (answer.value("status", "") != "OK") {
        errorText_ = QString::fromStdString(answer.value("reason_fmt", std::string("The course or the task could not be created.")));
        return false;
    }
    // The new course replaces the clock's course, and its old task is cleared; a new task, if any,
    // is set next.
    if (course) {
        clock_->setCourseUri(qstr(newCourse->uri()));
        clock_->setTaskUri({});
    }
    if (newTask)
        clock_->setTaskUri(qstr(newTask->uri()));
    return true;
}

bool TimerModel::startStop()
{
    if (!clock_)
        return false;
    // Another program or device may have started or stopped it meanwhile.
    clock_->refresh();
    bool ok;
    if (clock_->isRunning()) {
        // The order is: refusal check, then storing the pending records, then starting. This way a
        // refused start stores no course or task.
        if (QString refusal = stopRefusal(); !refusal.isEmpty())
            return refuse(refusal);
        ok = clock_->stop();
    } else {
        if (QString refusal = startRefusal(); !refusal.isEmpty())
            return refuse(refusal);
        if (!storePending()) {
            // storePending set errorText_ itself; refresh shows it.
            refresh();
            return false;
        }
        ok = clock_->start();
        if (ok)
            dropPending();
    }
    errorText_ = ok ? QString() : clock_->lastError();
    refresh();
    return ok;
}

bool TimerModel::reset()
{
    // Nothing happens unless Reset is enabled, that is, not running and with something to clear.
    if (!resetEnabled())
        return false;
    dropPending();
    const bool ok = clock_->reset();
    errorText_ = ok ? QString() : clock_->lastError();
    refresh();
    return ok;
}

void TimerModel::clockStopped()
{
    // Ignored while refresh adopts the running entry's values, so those writes never trigger a
    // reset.
    if (adopting_)
        return;
    // The entry shown is gone: the screen starts a new one from nothing.
    dropPending();
    clock_->reset();
}

} // namespace zorv
