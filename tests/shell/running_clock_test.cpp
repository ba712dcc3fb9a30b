/*
 * Drives RunningClock inside an app fixture set to the Berlin time zone and a settable clock
 * source. It checks the time entry a start creates, the two settings keys that hold the running
 * state, the calls queued for the service in sync mode, and how elapsed time is cut to whole
 * minutes. Each test moves time by assigning the fixture's now field, which every clock from
 * makeClock reads in place of the system time. SignalCount counts emissions, and while it is
 * connected it also counts as a receiver of the clock's signals.
 */
#include "app_shell_fixture.h"

#include "services/importer.h"
#include "services/mediator.h"
#include "shell/running_clock.h"

#include <sqlite3.h>


namespace zorv::test {
namespace {

// Counts a signal while it lives.
class SignalCount {
public:
    // The lambda captures this, and a lambda connection with no context object lasts as long as
    // the sender, so the destructor must disconnect before the counter's fields go away.
    template <typename Signal>
    SignalCount(RunningClock* clock, Signal signal) : c_(QObject::connect(clock, signal, [this] { ++n_; }))
    {
    }
    ~SignalCount() { QObject::disconnect(c_); }
    int count() const { return n_; }

private:
    int n_ = 0;
    QMetaObject::Connection c_;
};

// 2024-03-04 15:07:30 UTC, a Monday: 16:07 in Berlin.
const Instant T0 = instantFromUnix(1709564850);

class RunningClockTest : public AppShellFixture {
protected:
    void SetUp() override
    {
        AppShellFixture::SetUp();
        // Fixing the zone makes startTime, a local time of day, the same on every machine;
        // TearDown clears it before the base teardown runs.
        ModelFormatters::setTimeZoneForTesting("Europe/Berlin");
        // The key PK is the project_key the import answers below name, so the entry they bring in
        // links to this course.
        course = make("Project", {{"name", Value(std::string("Algebra"))}, {"key", Value(std::string("PK"))}});
        save();
    }
    void TearDown() override
    {
        ModelFormatters::setTimeZoneForTesting(std::nullopt);
        AppShellFixture::TearDown();
    }

    std::unique_ptr<RunningClock> makeClock()
    {
        auto clock = std::make_unique<RunningClock>();
        // The clock asks this lambda for the time, so assigning now moves it; the lambda captures
        // the fixture, so no clock may outlive the test.
        clock->setClock([this] { return now; });
        return clock;
    }
    QString courseUri() const { return QString::fromStdString(course->uri()); }
    RecordPtr entry(const QString& uri) { return main->existingObjectWithURI(uri.toStdString()); }
    // Reads the shared store in memory; the onDisk helper further down opens the file afresh
    // instead.
    std::optional<std::string> stored(std::string_view key) { return SettingsStore::shared().string(key); }

