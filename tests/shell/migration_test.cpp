/*
 * Tests Migrator against stores and settings laid out as older releases left them. OldStoreTest
 * opens the store once so the current tables exist, then writes rows directly through its own
 * SQLite connection and writes a settings property list. migrate() reopens the store and runs
 * Migrator::migrate with a given release text. Versions are compared as numbers from
 * versionNumber, and which steps run follows from the app and data-model versions found in the
 * settings. Dates are checked as raw reals read back from the tables, on the scale instantOf
 * produces.
 */
#include "format/model_formatters.h"
#include "shell/settings_keys.h"
#include "store/database.h"
#include "store/migration.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <QTimeZone>

#include <fstream>

namespace keys = zorv::settings_keys;
using zorv::Migrator;
using zorv::ModelFormatters;
using zorv::ObjectContext;
using zorv::PersistentStore;
using zorv::SettingsStore;

namespace {

// Turns a wall-clock time in the named zone into seconds since the Unix epoch less a fixed offset.
// Rows are written and expectations computed with this same function, so both sides use one scale.
double instantOf(int y, int m, int d, int hh, int mm, const char* zone)
{
    QDateTime t(QDate(y, m, d), QTime(hh, mm), QTimeZone(zone));
    return static_cast<double>(t.toSecsSinceEpoch()) - 978307200.0;
}

// UTC midnight of a day on that scale: the value a converted date column should hold for that day.
double utcDay(int y, int m, int d) { return instantOf(y, m, d, 0, 0, "UTC"); }

// A store as an older release left it: rows written straight through SQLite, legacy local-time
// dates only, and settings in an XML property list.
class OldStoreTest : public ::testing::Test {
protected:
    // The first open creates the current tables, so the raw INSERTs below have columns such as
    // ZDATEUTC to fill. The test's own connection then stays open until TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("zorv.sqlite").toStdString();
        settingsPath = dir.filePath("settings.plist").toStdString();
        PersistentStore::open(path); // the current layout, as the open upgrades it
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    }
    void TearDown() override
    {
        sqlite3_close(db);
        // The time-zone override is set through a static call, so it is cleared here for the tests
        // that follow.
        ModelFormatters::setTimeZoneForTesting(std::nullopt);
    }

    // Runs one or more statements and fails the test on any error, printing SQLite's message and
    // the statement text.
    void sql(const std::string& text)
    {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << text;
    }
    // Records in Z_PRIMARYKEY the highest primary key in use for an entity, to match the rows the
    // tests insert by hand.
    void setMax(const char* entity, int max)
    {
        sql("UPDATE Z_PRIMARYKEY SET Z_MAX = " + std::to_string(max) + " WHERE Z_NAME = '" + entity + "'");
    }
    // Returns the first column of the first row as a double, or -1 when there is no row or the
    // value is NULL. A date that stayed empty therefore reads as -1 rather than 0. COUNT(*)
    // results come back through the same conversion.
    double real(const std::string& query)
    {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr), SQLITE_OK) << query;
        double v = -1;
        if (sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_type(st, 0) == SQLITE_NULL ? -1 : sqlite3_column_double(st, 0);
        sqlite3_finalize(st);
        return v;
    }
    // Replaces the whole settings file with one dictionary holding the given entries. An empty
    // text makes an empty dictionary.
    void writeSettings(const std::string& entries)
    {
        std::ofstream out(settingsPath);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\"><dict>"
            << entries << "</dict></plist>\n";
    }
    // Opens its own store and main context, as a program start would, and returns what the
    // migration reports. release is the running program's version text.
    Migrator::Result migrate(SettingsStore& settings, const char* release = "1.8")
    {
        auto store = PersistentStore::open(path);
        ObjectContext main(store);
        return Migrator::migrate(store, main, settings, release);
    }

    QTemporaryDir dir;
    std::string path;
    std::string settingsPath;
    sqlite3* db = nullptr;
};

} // namespace

