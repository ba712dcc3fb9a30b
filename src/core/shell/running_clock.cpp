/*
 * A Qt object that exposes the running clock: which time entry runs, since when, and the elapsed
 * text shown for it. The running entry's URI and the start timestamp live in the shared settings.
 * start creates an entry through the time entry mediator and stores both keys; stop adds the
 * elapsed hours to the entry, saves it and clears the keys. refresh rereads the keys and the
 * entry's stored hours. A one-second timer blinks the separator only while the clock runs and
 * something listens to elapsedTextChanged.
 */
#include "shell/running_clock.h"

#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "services/validators.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "util/log.h"
#include "util/notifications.h"

#include <QMetaMethod>

#include <algorithm>
#include <cmath>

namespace zorv {

namespace {

QString localized(const char* text) { return QString::fromStdString(ModelFormatters::localized(text)); }

// The validator's answer as one message: the refusal's reason, else "member: message" per field.
QString errorMessage(const Json& errors)
{
    // A string "reason_fmt" member is a whole refusal and replaces the per-field lines.
    if (auto it = errors.find("reason_fmt"); it != errors.end() && it->is_string())
        return localized(it->get<std::string>().c_str());
    QStringList lines;
    // Messages that are not strings are shown as their JSON text.
    for (auto& [member, message] : errors.items())
        lines << QString::fromStdString(member) + QStringLiteral(": ") +
                     (message.is_string() ? localized(message.get<std::string>().c_str())
                                          : QString::fromStdString(message.dump()));
    return lines.join(QLatin1Char('\n'));
}

TimeEntryValidator* timeEntryValidator(TimeEntryMediator& mediator)
{
    // Null when the mediator's validator is of another type; callers then skip the extra
    // validation.
    return dynamic_cast<TimeEntryValidator*>(&mediator.validator());
}

// The clock's two keys, written to the settings file at once: a clock started or stopped is
// never lost with the process, and the command line sees it while this program runs.
void storeClockState(const std::optional<std::string>& uri, const std::optional<std::string>& clockStartDate)
{
    auto& settings = SettingsStore::shared();
    // The comparison is made before writing, so the file is flushed only when a key actually
    // changes.
    const bool changed = settings.string(settings_keys::RunningTimerTimeEntryKey) != uri ||
                         settings.string(settings_keys::RunningTimerStartDate) != clockStartDate;
    zorv::updateRunningTimeEntry(uri, clockStartDate);
    // A store without a file path is not flushed. A failed flush is logged, not reported to the
    // caller.
    if (changed && !settings.path().empty() && !settings.flush())
        logLine("The running clock could not be written to the settings: " + settings.lastError());
}

} // namespace

RunningClock::RunningClock(QObject* parent) : QObject(parent)
{
    ticker_.setInterval(1000);
    connect(&ticker_, &QTimer::timeout, this, &RunningClock::tick);
    // The import adopts a clock started elsewhere and a delete stops it; both post this.
    observer_ = NotificationCenter::defaultCenter().addObserver(
        notifications::ActiveTimeEntryHasChanged, nullptr,
        [this](const Notification&) { QMetaObject::invokeMethod(this, &RunningClock::refresh); });
    // The running entry's hours may be edited while it runs.
    dataObserver_ = NotificationCenter::defaultCenter().addObserver(
        notifications::DataHasBeenUpdated, nullptr, [this](const Notification&) {
            // Stored hours matter only while running, so other data updates are ignored.
            QMetaObject::invokeMethod(this, [this] {
                if (running_)
                    refresh();
            });
        });
    // Reads the stored clock state at construction, so a clock left running is shown at once.
    refresh();
}

RunningClock::~RunningClock()
{
    // The observers are removed so that no callback reaches a destroyed object.
    NotificationCenter::defaultCenter().removeObserver(observer_);
    NotificationCenter::defaultCenter().removeObserver(dataObserver_);
}

// ---- The stored state

std::optional<std::string> RunningClock::runningTimeEntryID() { return runningTimeEntryURI(); }

std::optional<std::string> RunningClock::startTimerDateAsString()
{
    return SettingsStore::shared().string(settings_keys::RunningTimerStartDate);
}

std::optional<Instant> RunningClock::startTimerDate()
{
    auto text = startTimerDateAsString();
    // A missing or empty start date gives no instant; a text that does not parse gives whatever
    // the parser returns.
    if (!text || text->empty())
        return std::nullopt;
    return ModelFormatters::parseUtcTimestamp(*text);
}

void RunningClock::updateRunningTimeEntry(const std::optional<std::string>& uri,
                                          const std::optional<std::string>& clockStartDate)
{
    storeClockState(uri, clockStartDate);
    refresh();
}

RecordPtr RunningClock::getRunningTimeEntryInContext(ObjectContext& context)
{
    auto uri = runningTimeEntryID();
    if (!uri)
        return nullptr;
    RecordPtr entry = Mediator::getCoreDataEntityWithCoreDataId(*uri, context);
    // A stored URI that no longer resolves to a valid time entry clears both keys. The nested
    // refresh then finds no URI, so it does not come back here.
    if (!entry || entry->entityName() != "TimeEntry" || !entry->isValid()) {
        storeClockState(std::nullopt, std::nullopt);
        refresh();
        return nullptr;
    }
    return entry;
}

void RunningClock::refresh()
{
    auto uri = runningTimeEntryID();
    auto& factory = MediatorFactory::instance();
    // Cleared first, so a stopped clock or a closed store shows no stale hours.
    storedHours_.reset();
    if (uri && factory.isConfigured()) {
        // Resolving may find the entry gone, which stops the clock and comes back here.
        RecordPtr entry = getRunningTimeEntryInContext(factory.context());
        // The entry being gone means the clock was already cleared and refreshed, so nothing
        // remains to do.
        if (!entry)
            return;
        ContextLock lock(factory.context());
        storedHours_ = entry->real("hours");
    }
    const bool wasRunning = running_;
    running_ = uri.has_value();
    start_ = startTimerDate();
    if (running_) {
        // After a local stop, stoppedHours_ keeps the entry URI and final hours on show until
        // reset().
        stoppedHours_.reset();
        setEntryUri(QString::fromStdString(*uri));
    } else if (wasRunning && !stoppedHours_) {
        // Stopped elsewhere (a delete, an import): nothing of that entry is left to show.
        setEntryUri({});
    }
    if (wasRunning != running_) {
        // The separator is made visible at each start and stop.
        separator_ = true;
        emit runningChanged();
    }
    updateTicker();
    updateElapsedText();
}

// ---- Actions

bool RunningClock::start(const QString& courseUri, const QString& taskUri, const QString& description)
{
    setCourseUri(courseUri);
    setTaskUri(taskUri);
    setDescription(description);
    return start();
}

bool RunningClock::start()
{
    if (running_)
        return fail(localized("The clock is already running."));
    auto& factory = MediatorFactory::instance();
    if (!factory.isConfigured())
        return fail(localized("The store is not open."));
    TimeEntryMediator& mediator = factory.timeEntryMediator();
    // The draft lives in its own context, so a refused start leaves the shared context untouched.
    auto draft = factory.newManagedObjectContext();
    RecordPtr entry = mediator.createDraftLocalStoredObjectInContext(*draft);

    // An empty URI means no link. A URI that no longer resolves to a valid record fails the start.
    const auto link = [&](const char* name, const QString& uri) {
        if (uri.isEmpty())
            return true;
        RecordPtr target = Mediator::getCoreDataEntityWithCoreDataId(uri.toStdString(), *draft);
        if (!target || !target->isValid())
            return false;
        entry->setLink(name, target);
        return true;
    };
    if (!link("relatedProject", courseUri_) || !link("relatedTask", taskUri_))
        return fail(localized("The course or the task no longer exists."));
    if (!description_.isEmpty())
        derived::setEditValue(entry, "descForUpdate", Value(description_.toStdString()));

    // One moment feeds the date, the reference timestamp and the start time, so all three agree.
    const Instant moment = now();
    entry->setValue("dateUTC", Value(Date{ModelFormatters::currentTimeZoneDateToUTC(moment)}));

    Json errors = Json::object();
    TimeEntryValidator* validator = timeEntryValidator(mediator);
    // The general check must pass, and the time entry validator's check too when there is one;
    // both add their messages to errors.
    if (!mediator.validator().allowCreating(entry, errors) || (validator && !validator->validate(entry, true, errors)))
        return fail(errorMessage(errors));

    const std::string reference = ModelFormatters::utcTimestampString(moment);
    // The local time of day as the entry editor would read it back: whole minutes, in seconds.
    const double startHours = ModelFormatters::scanDecimalTimeFromString(ModelFormatters::localStartEndTimeString(moment)).toDouble();
    // A start time that does not scan is left out rather than stored as NaN.
    if (std::isfinite(startHours))
        entry->setValue("startTime", Value(std::int64_t(std::llround(startHours * 3600))));

    Json answer;
    // The answer is checked right after this call, so the callback must have run by then; an empty
    // answer counts as a failure.
    mediator.createEntity(entry, Json{{"start_clock", "true"}, {"reference_date", reference}},
                          [&](const Json& response) { answer = response; });
    if (answer.value("status", "") != "OK")
        return fail(errorMessage(answer));

    lastError_.clear();
    stoppedHours_.reset();
    // Stores the URI and reference, and refresh then turns the clock on.
    updateRunningTimeEntry(entry->uri(), reference);
    return true;
}

bool RunningClock::stop()
{
    auto& factory = MediatorFactory::instance();
    // A closed store is reported the same way as a stopped clock.
    if (!running_ || !factory.isConfigured())
        return fail(localized("The clock is not running."));
    TimeEntryMediator& mediator = factory.timeEntryMediator();
    auto context = factory.newManagedObjectContext();
    RecordPtr entry = getRunningTimeEntryInContext(*context);
    if (!entry)
        return fail(localized("The clock is not running."));

    Json errors = Json::object();
    TimeEntryValidator* validator = timeEntryValidator(mediator);
    if (!mediator.validator().allowEditing(entry, errors) || (validator && !validator->validate(entry, true, errors)))
        return fail(errorMessage(errors));

    const Instant moment = now();
    const auto stored = entry->real("hours");
    const auto start = startTimerDate();
    // A start moment that cannot be read adds nothing rather than a guess.
    const double hours = start ? derived::runningHours(stored, *start, std::max(moment, *start)) : stored.value_or(0.0);
    entry->setValue("hours", Value(hours));
    const std::string reference = ModelFormatters::utcTimestampString(moment);

    mediator.refreshRelatedEntities(entry);
    if (auto error = mediator.saveContext(*context))
        return fail(QString::fromStdString(*error));
    // In sync mode, a stop command with the same reference moment is queued after the local save.
    if (factory.isSyncMode())
        mediator.enqueueCommand(OperationStopClock, Json{{"reference_date", reference}}, std::nullopt, entry);

    lastError_.clear();
    // Set before updateRunningTimeEntry, so the refresh it triggers keeps the entry URI and shows
    // these final hours.
    stoppedHours_ = hours;
    updateRunningTimeEntry(std::nullopt, std::nullopt);
    return true;
}

bool RunningClock::reset()
{
    // Refused while running; otherwise it clears the draft and the shown result of the last stop.
    if (running_)
        return fail(localized("The clock is running."));
    courseUri_.clear();
    taskUri_.clear();
    description_.clear();
    stoppedHours_.reset();
    setEntryUri({});
    emit draftChanged();
    updateElapsedText();
    return true;
}

// ---- Properties

void RunningClock::setCourseUri(const QString& uri)
{
    if (uri == courseUri_)
        return;
    courseUri_ = uri;
    emit draftChanged();
}

void RunningClock::setTaskUri(const QString& uri)
{
    if (uri == taskUri_)
        return;
    taskUri_ = uri;
    emit draftChanged();
}

void RunningClock::setDescription(const QString& text)
{
    if (text == description_)
        return;
    description_ = text;
    emit draftChanged();
}

void RunningClock::setEntryUri(const QString& uri)
{
    if (uri == entryUri_)
        return;
    entryUri_ = uri;
    emit entryUriChanged();
}

QString RunningClock::formatTime(double hours, bool includeSeparator)
{
    const auto split = ModelFormatters::splitHoursAndMinutes(hours);
    // The precision sets a minimum number of digits, so minutes are padded to two. With a split of
    // 2 hours and 15 minutes this gives "2:15", or "2 15" in the blink phase without a separator.
    return QString::asprintf(includeSeparator ? "%.1lld:%.2lld" : "%.1lld %.2lld", static_cast<long long>(split.hours),
                             static_cast<long long>(split.minutes));
}

double RunningClock::runningHoursNow() const
{
    const auto& start = start_;
    // Running without a readable start shows only the stored hours.
    if (!running_ || !start)
        return storedHours_.value_or(0.0);
    // A start ahead of this machine's clock (another device's clock runs fast) counts as now:
    // the clock never takes time away from what is stored.
    return derived::runningHours(storedHours_, *start, std::max(now(), *start));
}

bool RunningClock::fail(const QString& message)
{
    lastError_ = message;
    emit lastErrorChanged();
    return false;
}

// now_, when set, replaces the formatters' clock.
Instant RunningClock::now() const { return now_ ? now_() : ModelFormatters::now(); }

// ---- The indicator

void RunningClock::tick()
{
    // disconnectNotify() runs under Qt's connection lock, where nobody may ask who listens:
    // a tick that finds no listener stops the timer instead.
    updateTicker();
    // The timer may just have been stopped for lack of listeners; in that case the text is left as
    // it is.
    if (!ticker_.isActive())
        return;
    separator_ = !separator_;
    updateElapsedText();
}

QString RunningClock::elapsedText() const
{
    if (running_)
        return formatTime(runningHoursNow(), separator_);
    return formatTime(stoppedHours_.value_or(0.0), true);
}

void RunningClock::updateElapsedText()
{
    const QString text = elapsedText();
    if (text == elapsedText_)
        return;
    elapsedText_ = text;
    emit elapsedTextChanged();
}

void RunningClock::updateTicker()
{
    // Nobody shows the text: no timer wakes the process.
    const bool wanted = running_ && isSignalConnected(QMetaMethod::fromSignal(&RunningClock::elapsedTextChanged));
    if (wanted && !ticker_.isActive())
        ticker_.start();
    else if (!wanted && ticker_.isActive()) {
        ticker_.stop();
        // The separator is restored, so the next display shows the colon.
        separator_ = true;
    }
}

void RunningClock::connectNotify(const QMetaMethod& signal)
{
    // A new listener starts the timer at once. Listeners that leave are noticed by the next tick.
    if (signal == QMetaMethod::fromSignal(&RunningClock::elapsedTextChanged))
        updateTicker();
}

} // namespace zorv
