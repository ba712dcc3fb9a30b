/*
 * Tests LocalNotifications, which turns the timesheet and due-task reminder times into
 * ScheduledNotification entries, limits their number, stores them in a schedule file and wakes the
 * notifier. It also tests NotificationSchedule's file loading and occurrence arithmetic. The
 * fixture fixes the clock at Monday 10:00 local time, reports the notification service as
 * available and counts notifier wakes, and a test can change these before calling in. Tasks made
 * through task() reach the fetches only after save().
 */
#include "app_shell_fixture.h"

#include "shell/local_notifications.h"
#include "util/notifications.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <ctime>
#include <set>

namespace zorv::test {
namespace {

// Monday 10 June 2024, 10:00 on the wall clock.
const QDate Monday(2024, 6, 10);
// Every call that reads the time gets this moment through the clock hook set in SetUp. That makes
// "earlier today" and "later today" fixed, and Monday is offset 0 in the week cases below.
const QDateTime Now(Monday, QTime(10, 0), Qt::LocalTime);

// A reminder preference: only the UTC hour and minute count.
Instant timeOfDay(int hour, int minute) { return utcDayInstant({2012, 5, 1}) + hour * 3600 + minute * 60 + 42; }

// Builds the stored Date form of a calendar day from its year, month and day through
// utcDayInstant, the same form timeOfDay starts from.
Date utcDay(const QDate& d) { return Date{utcDayInstant({d.year(), d.month(), d.day()})}; }

// Each test gets a saved course and a LocalNotifications whose clock, service availability and
// notifier wake all call back into this fixture.
class LocalNotificationsTest : public AppShellFixture {
protected:
    // Weekends are set to {1, 7} here because the week cases change them through the shared
    // UserSettings. Numbering runs from 1 for Sunday to 7 for Saturday: {1, 7} gives Monday to
    // Friday, and the "Friday off" case uses {6}.
    void SetUp() override
    {
        AppShellFixture::SetUp();
        // The course is saved before any task links to it, so every task made through task() has
        // an existing project unless a test passes another.
        course = make("Project", {{"name", Value(std::string("Algebra"))}});
        save();
        UserSettings::instance().setWeekendDays({1, 7});
        notes = std::make_unique<LocalNotifications>();
        // The hooks capture this, so a test that later sets available or reads wakes sees the
        // current value without rebuilding notes.
        notes->setAvailabilityProvider([this] { return available; });
        notes->setClock([] { return Now; });
        notes->setNotifierWake([this] { ++wakes; });
    }

    // Creates a Task due on the given day and linked to course, or to of when one is given. It is
    // not saved, so callers must save() before anything fetches tasks.
    RecordPtr task(const QDate& due, std::initializer_list<std::pair<const char*, Value>> fields = {},
                   const RecordPtr& of = nullptr)
    {
        RecordPtr t = make("Task", fields);
        t->setValue("dueDateUTC", Value(utcDay(due)));
        t->setLink("relatedProject", of ? of : course);
        return t;
    }
    // Keeps the occurrences of one tab's entries in list order. A test can then count timesheet
    // reminders (tab 1) and due-task notices (tab 11) apart and check their dates in sequence.
    static std::vector<QDateTime> fires(const QList<ScheduledNotification>& list, int tab)
    {
        std::vector<QDateTime> out;
        for (const auto& n : list)
            if (n.selectedTabId == tab)
                out.push_back(n.occurrence());
        return out;
    }