// Each dotted part after the first takes two decimal places: "1.0.4" is 1·1000000 + 0·10000 +
// 4·100 = 1000400. A fifth part is dropped, a part with no leading digits counts as 0 ("1.x"), and
// a part's leading digits are kept ("3b.1" gives 3010000).
TEST(MigratorVersion, NumbersFromDottedTexts)
{
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1.8", 1080000}, {"1.2", 1020000}, {"1.7", 1070000}, {"1.0.4", 1000400}, {"1.0.15", 1001500},
        {"", 0}, {"0.1.0", 10000}, {"2.3.4.5", 2030405}, {"1.2.3.4.5", 1020304}, {"1.x", 1000000}, {"3b.1", 3010000},
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(Migrator::versionNumber(text), number) << text;
}

// Settings steps follow the stored app version and model steps follow the stored data-model
// version. Each step runs only when the stored number is below its target. Example: "1.0.14" is
// 1001400, not below 1000400 but below 1001500, so only the second settings step runs, and data
// model "1.7" already meets the last model step's target.
TEST_F(OldStoreTest, StepsFollowTheStoredVersions)
{
    struct Case {
        const char* name;
        const char* settings; // plist entries
        const char* release;
        std::vector<std::string> steps;
    };
    const std::string all0 = "migrateSettings0To1000400", s1 = "migrateSettings1000400To1001500",
                      m0 = "migrateModel0To1010000", m1 = "migrateModel1010000To1020000",
                      m2 = "migrateModel1020000To1070000";
    // No user name and no versions means a new installation, and an empty user name counts the
    // same. When the running release is older than the recorded app version, no step runs.
    const Case cases[] = {
        {"new installation", "", "1.8", {}},
        {"signed in, nothing recorded", "<key>username</key><string>ann</string>", "1.8", {all0, s1, m0, m1, m2}},
        {"1.0.4 with data 1.1",
         "<key>appVersionNumber</key><string>1.0.4</string><key>dataModelVersion</key><string>1.1</string>", "1.8",
         {s1, m1, m2}},
        {"1.0.15 with data 1.2",
         "<key>appVersionNumber</key><string>1.0.15</string><key>dataModelVersion</key><string>1.2</string>", "1.8",
         {m2}},
        {"1.0.14 with data 1.7",
         "<key>appVersionNumber</key><string>1.0.14</string><key>dataModelVersion</key><string>1.7</string>", "1.8",
         {s1}},
        {"up to date", "<key>appVersionNumber</key><string>1.8</string><key>dataModelVersion</key><string>1.8</string>",
         "1.8", {}},
        {"user signed out, release known", "<key>appVersionNumber</key><string>1.7</string>", "1.8", {m0, m1, m2}},
        {"running release older than the recorded one",
         "<key>appVersionNumber</key><string>1.0.4</string><key>dataModelVersion</key><string>1.8</string>", "0.1.0",
         {}},
        {"empty user name is no installation", "<key>username</key><string></string>", "1.8", {}},
    };
    for (const auto& c : cases) {
        writeSettings(c.settings);
        SettingsStore settings(settingsPath);
        auto result = migrate(settings, c.release);
        EXPECT_TRUE(result.ok) << c.name;
        EXPECT_EQ(result.steps, c.steps) << c.name;
        // Every case, including those with no steps, ends with the data-model version at "1.8" and
        // the app version at the running release.
        EXPECT_EQ(settings.string(keys::DataModelVersion), "1.8") << c.name;
        EXPECT_EQ(settings.string(keys::AppVersionNumber), c.release) << c.name;
    }
}

// The running release must count as newer than every release whose settings it migrates, or an
// installation that recorded "1.0.4" would never get its section caches dropped.
TEST_F(OldStoreTest, ThisReleaseRunsTheStepsOfOlderReleases)
{
    // With the same stored versions, release "0.1.0" ran no step in the previous test, while an
    // empty release text here still runs the 1.0.4 settings step.
    EXPECT_GE(Migrator::versionNumber(Migrator::releaseVersion()), Migrator::versionNumber("1.8"));
    writeSettings("<key>appVersionNumber</key><string>1.0.4</string><key>dataModelVersion</key><string>1.8</string>");
    SettingsStore settings(settingsPath);
    auto result = migrate(settings, "");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.steps, std::vector<std::string>{"migrateSettings1000400To1001500"});
}

