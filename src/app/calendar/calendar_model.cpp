/*
 * Holds the calendar state the screens show: the shown month, the selected day and today, plus
 * live lists of time entries, expenses and log events fetched through the mediators over a window
 * around the month. Day marks are worked out on request from the lists' sections, which are named
 * by day key, and cached until bump() clears the cache and raises the revision. Settings changes
 * and list changes bump. A new day, seen by its own midnight timer or by the controller, and a
 * reloaded store both refetch everything around today.
 */
#include "calendar_model.h"

#include "format/datetime.h"
#include "format/model_formatters.h"
#include "services/mediator_factory.h"
#include "shell/app_controller.h"
#include "shell/user_settings.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

namespace zorv {

namespace {

// Set only through setTodayForTesting; while it is set, currentDay returns it in place of the real
// day.
std::optional<QDate> pinnedToday;

Instant instantOf(const QDate& day) { return utcDayInstant(CivilDate{day.year(), day.month(), day.day()}); }

} // namespace

QDate CalendarModel::currentDay()
{
    if (pinnedToday)
        return *pinnedToday;
    // Today is the UTC civil date of ModelFormatters' today, not the local date.
    CivilDate c = utcCivilDate(ModelFormatters::utcToday());
    return QDate(c.year, c.month, c.day);
}

void CalendarModel::setTodayForTesting(std::optional<QDate> day) { pinnedToday = day; }

CalendarModel::CalendarModel(QObject* parent) : QObject(parent)
{
    settingsObserver_ = ObserverHandle(NotificationCenter::defaultCenter(),
                                       NotificationCenter::defaultCenter().addObserver(
                                           notifications::SettingsWereChanged, nullptr, [this](const Notification&) { bump(); }));
    midnight_.setSingleShot(true);
    // The timer rearms after each expiry and reloads only when the day really differs from the one
    // held.
    connect(&midnight_, &QTimer::timeout, this, [this] {
        if (currentDay() != today_)
            significantTimeChange();
        scheduleMidnight();
    });
    // The controller sees time zone changes as well as midnight; its own timer is for the models
    // used without one.
    if (auto* controller = AppController::instance()) {
        connect(controller, &AppController::todayChanged, this, &CalendarModel::significantTimeChange);
        // The store was replaced or refilled: the lists were on the old main context.
        connect(controller, &AppController::localDataReloaded, this, &CalendarModel::reloadLocalData);
    }
    reloadLocalData();
    scheduleMidnight();
}

CalendarModel::~CalendarModel() = default;

void CalendarModel::scheduleMidnight()
{
    // Today moves at local midnight; a second later, so that the new day has begun.
    QDateTime now = QDateTime::currentDateTime();
    // At 23:59:30, for example, this gives 30000 + 1000 = 31000 ms. The clamp keeps the interval
    // between 1 s and 25 h, so a clock jump cannot give a negative or overlong int timeout.
    qint64 ms = now.msecsTo(QDateTime(now.date().addDays(1), QTime(0, 0))) + 1000;
    midnight_.start(static_cast<int>(std::clamp<qint64>(ms, 1000, 25 * 3600 * 1000)));
}

QString CalendarModel::monthTitle() const
{
    return QStringLiteral("%1 %2").arg(QLocale().standaloneMonthName(month()), QString::number(year()));
}

// Goes back to today: the selection and the shown month both reset to today's, the lists are
// fetched again, and all three signals fire.
void CalendarModel::reloadLocalData()
{
    today_ = currentDay();
    selected_ = today_;
    monthStart_ = QDate(today_.year(), today_.month(), 1);
    refreshFetchResults();
    emit todayChanged();
    emit monthChanged();
    emit selectedDateChanged();
}

void CalendarModel::significantTimeChange() { reloadLocalData(); }

void CalendarModel::selectDay(int year, int month, int day)
{
    QDate d(year, month, day);
    if (!d.isValid())
        return;
    // Comparing first-of-month dates tells whether the day lies outside the shown month.
    if (QDate(year, month, 1) != monthStart_) {
        // A tile of a neighbouring month: that month is shown, with the tapped day.
        monthStart_ = QDate(year, month, 1);
        refreshFetchResults();
        emit monthChanged();
    }
    selected_ = d;
    emit selectedDateChanged();
}

void CalendarModel::showMonth(int year, int month)
{
    QDate start(year, month, 1);
    if (!start.isValid() || start == monthStart_)
        return;
    monthStart_ = start;
    // Today stays selected when its month is shown; any other month selects its first day.
    selected_ = (today_.year() == year && today_.month() == month) ? today_ : start;
    refreshFetchResults();
    emit monthChanged();
    emit selectedDateChanged();
}

void CalendarModel::nextMonth()
{
    QDate next = monthStart_.addMonths(1);
    showMonth(next.year(), next.month());
}

void CalendarModel::previousMonth()
{
    QDate previous = monthStart_.addMonths(-1);
    showMonth(previous.year(), previous.month());
}

void CalendarModel::refreshFetchResults()
{
    auto& factory = MediatorFactory::instance();
    // Without a configured factory the lists stay as they were (null at first), and the queries
    // below then return nothing.
    if (!factory.isConfigured())
        return;
    // The fetch runs from 38 days before the month's first day to 69 days after it, covering the
    // neighbouring months' tiles; for 1 March of a non-leap year that is 22 January to 9 May.
    Date start{instantOf(monthStart_.addDays(-38))};
    Date end{instantOf(monthStart_.addDays(69))};
    timeEntries_ = factory.timeEntryMediator().setupFetchController(this, start, end);
    expenses_ = factory.expenseMediator().setupFetchController(this, start, end);
    events_ = factory.logEventMediator().setupFetchController(this, start, end);
    bump();
}

void CalendarModel::didChangeContent(LiveList&) { bump(); }

void CalendarModel::bump()
{
    // Clearing the cached marks makes the next dayMark call work them out again from the current
    // lists.
    marks_.clear();
    ++revision_;
    emit revisionChanged();
}

// Gathers the records of every section named exactly after the key, through their offsets in the
// list.
std::vector<RecordPtr> CalendarModel::sectionRecords(LiveList& list, const std::string& name) const
{
    std::vector<RecordPtr> out;
    for (const auto& s : list.sections())
        if (s.name == name)
            for (size_t i = 0; i < s.count; ++i)
                out.push_back(list.objectAt(s.offset + i));
    return out;
}

int CalendarModel::dayMark(int year, int month, int day) const
{
    // NoMark until the first fetch has run.
    if (!timeEntries_)
        return NoMark;
    std::string key = dayKey(QDate(year, month, day)).toStdString();
    if (auto it = marks_.find(key); it != marks_.end())
        return it->second;
    // A day with time entries is grey when their hours add up exactly to the daily work hours and
    // red otherwise, and never red when those hours are 0. With 8 hours, entries of 5 and 3 give
    // grey and 5 alone gives red. Entries without hours add nothing. A day with only expenses or
    // events is grey, and an empty day has no mark.
    double workHours = UserSettings::instance().dailyWorkHours();
    bool red = workHours != 0;
    bool checked = false;
    auto times = sectionRecords(*timeEntries_, key);
    if (!times.empty()) {
        checked = true;
        if (red) {
            double sum = 0;
            for (const auto& e : times)
                if (auto h = e->real("hours"))
                    sum += *h;
            red = sum != workHours;
        }
    } else {
        auto has = [&](LiveList& list) {
            for (const auto& s : list.sections())
                if (s.name == key)
                    return true;
            return false;
        };
        checked = has(*expenses_) || has(*events_);
    }
    int mark = !checked ? NoMark : red ? RedDot : GreyDot;
    marks_[key] = mark;
    return mark;
}

std::vector<RecordPtr> CalendarModel::entriesOfDay(const QDate& day) const
{
    std::vector<RecordPtr> out;
    if (!timeEntries_)
        return out;
    std::string key = dayKey(day).toStdString();
    // Time entries come first, then expenses, then events, each in list order.
    for (LiveList* list : {timeEntries_.get(), expenses_.get(), events_.get()}) {
        auto part = sectionRecords(*list, key);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<std::pair<QString, std::vector<RecordPtr>>> CalendarModel::entriesOfMonth() const
{
    std::map<QString, std::vector<RecordPtr>> days;
    if (!timeEntries_)
        return {};
    // Sections whose names start with the first eight characters of the month start's key belong
    // to the month; they are grouped by their first ten characters.
    std::string prefix = dayKey(monthStart_).left(8).toStdString();
    for (LiveList* list : {timeEntries_.get(), expenses_.get(), events_.get()})
        for (const auto& s : list->sections())
            if (s.name.compare(0, prefix.size(), prefix) == 0) {
                auto& group = days[QString::fromStdString(s.name.substr(0, 10))];
                for (size_t i = 0; i < s.count; ++i)
                    group.push_back(list->objectAt(s.offset + i));
            }
    // The map orders the days by their key text.
    return {days.begin(), days.end()};
}

} // namespace zorv