    RecordPtr course;
    Instant now = T0;
};

TEST(RunningClockFormat, ElapsedTextRoundsToWholeMinutes)
{
    // Trace: 2.999 h is 179.94 min, which rounds to 180 and gives 3:00; 0.9917 h is 59.5 min,
    // which rounds up to 1:00; 0.0083 h is 0.498 min and gives 0:00, while exactly 1/120 h is 0.5
    // min and gives 0:01, so halves round up. Without the separator a space stands where the colon
    // goes.
    struct Case {
        double hours;
        bool separator;
        const char* text;
    } cases[] = {
        {0, true, "0:00"},     {1.5, true, "1:30"},    {2.999, true, "3:00"},  {0.9917, true, "1:00"},
        {1.5, false, "1 30"},  {10.25, true, "10:15"}, {0.0083, true, "0:00"}, {1.0 / 120, true, "0:01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunningClock::formatTime(c.hours, c.separator).toStdString(), c.text) << c.hours;
}

TEST_F(RunningClockTest, StartCreatesTodaysEntryAndStoresBothKeys)
{
    auto clock = makeClock();
    // Made after the clock, so it is destroyed first, and before start, so the start's single
    // change is counted.
    SignalCount running(clock.get(), &RunningClock::runningChanged);
    ASSERT_TRUE(clock->start(courseUri(), {}, QStringLiteral("Revision"))) << clock->lastError().toStdString();

    EXPECT_TRUE(clock->isRunning());
    EXPECT_EQ(running.count(), 1);
    EXPECT_EQ(stored("runningTimerTimeEntryKey"), clock->entryUri().toStdString());
    // The start is kept in UTC as T0 itself, seconds included, while startTime below is the Berlin
    // time of day.
    EXPECT_EQ(stored("runningTimerStartDate"), "2024-03-04 15:07:30");
    RecordPtr e = entry(clock->entryUri());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->link("relatedProject"), course);
    EXPECT_FALSE(e->link("relatedTask"));
    EXPECT_EQ(e->string("desc"), "Revision");
    EXPECT_EQ(e->date("dateUTC"), Date::fromUnix(1709510400)); // 2024-03-04 00:00 UTC
    // 57,900 s is 16:07 local time; the 30 seconds of T0 are not kept.
    EXPECT_EQ(e->integer("startTime"), 16 * 3600 + 7 * 60);
    // The entry gets no hours until the clock stops.
    EXPECT_FALSE(e->has("hours"));
    EXPECT_TRUE(sink.calls.empty()); // offline: nothing for the service
}

TEST_F(RunningClockTest, StartInSyncModeQueuesCreateThatStartsTheServiceClock)
{
    // With sync on, the start queues exactly one create for the new entry, flagged to start the
    // service's clock at T0.
    syncMode = true;
    auto clock = makeClock();
    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].type, OperationCreate);
    EXPECT_EQ(sink.calls[0].uri, clock->entryUri().toStdString());
    ASSERT_TRUE(sink.calls[0].parameters);
    EXPECT_EQ(sink.calls[0].parameters->value("start_clock", ""), "true");
    EXPECT_EQ(sink.calls[0].parameters->value("reference_date", ""), "2024-03-04 15:07:30");
}

TEST_F(RunningClockTest, RefusedStartsChangeNothing)
{
    auto clock = makeClock();
    EXPECT_FALSE(clock->start({}, {}, {}));
    EXPECT_TRUE(clock->lastError().contains("project_key")) << clock->lastError().toStdString();
    EXPECT_FALSE(clock->isRunning());
    EXPECT_FALSE(stored("runningTimerTimeEntryKey"));
    EXPECT_EQ(main->count(FetchRequest("TimeEntry")), 0u);

    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    const QString first = clock->entryUri();
    EXPECT_FALSE(clock->start(courseUri(), {}, {})); // one clock at a time
    EXPECT_EQ(clock->entryUri(), first);
    EXPECT_EQ(main->count(FetchRequest("TimeEntry")), 1u);
}

TEST_F(RunningClockTest, StopAddsWholeElapsedMinutesAndQueuesStopClock)
{
    syncMode = true;
    auto clock = makeClock();
    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    RecordPtr e = entry(clock->entryUri());
    // These hours are on the entry before the stop; the save and refresh make the clock read them.
    e->setValue("hours", Value(0.5));
    save();
    clock->refresh();
    // Drops the create queued by the start, so only the stop's call is left to check.
    sink.calls.clear();

    now = T0 + 3600 + 20 * 60 + 50; // 1 h 20 min 50 s later
    // 30 min stored plus 80 whole elapsed minutes: the 50 seconds are dropped, giving 110 min and
    // not 111.
    EXPECT_EQ(clock->elapsedText(), "1:50");
    ASSERT_TRUE(clock->stop()) << clock->lastError().toStdString();

    main->refresh(e, false);
    // 0.5 h already stored plus 80/60 h for the whole elapsed minutes.
    EXPECT_NEAR(*e->real("hours"), 0.5 + 1 + 20.0 / 60, 1e-6); // stored as a float
    EXPECT_FALSE(clock->isRunning());
    EXPECT_FALSE(stored("runningTimerTimeEntryKey"));
    EXPECT_FALSE(stored("runningTimerStartDate"));
    EXPECT_EQ(clock->elapsedText(), "1:50"); // the stopped entry's hours
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].type, OperationStopClock);
    // T0 plus 1 h 20 min 50 s, in UTC: the stop sends the exact time, seconds included, and no
    // undo.
    EXPECT_EQ(sink.calls[0].parameters, (Json{{"reference_date", "2024-03-04 16:28:20"}}));
    EXPECT_FALSE(sink.calls[0].undo);
    EXPECT_EQ(sink.calls[0].uri, e->uri());
}