// The first settings step runs for a signed-in user with no recorded version. It removes the Task
// and Client sync-date keys and keeps PersonCost.
TEST_F(OldStoreTest, FirstSettingsStepForgetsTheOldSyncDates)
{
    writeSettings("<key>username</key><string>ann</string>"
                  "<key>Task</key><string>2011-01-01 10:00:00</string>"
                  "<key>Client</key><string>2011-01-01 10:00:00</string>"
                  "<key>PersonCost</key><string>2011-01-01 10:00:00</string>");
    SettingsStore settings(settingsPath);
    ASSERT_TRUE(migrate(settings).ok);
    EXPECT_FALSE(settings.contains("Task"));
    EXPECT_FALSE(settings.contains("Client"));
    EXPECT_TRUE(settings.contains("PersonCost"));
}

// Legacy columns hold local instants, and the copy must take the local calendar day. Example:
// 23:30 on 4 March in Los Angeles is already 5 March in UTC but must become utcDay(2024, 3, 4).
// 00:15 on 9 March in Tokyo is still 8 March in UTC but must become 9 March.
TEST_F(OldStoreTest, LegacyDatesBecomeTheirLocalDayOnce)
{
    for (const char* zone : {"America/Los_Angeles", "Asia/Tokyo", "UTC"}) {
        SCOPED_TRACE(zone);
        ModelFormatters::setTimeZoneForTesting(zone);
        const double lateEvening = instantOf(2024, 3, 4, 23, 30, zone);
        const double earlyMorning = instantOf(2024, 3, 9, 0, 15, zone);
        const double kept = utcDay(2020, 1, 1);
        // Each zone starts from empty tables because the rows use fixed keys.
        sql("DELETE FROM ZTIMEENTRY; DELETE FROM ZTASK; DELETE FROM ZVARIABLEINCOME; DELETE FROM ZEXPENSE");
        sql("INSERT INTO ZTIMEENTRY (Z_PK, ZDATETIME, ZHOURS) VALUES (1, " + std::to_string(lateEvening) + ", 1.5)");
        // Row 2 and the variable income's end date already hold a UTC day, and the migration must
        // leave them as they are; a NULL legacy end date must not overwrite the stored one.
        sql("INSERT INTO ZTIMEENTRY (Z_PK, ZDATEUTC, ZHOURS) VALUES (2, " + std::to_string(kept) + ", 2)");
        sql("INSERT INTO ZTASK (Z_PK, ZNAME, ZDUEDATE) VALUES (1, 'Study', " + std::to_string(earlyMorning) + ")");
        sql("INSERT INTO ZVARIABLEINCOME (Z_PK, ZSTARTDATE, ZENDDATE, ZENDDATEUTC) VALUES (1, " +
            std::to_string(lateEvening) + ", NULL, " + std::to_string(kept) + ")");
        sql("INSERT INTO ZEXPENSE (Z_PK, ZDATETIME, ZAMOUNT) VALUES (1, " + std::to_string(earlyMorning) + ", '12.5')");
        setMax("TimeEntry", 2);
        setMax("Task", 1);
        setMax("VariableIncome", 1);
        setMax("Expense", 1);
        // Data model 1.2 with app 1.0.15 means only the 1.2-to-1.7 model step runs, and that step
        // must do the copy.
        writeSettings("<key>username</key><string>ann</string><key>dataModelVersion</key><string>1.2</string>"
                      "<key>appVersionNumber</key><string>1.0.15</string>");

        SettingsStore settings(settingsPath);
        auto first = migrate(settings);
        ASSERT_TRUE(first.ok) << first.error;
        EXPECT_EQ(real("SELECT ZDATEUTC FROM ZTIMEENTRY WHERE Z_PK = 1"), utcDay(2024, 3, 4));
        EXPECT_EQ(real("SELECT ZDATEUTC FROM ZTIMEENTRY WHERE Z_PK = 2"), kept);
        EXPECT_EQ(real("SELECT ZDUEDATEUTC FROM ZTASK WHERE Z_PK = 1"), utcDay(2024, 3, 9));
        EXPECT_EQ(real("SELECT ZDATEUTC FROM ZEXPENSE WHERE Z_PK = 1"), utcDay(2024, 3, 9));
        EXPECT_EQ(real("SELECT ZSTARTDATEUTC FROM ZVARIABLEINCOME WHERE Z_PK = 1"), utcDay(2024, 3, 4));
        EXPECT_EQ(real("SELECT ZENDDATEUTC FROM ZVARIABLEINCOME WHERE Z_PK = 1"), kept);

        // The next start finds "1.8" and leaves the store alone.
        sql("UPDATE ZTIMEENTRY SET ZDATEUTC = " + std::to_string(kept) + " WHERE Z_PK = 1");
        // Row 1 was set back to kept, so a second copy would show as a change back to 4 March.
        auto second = migrate(settings);
        EXPECT_TRUE(second.steps.empty());
        EXPECT_EQ(real("SELECT ZDATEUTC FROM ZTIMEENTRY WHERE Z_PK = 1"), kept);
    }
}

