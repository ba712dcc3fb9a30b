#include "timer_model.h"

#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "shell/app_controller.h"
#include "shell/running_clock.h"
#include "store/context.h"
#include "store/predicate.h"

namespace zorv {

namespace {

QString qstr(const std::optional<std::string>& s) { return s ? QString::fromStdString(*s) : QString(); }

RecordPtr resolve(const QString& uri, ObjectContext& context)
{
    if (uri.isEmpty())
        return nullptr;
    RecordPtr r = Mediator::getCoreDataEntityWithCoreDataId(uri.toStdString(), context);
    return r && r->isValid() ? r : nullptr;
}

RunningClock* controllerClock()
{
    auto* controller = AppController::instance();
    return controller ? controller->runningClock() : nullptr;
}

} // namespace

TimerModel::TimerModel(QObject* parent) : TimerModel(controllerClock(), parent) {}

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
        refresh();
    });
    connect(clock_, &RunningClock::elapsedTextChanged, this, &TimerModel::elapsedTextChanged);
    refresh();
}

bool TimerModel::running() const { return clock_ && clock_->isRunning(); }

bool TimerModel::created() const { return clock_ && !clock_->entryUri().isEmpty(); }

bool TimerModel::editable() const { return clock_ && !running() && !created(); }

QString TimerModel::courseUri() const { return clock_ ? clock_->courseUri() : QString(); }

QString TimerModel::description() const { return clock_ ? clock_->description() : QString(); }

void TimerModel::setDescription(const QString& text)
{
    if (editable())
        clock_->setDescription(text);
}

QString TimerModel::elapsedText() const { return clock_ ? clock_->elapsedText() : QStringLiteral("0:00"); }

QString TimerModel::startStopTitle() const
{
    if (running())
        return QStringLiteral("Stop");
    return courseUri().isEmpty() ? QStringLiteral("Select Project") : QStringLiteral("Start");
}

bool TimerModel::startStopEnabled() const { return running() || !courseUri().isEmpty(); }

bool TimerModel::resetEnabled() const { return clock_ && !running() && (created() || !courseUri().isEmpty()); }

void TimerModel::refresh()
{
    if (!clock_ || adopting_)
        return;
    auto& factory = MediatorFactory::instance();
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
        ContextLock lock(context);
        if (RecordPtr course = resolve(clock_->courseUri(), context))
            courseName_ = qstr(course->string("name"));
        if (RecordPtr task = resolve(clock_->taskUri(), context))
            taskName_ = qstr(task->string("name"));
    }
    emit changed();
    emit elapsedTextChanged();
}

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

QVariantList TimerModel::taskChoices() const
{
    QVariantList out{QVariantMap{{"uri", QString()}, {"name", QStringLiteral("None")}}};
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured())
        return out;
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
    if (!editable() || uri.isEmpty() || uri == courseUri())
        return;
    clock_->setCourseUri(uri);
    clock_->setTaskUri({});
}

void TimerModel::chooseTask(const QString& uri)
{
    if (editable())
        clock_->setTaskUri(uri);
}

void TimerModel::preset(const QString& courseUri, const QString& taskUri)
{
    if (!clock_ || running())
        return;
    clock_->reset();
    clock_->setCourseUri(courseUri);
    clock_->setTaskUri(taskUri);
}

bool TimerModel::startStop()
{
    if (!clock_)
        return false;
    // Another program or device may have started or stopped it meanwhile.
    clock_->refresh();
    const bool ok = clock_->isRunning() ? clock_->stop() : !courseUri().isEmpty() && clock_->start();
    errorText_ = ok ? QString() : clock_->lastError();
    refresh();
    return ok;
}

bool TimerModel::reset()
{
    if (!resetEnabled())
        return false;
    const bool ok = clock_->reset();
    errorText_ = ok ? QString() : clock_->lastError();
    refresh();
    return ok;
}

void TimerModel::clockStopped()
{
    if (adopting_)
        return;
    // The entry shown is gone: the screen starts a new one from nothing.
    clock_->reset();
}

} // namespace zorv