    RecordPtr course;
    std::unique_ptr<LocalNotifications> notes;
    bool available = true;
    int wakes = 0;
};

// Each case gives a weekend set and a reminder time, and lists as offsets from Monday the day each
// weekly reminder first fires. Example: 09:15 is before Now, so Monday's slot has passed, the
// reminders start Tuesday to Friday, and Monday's moves to next Monday, offset 7. An equal time,
// 10:00, still counts as today.
TEST_F(LocalNotificationsTest, TimesheetRemindersFallOnEachWorkingDayOnce)
{
    struct Case {
        const char* name;
        std::set<int> weekend;
        std::optional<Instant> time;
        QTime at;
        std::vector<int> days; // of each reminder's first fire, counted from Monday
    } cases[] = {
        {"weekdays, later today", {1, 7}, timeOfDay(17, 30), QTime(17, 30), {0, 1, 2, 3, 4}},
        {"weekdays, earlier today: starts tomorrow", {1, 7}, timeOfDay(9, 15), QTime(9, 15), {1, 2, 3, 4, 7}},
        {"exactly now counts as today", {1, 7}, timeOfDay(10, 0), QTime(10, 0), {0, 1, 2, 3, 4}},
        {"no weekend", {}, timeOfDay(17, 30), QTime(17, 30), {0, 1, 2, 3, 4, 5, 6}},
        {"Friday off", {6}, timeOfDay(17, 30), QTime(17, 30), {0, 1, 2, 3, 5, 6}},
        {"every day off", {1, 2, 3, 4, 5, 6, 7}, timeOfDay(17, 30), {}, {}},
        {"no time chosen", {1, 7}, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        UserSettings::instance().setWeekendDays(c.weekend);
        QList<ScheduledNotification> out;
        // The returned count must equal the number of entries appended to out, which the next line
        // checks.
        EXPECT_EQ(notes->configureForTimesheetReminder(out, c.time), int(c.days.size())) << c.name;
        ASSERT_EQ(out.size(), qsizetype(c.days.size())) << c.name;
        for (size_t i = 0; i < c.days.size(); ++i) {
            // The extra 42 seconds from timeOfDay must not appear: each occurrence is the exact
            // hour and minute on the local wall clock.
            EXPECT_EQ(out[i].occurrence(), QDateTime(Monday.addDays(c.days[i]), c.at, Qt::LocalTime)) << c.name;
            EXPECT_TRUE(out[i].repeatsWeekly) << c.name;
            EXPECT_EQ(out[i].selectedTabId, 1) << c.name;
            EXPECT_EQ(out[i].alertText, "Time to fill in your timesheet!") << c.name;
        }
    }
}

// Only "open", "half" and the task of the course whose complete flag was cleared to an empty Value
// should be due. Left out are a task at 100 percent, a deleted task, tasks of a completed or a
// deleted course, and a task due yesterday.
TEST_F(LocalNotificationsTest, DueTaskNoticesOnlyForOpenTasksOfOpenCourses)
{
    RecordPtr done = make("Project", {{"name", Value(std::string("Done"))}, {"complete", Value(true)}});
    RecordPtr gone = make("Project", {{"name", Value(std::string("Gone"))}, {"entityDeleted", Value(true)}});
    RecordPtr unset = make("Project", {{"name", Value(std::string("Unset"))}});
    unset->setValue("complete", Value());
    const QDate tue = Monday.addDays(1);
    task(tue, {{"key", Value(std::string("open"))}});
    task(tue, {{"key", Value(std::string("half"))}, {"percentageComplete", Value(50.0)}});
    task(tue, {{"key", Value(std::string("finished"))}, {"percentageComplete", Value(100.0)}});
    task(tue, {{"key", Value(std::string("deleted"))}, {"entityDeleted", Value(true)}});
    task(tue, {{"key", Value(std::string("of done course"))}}, done);
    task(tue, {{"key", Value(std::string("of deleted course"))}}, gone);
    task(tue, {{"key", Value(std::string("of course without flag"))}}, unset);
    task(Monday.addDays(-1), {{"key", Value(std::string("yesterday"))}});
    save();

    std::vector<std::string> keys;
    for (const auto& t : notes->taskDueInTheFuture())
        keys.push_back(*t->string("key"));
    // The expected list is in key order, not insertion order, so it also fixes the order returned
    // for tasks due on the same day.
    EXPECT_EQ(keys, (std::vector<std::string>{"half", "of course without flag", "open"}));

    QList<ScheduledNotification> out;
    notes->configureForDueTask(out, timeOfDay(8, 0), 64);
    ASSERT_EQ(out.size(), 3); // several tasks due the same day: several notices
    for (const auto& n : out) {
        EXPECT_EQ(n.occurrence(), QDateTime(tue, QTime(8, 0), Qt::LocalTime));
        EXPECT_FALSE(n.repeatsWeekly);
        EXPECT_EQ(n.selectedTabId, 11);
        EXPECT_EQ(n.alertText, "You have tasks due today!");
    }
}

// Now is 10:00 and the task is due today. At 09:59 the time has passed, so no notice. At 10:00 the
// time is not yet past, so one notice. At 18:00, one notice.
TEST_F(LocalNotificationsTest, ATaskDueTodayGetsANoticeOnlyWhenItsTimeIsAhead)
{
    task(Monday);
    save();
    struct Case {
        int hour, minute;
        int notices;
    } cases[] = {{9, 59, 0}, {10, 0, 1}, {18, 0, 1}};
    for (const auto& c : cases) {
        QList<ScheduledNotification> out;
        notes->configureForDueTask(out, timeOfDay(c.hour, c.minute), 64);
        EXPECT_EQ(out.size(), c.notices) << c.hour << ":" << c.minute;
    }
    QList<ScheduledNotification> none;
    notes->configureForDueTask(none, std::nullopt, 64);
    // Both calls append to the same list, so one emptiness check covers no chosen time and a limit
    // of 0.
    notes->configureForDueTask(none, timeOfDay(18, 0), 0);
    EXPECT_TRUE(none.isEmpty());
}

// Tasks fall two per day from Tuesday on (day 1 + i / 2). The 5 weekday reminders come first and
// leave 59 places, so due[i] runs up to i = 58 on day 30, and one of the two tasks due that day is
// left out.
TEST_F(LocalNotificationsTest, AtMost64WithTheTimesheetFirstAndTheEarliestTasks)
{
    // 70 tasks, inserted latest first so that the order comes from the fetch.
    for (int i = 69; i >= 0; --i)
        task(Monday.addDays(1 + i / 2), {{"key", Value(QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0')).toStdString())}});
    save();
    // plannedSchedule reads both times from the shared settings store under these keys, not from
    // the set* methods.
    SettingsStore::shared().set("timesheetReminderNotificationTime", SettingsDate{timeOfDay(17, 0)});
    SettingsStore::shared().set("dueTaskNotificationTime", SettingsDate{timeOfDay(8, 0)});

    auto planned = notes->plannedSchedule();
    ASSERT_EQ(planned.size(), 64);
    EXPECT_EQ(fires(planned, 1).size(), 5u);
    auto due = fires(planned, 11);
    ASSERT_EQ(due.size(), 59u);
    for (size_t i = 0; i < due.size(); ++i)
        EXPECT_EQ(due[i].date(), Monday.addDays(1 + int(i) / 2)) << i;
    // The timesheet reminders come first.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(planned[i].selectedTabId, 1);

    // With every day off there are no timesheet reminders, so all 64 places go to due tasks.
    UserSettings::instance().setWeekendDays({1, 2, 3, 4, 5, 6, 7});
    planned = notes->plannedSchedule();
    EXPECT_EQ(fires(planned, 1).size(), 0u);
    EXPECT_EQ(fires(planned, 11).size(), 64u);
}

// Each set*Preference call posts one settings-change notice and, through its rebuild, wakes the
// notifier once.
TEST_F(LocalNotificationsTest, TheScheduleIsStoredAndSurvivesTheProgram)
{
    task(Monday.addDays(3));
    save();
    int changes = 0;
    // The handle keeps the observer registered for the test's scope. The callback counts changes
    // by reference.
    ObserverHandle observer(NotificationCenter::defaultCenter(),
                            NotificationCenter::defaultCenter().addObserver(notifications::SettingsWereChanged, nullptr,
                                                                            [&](const Notification&) { ++changes; }));
    notes->setTimesheetReminderPreference(timeOfDay(17, 0));
    notes->setDueTaskPreference(timeOfDay(8, 0));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(wakes, 2); // the notifier rereads after each rebuild
    EXPECT_EQ(QFileInfo(notes->scheduleFile()).absolutePath(), QDir(QString::fromStdString(folder())).absolutePath());

    LocalNotifications later; // another run of the program
    const auto stored = later.scheduled();
    // The second instance has no clock or availability hooks and reads the same file. Its 6
    // entries are the 5 weekday reminders plus one notice for the task due Thursday.
    EXPECT_EQ(stored, notes->plannedSchedule());
    EXPECT_EQ(stored.size(), 6);

    // Clearing a time removes the preference and its notifications at once.
    notes->setTimesheetReminderPreference(std::nullopt);
    EXPECT_FALSE(SettingsStore::shared().contains("timesheetReminderNotificationTime"));
    // later reads the file again after notes rewrites it, so it sees only the due-task notice that
    // is left.
    ASSERT_EQ(later.scheduled().size(), 1);
    EXPECT_EQ(later.scheduled()[0].selectedTabId, 11);
}

// With the service reported unavailable, neither setting a preference nor an explicit rebuild
// writes the file or wakes the notifier.
TEST_F(LocalNotificationsTest, WithoutANotificationServiceNothingIsScheduled)
{
    available = false;
    notes->setTimesheetReminderPreference(timeOfDay(17, 0));
    EXPECT_FALSE(QFile::exists(notes->scheduleFile()));
    notes->rebuildSchedule();
    EXPECT_FALSE(QFile::exists(notes->scheduleFile()));
    EXPECT_TRUE(notes->scheduled().isEmpty());
    EXPECT_EQ(wakes, 0);
}

// nullopt marks a file that load rejects as a whole, and a number is how many entries survive. In
// the last case only the first entry is complete; the others have an unreadable day, hour 25, no
// text, or are not objects.
TEST_F(LocalNotificationsTest, DamagedOrForeignScheduleFilesReadAsNothingOrTheirGoodEntries)
{
    const QString path = QDir(QString::fromStdString(folder())).filePath("schedule.json");
    struct Case {
        const char* name;
        QByteArray text;
        std::optional<int> entries;
    } cases[] = {
        {"not JSON", "{\"notifications\": [", std::nullopt},
        {"not an object", "[1, 2]", std::nullopt},
        {"no list", "{}", 0},
        {"bad entries skipped",
         R"({"notifications": [{"day": "2024-06-11", "time": "08:00", "text": "x"}, {"day": "someday", "time": "08:00", "text": "x"},
             {"day": "2024-06-11", "time": "25:00", "text": "x"}, {"day": "2024-06-11", "time": "08:00"}, 7]})",
         1},
    };
    for (const auto& c : cases) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        auto loaded = NotificationSchedule::load(path);
        ASSERT_EQ(loaded.has_value(), c.entries.has_value()) << c.name;
        if (loaded) {
            EXPECT_EQ(loaded->size(), *c.entries) << c.name;
        }
    }
    // A file that does not exist loads as nothing, the same as unreadable JSON.
    EXPECT_FALSE(NotificationSchedule::load(path + ".missing"));
}

// Sets TZ for the scope of a test and puts it back.
class ScopedZone {
public:
    // The old value is copied into old_ because the pointer from getenv may not stay valid after
    // setenv. tzset applies the new zone to the C library's time-zone state.
    explicit ScopedZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the saved TZ, or removes TZ if none was set, so later tests run in the zone they
    // started with.
    ~ScopedZone()
    {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// Both entries are for 09:00 Berlin time on Monday 25 March, which is 08:00 UTC in winter time.
// The weekly one repeats each Monday at 09:00 local time, so its UTC instant moves to 07:00 after
// 31 March and is back at 08:00 by 30 December.
TEST(NotificationScheduleTimes, OccurrencesKeepTheWallClockTime)
{
    ScopedZone zone("Europe/Berlin");
    const ScheduledNotification weekly{QDate(2024, 3, 25), QTime(9, 0), true, "x", 1};
    const ScheduledNotification once{QDate(2024, 3, 25), QTime(9, 0), false, "x", 11};
    const auto utc = [](int m, int d, int h, int min = 0) { return QDateTime(QDate(2024, m, d), QTime(h, min), Qt::UTC); };

    // Summer time starts on 31 March: the next repetition is 09:00 CEST, 07:00 UTC.
    EXPECT_EQ(NotificationSchedule::nextOccurrenceAfter(weekly, utc(3, 25, 8)), utc(4, 1, 7));
    // nextOccurrenceAfter looks strictly after its argument. From 1 March the first occurrence
    // itself is next; from 24 December it is Monday 30 December, 08:00 UTC in winter time.
    EXPECT_EQ(NotificationSchedule::nextOccurrenceAfter(weekly, utc(3, 1, 0)), utc(3, 25, 8));
    EXPECT_EQ(NotificationSchedule::nextOccurrenceAfter(weekly, utc(12, 24, 0)), QDateTime(QDate(2024, 12, 30), QTime(8, 0), Qt::UTC));
    // A one-off entry has one occurrence. It is returned while still ahead, and nothing is
    // returned from its own instant on.
    EXPECT_EQ(NotificationSchedule::nextOccurrenceAfter(once, utc(3, 25, 7, 59)), utc(3, 25, 8));
    EXPECT_FALSE(NotificationSchedule::nextOccurrenceAfter(once, utc(3, 25, 8)));

    // lastOccurrenceIn returns the latest occurrence in (after, until], where after is excluded
    // and until is included. Example: from 20 March to 10 April the weekly entry fires on 25 March
    // 08:00, 1 April 07:00 and 8 April 07:00 UTC, and 8 April is returned; the one-off gives 25
    // March.
    struct Case {
        QDateTime after, until;
        std::optional<QDateTime> weekly, once;
    } cases[] = {
        {utc(3, 25, 7), utc(3, 25, 8), utc(3, 25, 8), utc(3, 25, 8)},   // the bound itself is in
        {utc(3, 25, 8), utc(3, 25, 9), std::nullopt, std::nullopt},     // after is not
        {utc(3, 31, 0), utc(4, 1, 7), utc(4, 1, 7), std::nullopt},       // a repetition after the change
        {utc(3, 20, 0), utc(4, 10, 0), utc(4, 8, 7), utc(3, 25, 8)},     // the latest of several
        {utc(3, 1, 0), utc(3, 24, 0), std::nullopt, std::nullopt},       // before the first
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NotificationSchedule::lastOccurrenceIn(weekly, c.after, c.until), c.weekly) << c.after.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(NotificationSchedule::lastOccurrenceIn(once, c.after, c.until), c.once) << c.after.toString(Qt::ISODate).toStdString();
    }
}

} // namespace
} // namespace zorv::test