// 301 rows at one-hour steps from 1 January; with pages of 300 rows they take two pages. Row 301
// lies 301 hours, or 12 days and 13 hours, after 1 January 00:00 UTC, so its day is 13 January.
TEST_F(OldStoreTest, DatesAreCopiedInPagesOf300)
{
    ModelFormatters::setTimeZoneForTesting("UTC");
    // All inserts go into one transaction, so they are not committed one at a time.
    sql("BEGIN");
    for (int pk = 1; pk <= 301; ++pk)
        sql("INSERT INTO ZTIMEENTRY (Z_PK, ZDATETIME) VALUES (" + std::to_string(pk) + ", " +
            std::to_string(utcDay(2024, 1, 1) + pk * 3600.0) + ")");
    sql("COMMIT");
    setMax("TimeEntry", 301);

    auto store = PersistentStore::open(path);
    ObjectContext worker(store);
    // The pass is called directly with the legacy-to-UTC attribute pair, so no version check in
    // migrate takes part.
    auto pass = Migrator::updateUTCDatesForEntityInContext(worker, "TimeEntry", {{"dateTime", "dateUTC"}});
    EXPECT_TRUE(pass.ok);
    EXPECT_EQ(pass.records, 301u);
    EXPECT_EQ(pass.pages, 2u);
    EXPECT_EQ(real("SELECT COUNT(*) FROM ZTIMEENTRY WHERE ZDATEUTC IS NULL"), 0);
    EXPECT_EQ(real("SELECT ZDATEUTC FROM ZTIMEENTRY WHERE Z_PK = 301"), utcDay(2024, 1, 13));
}

// A write lock held on the test's own connection makes the migration's save fail. The error must
// name the entity, and both versions must keep their old values so the steps run again on the next
// start.
TEST_F(OldStoreTest, AFailedSaveLeavesTheVersionsForTheNextStart)
{
    ModelFormatters::setTimeZoneForTesting("UTC");
    sql("INSERT INTO ZTIMEENTRY (Z_PK, ZDATETIME) VALUES (1, " + std::to_string(utcDay(2024, 1, 1)) + ")");
    setMax("TimeEntry", 1);
    writeSettings("<key>username</key><string>ann</string><key>dataModelVersion</key><string>1.2</string>"
                  "<key>appVersionNumber</key><string>1.0.15</string>");
    SettingsStore settings(settingsPath);
    sql("BEGIN IMMEDIATE"); // another program holds the write lock
    auto result = migrate(settings);
    // The lock is released only after migrate returns, so it is held for the whole migration.
    sql("ROLLBACK");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("TimeEntry"), std::string::npos) << result.error;
    EXPECT_EQ(settings.string(keys::DataModelVersion), "1.2");
    EXPECT_EQ(settings.string(keys::AppVersionNumber), "1.0.15");
}