// The settings file holds the clock from the moment it starts until it stops (the command line
// and a program restarted after a crash read it from there), and the stopped entry's hours are
// the whole minutes as a float names them, not that float widened to a double.
TEST_F(RunningClockTest, TheClockIsOnDiskFromStartToStopAndStoresReadableHours)
{
    // A fresh store reading the file, so only what has been written to disk counts, not the shared
    // store's memory.
    auto onDisk = [&](std::string_view key) {
        SettingsStore file;
        file.open(folder() + "/settings.plist");
        return file.string(key);
    };
    auto clock = makeClock();
    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    EXPECT_EQ(onDisk("runningTimerTimeEntryKey"), clock->entryUri().toStdString());
    EXPECT_EQ(onDisk("runningTimerStartDate"), "2024-03-04 15:07:30");

    // 130 s is 2 whole minutes, so the hours become 2/60.
    now = T0 + 2 * 60 + 10;
    ASSERT_TRUE(clock->stop());
    EXPECT_FALSE(onDisk("runningTimerTimeEntryKey"));
    EXPECT_FALSE(onDisk("runningTimerStartDate"));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((folder() + "/zorv.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Reads the column straight from the database, bypassing the model layer.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ZHOURS FROM ZTIMEENTRY", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // 2/60 h is 0.0333…; the nearest float prints as 0.033333335, and exactly that double is
    // expected in both the column and the model.
    EXPECT_EQ(sqlite3_column_double(st, 0), 0.033333335);
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(entry(clock->entryUri())->real("hours"), 0.033333335);
    EXPECT_EQ(clock->elapsedText(), "0:02");
}

TEST_F(RunningClockTest, StopOfflineSavesWithoutQueueing)
{
    auto clock = makeClock();
    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    // 90 min 59 s keeps 90 whole minutes, which is 1.5 h.
    now = T0 + 90 * 60 + 59;
    ASSERT_TRUE(clock->stop());
    RecordPtr e = entry(clock->entryUri());
    EXPECT_NEAR(*e->real("hours"), 1.5, 1e-6);
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_FALSE(clock->stop()); // nothing runs any more
}

TEST_F(RunningClockTest, ResetIsRefusedWhileRunningAndClearsTheDraftAfterwards)
{
    auto clock = makeClock();
    ASSERT_TRUE(clock->start(courseUri(), {}, QStringLiteral("Notes")));
    // Refused while running; the entry, course and description stay as they were.
    EXPECT_FALSE(clock->reset());
    now = T0 + 600;
    ASSERT_TRUE(clock->stop());
    // 600 s is 10 minutes, shown from the stopped entry's hours until the reset.
    EXPECT_EQ(clock->elapsedText(), "0:10");
    ASSERT_TRUE(clock->reset());
    EXPECT_EQ(clock->elapsedText(), "0:00");
    EXPECT_TRUE(clock->entryUri().isEmpty());
    EXPECT_TRUE(clock->courseUri().isEmpty());
    EXPECT_TRUE(clock->description().isEmpty());
}

TEST_F(RunningClockTest, HoursEditedWhileRunningCountAtOnce)
{
    auto clock = makeClock();
    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    now = T0 + 15 * 60;
    EXPECT_EQ(clock->elapsedText(), "0:15");
    RecordPtr e = entry(clock->entryUri());
    e->setValue("hours", Value(2.0));
    ASSERT_FALSE(MediatorFactory::instance().timeEntryMediator().saveContext(*main));
    // 2 h set on the running entry plus 15 elapsed minutes shows as soon as the mediator saves,
    // with no refresh call.
    EXPECT_EQ(clock->elapsedText(), "2:15");
}

TEST_F(RunningClockTest, AClockMadeLaterContinuesFromTheStoredStart)
{
    auto first = makeClock();
    ASSERT_TRUE(first->start(courseUri(), {}, {}));
    // Destroying the first clock leaves both settings keys behind; the second clock reads them
    // back.
    first.reset();

    now = T0 + 2 * 3600 + 5 * 60;
    auto second = makeClock();
    second->refresh();
    EXPECT_TRUE(second->isRunning());
    // The stored start is T0 and now is 2 h 5 min later; the entry holds no hours.
    EXPECT_EQ(second->elapsedText(), "2:05");
}

TEST_F(RunningClockTest, KeysNamingAMissingEntryStopTheClock)
{
    // An entry missing from the store, a string that is no URI, and a URI naming a Project rather
    // than a TimeEntry: each must be dropped.
    for (const char* uri : {"x-coredata://nowhere/TimeEntry/p999", "not a uri", "x-coredata://nowhere/Project/p1"}) {
        SettingsStore::shared().set("runningTimerTimeEntryKey", std::string(uri));
        SettingsStore::shared().set("runningTimerStartDate", std::string("2024-03-04 15:00:00"));
        // Constructing the clock is enough to check the keys and remove both of them.
        auto clock = makeClock();
        EXPECT_FALSE(clock->isRunning()) << uri;
        EXPECT_FALSE(stored("runningTimerTimeEntryKey")) << uri;
        EXPECT_FALSE(stored("runningTimerStartDate")) << uri;
        EXPECT_EQ(clock->elapsedText(), "0:00");
    }
}

TEST_F(RunningClockTest, DeletingTheRunningEntryStopsTheClock)
{
    auto clock = makeClock();
    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    // Connected after the start, so it counts only the stop that the delete causes.
    SignalCount running(clock.get(), &RunningClock::runningChanged);
    auto& mediator = MediatorFactory::instance().timeEntryMediator();
    mediator.deleteEntity(entry(clock->entryUri()), [](const Json&) {});
    EXPECT_FALSE(clock->isRunning());
    EXPECT_EQ(running.count(), 1);
    EXPECT_TRUE(clock->entryUri().isEmpty());
    EXPECT_EQ(clock->elapsedText(), "0:00");
}

TEST_F(RunningClockTest, ImportAdoptsAndReleasesTheServiceClock)
{
    auto clock = makeClock();
    // One time cell keyed RUN for the PK course, holding 1 h, whose clock_start lies 1 h 7 min 30
    // s before T0; current decides whether the service's clock runs on it.
    auto answer = [](bool current) {
        return Json{{"time_cells",
                     {{{"key", "RUN"}, {"hours", 1}, {"date", "2024-03-04"}, {"project_key", "PK"}, {"current", current},
                       {"clock_start", "2024-03-04 14:00:00"}}}},
                    {"modification_date", "2024-03-04 15:00:00"}};
    };
    ASSERT_TRUE(importListAnswer("TimeEntry", answer(true)).ok);
    EXPECT_TRUE(clock->isRunning());
    RecordPtr adopted = Mediator::getObjectByKey("RUN", "TimeEntry", *main);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(clock->entryUri().toStdString(), adopted->uri());
    EXPECT_EQ(clock->elapsedText(), "2:07"); // 1 h stored + 1 h 07 min 30 s since the start, in whole minutes
    // The adopted start is the service's clock_start, not this clock's now.
    EXPECT_EQ(stored("runningTimerStartDate"), "2024-03-04 14:00:00");

    // The same cell with current false makes the clock let go of the entry and clear its keys.
    ASSERT_TRUE(importListAnswer("TimeEntry", answer(false)).ok);
    EXPECT_FALSE(clock->isRunning());
    EXPECT_FALSE(stored("runningTimerTimeEntryKey"));
}

TEST_F(RunningClockTest, AStartAheadOfThisClockNeverTakesTimeAway)
{
    // Adopted from a device whose clock runs ten minutes ahead.
    RecordPtr e = make("TimeEntry", {{"hours", Value(1.0)}, {"dateUTC", Value(Date::fromUnix(1709510400))}});
    // Linking by hand makes the entry usable by the clock without going through start.
    e->setLink("relatedProject", course);
    save();
    auto clock = makeClock();
    // The start stamp is ten minutes after now, so the elapsed time would be negative; it counts
    // as zero, so only the stored hour shows and the stop leaves it at 1.0.
    clock->updateRunningTimeEntry(e->uri(), ModelFormatters::utcTimestampString(T0 + 600));
    ASSERT_TRUE(clock->isRunning());
    EXPECT_EQ(clock->elapsedText(), "1:00");
    ASSERT_TRUE(clock->stop());
    main->refresh(e, false);
    EXPECT_NEAR(*e->real("hours"), 1.0, 1e-6);
}

TEST_F(RunningClockTest, ElapsedTextTicksOnlyWhileRunningAndWatched)
{
    auto clock = makeClock();
    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    EXPECT_FALSE(clock->isTicking()); // nobody shows it

    now = T0 + 20 * 60;
    // Connecting a receiver to elapsedTextChanged is what makes a running clock tick.
    SignalCount text(clock.get(), &RunningClock::elapsedTextChanged);
    EXPECT_TRUE(clock->isTicking());
    // tick is called by name through Qt's meta-object system; each call flips the separator, so
    // the first call hides the colon and the second shows it again.
    QMetaObject::invokeMethod(clock.get(), "tick");
    EXPECT_EQ(clock->elapsedText(), "0 20"); // the separator blinks
    QMetaObject::invokeMethod(clock.get(), "tick");
    EXPECT_EQ(clock->elapsedText(), "0:20");
    QMetaObject::invokeMethod(clock.get(), "tick");
    ASSERT_TRUE(clock->stop());
    // Stopping ends the ticking even with the counter still connected, and the text keeps its
    // colon.
    EXPECT_FALSE(clock->isTicking());
    EXPECT_EQ(clock->elapsedText(), "0:20");
    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    // The counter from before is still connected, so a new start ticks again.
    EXPECT_TRUE(clock->isTicking());
}

TEST_F(RunningClockTest, TickerStopsWhenTheLastWatcherGoes)
{
    auto clock = makeClock();
    ASSERT_TRUE(clock->start(courseUri(), {}, {}));
    auto connection = QObject::connect(clock.get(), &RunningClock::elapsedTextChanged, [] {});
    EXPECT_TRUE(clock->isTicking());
    QObject::disconnect(connection);
    QMetaObject::invokeMethod(clock.get(), "tick");
    // Disconnecting alone does not stop the ticker; the next tick finds no receiver and stops it.
    EXPECT_FALSE(clock->isTicking());
}

} // namespace
} // namespace zorv::test
