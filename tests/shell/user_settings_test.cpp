/*
 * Tests UserSettings, which reads values from a SettingsStore, keeps them cached and posts
 * SettingsWereChanged through a NotificationCenter; the tests also cover the locale helpers and
 * the key catalogue it uses. Each fixture test gets an in-memory store, a center, a UserSettings
 * built on both, the locale set to en_US.UTF-8, and an observer that counts posts and keeps the
 * last sender. Stored values reach the getters only through readSettings, a setter or a validator,
 * so tests write the store first and read after. Table tests build a fresh store and UserSettings
 * for each case, so one case's values never reach the next.
 */
#include "format/model_formatters.h"
#include "shell/locale_data.h"
#include "shell/settings_keys.h"
#include "shell/user_settings.h"

#include "printers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using zorv::Decimal;
using zorv::ModelFormatters;
using zorv::NotificationCenter;
using zorv::SettingsStore;
using zorv::SettingsValue;
using zorv::UserSettings;
namespace keys = zorv::settings_keys;

namespace {

// Dereferences the optional from fromString without a check, so callers pass only literals that
// parse, such as "0.5".
Decimal dec(const char* text)
{
    return *Decimal::fromString(text);
}

// Sets the locale variables for one test and puts the old ones back.
class ScopedLocaleEnv {
public:
    // Arguments go to LC_ALL, LC_MESSAGES and LANG in that order; a null argument unsets that
    // variable, so each case starts from exactly the three values given.
    explicit ScopedLocaleEnv(const char* lcAll, const char* lcMessages = nullptr, const char* lang = nullptr)
    {
        const char* values[] = { lcAll, lcMessages, lang };
        for (int i = 0; i < 3; ++i) {
            const char* old = std::getenv(names_[i]);
            // Keeps "was unset" apart from "was empty", so the destructor can restore the same
            // state and not just an empty variable.
            saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
            if (values[i])
                setenv(names_[i], values[i], 1);
            else
                unsetenv(names_[i]);
        }
    }
    // Restores each variable by the same index, removing again those that were unset before.
    ~ScopedLocaleEnv()
    {
        for (int i = 0; i < 3; ++i) {
            if (saved_[i])
                setenv(names_[i], saved_[i]->c_str(), 1);
            else
                unsetenv(names_[i]);
        }
    }

private:
    // Index i in names_, saved_ and the constructor's values array always refers to the same
    // variable.
    static constexpr const char* names_[3] = { "LC_ALL", "LC_MESSAGES", "LANG" };
    std::optional<std::string> saved_[3];
};

class UserSettingsTest : public ::testing::Test {
protected:
    // settings takes store and center by their members, which works only because both are
    // declared, and so built, before settings; reordering the members would hand it unbuilt
    // objects.
    UserSettingsTest()
        : settings(store, center)
    {
        // The handle pairs the center with the id returned by addObserver.
        observer = zorv::ObserverHandle(center,
            center.addObserver(zorv::notifications::SettingsWereChanged, nullptr, [this](const zorv::Notification& n) {
                // Each post is counted and its sender kept, so tests can check both how often
                // readSettings posts and that the post came from the settings object.
                ++posts;
                lastSender = n.sender;
            }));
    }

    // Declared first, so the locale is set before the store and settings are built and is restored
    // only after they are gone.
    ScopedLocaleEnv locale { "en_US.UTF-8" };
    SettingsStore store; // in memory
    NotificationCenter center;
    UserSettings settings;
    zorv::ObserverHandle observer;
    int posts = 0;
    const void* lastSender = nullptr;
};

// Expected results after readSettings; the defaults are what an empty store yields: 0 hours, no
// currency, decimals off, weekend {1, 7}, a default Decimal rate and unit "km".
struct Effective {
    float hours = 0;
    std::optional<std::string> currency {};
    bool decimals = false;
    std::set<int> weekend { 1, 7 };
    Decimal rate {};
    std::string unit = "km";
};

// Each local_ key beats its account key when present; an empty local currency still wins, while a
// null local currency, rate or unit falls through to the account value, and a null local decimal
// switch gives false despite the account's true.
TEST_F(UserSettingsTest, LocalValuesWinOverTheAccountsAndNullIsSkippedOnlyForMileage)
{
    const struct {
        const char* name;
        SettingsValue::Dictionary stored;
        Effective expected;
    } cases[] = {
        { "nothing stored", {}, {} },
        { "local hours over server", { { "local_daily_work_hours", 7.5 }, { "daily_work_hours", 8 } }, { .hours = 7.5f } },
        { "server hours", { { "daily_work_hours", 8 } }, { .hours = 8 } },
        { "hours as decimal", { { "local_daily_work_hours", Decimal(8) } }, { .hours = 8 } },
        { "local currency over server", { { "local_base_currency", "€" }, { "base_currency", "USD" } }, { .currency = "€" } },
        { "server currency", { { "base_currency", "USD" } }, { .currency = "USD" } },
        { "empty local currency", { { "local_base_currency", "" }, { "base_currency", "USD" } }, { .currency = "" } },
        { "null local currency", { { "local_base_currency", nullptr }, { "base_currency", "USD" } }, { .currency = "USD" } },
        { "local false over server true", { { "local_display_time_as_number", false }, { "display_time_as_number", true } }, {} },
        { "local null over server true", { { "local_display_time_as_number", nullptr }, { "display_time_as_number", true } }, {} },
        { "server decimals", { { "display_time_as_number", true } }, { .decimals = true } },
        { "local weekend over server", { { "local_weekend_days", SettingsValue::Array { 6, 7 } }, { "weekend_days", SettingsValue::Array { 1 } } }, { .weekend = { 6, 7 } } },
        { "server empty weekend", { { "weekend_days", SettingsValue::Array {} } }, { .weekend = {} } },
        { "local rate over server", { { "local_mileage_base_rate", dec("0.5") }, { "mileage_base_rate", dec("0.75") } }, { .rate = dec("0.5") } },
        { "null local rate", { { "local_mileage_base_rate", nullptr }, { "mileage_base_rate", 0.75 } }, { .rate = dec("0.75") } },
        { "null rates", { { "local_mileage_base_rate", nullptr }, { "mileage_base_rate", nullptr } }, {} },
        { "local unit over server", { { "local_mileage_unit", "mi" }, { "mileage_unit", "km" } }, { .unit = "mi" } },
        { "null local unit", { { "local_mileage_unit", nullptr }, { "mileage_unit", "mi" } }, { .unit = "mi" } },
        { "null units", { { "local_mileage_unit", nullptr }, { "mileage_unit", nullptr } }, {} },
    };
    // Every case gets its own store and UserSettings; only the center is shared, and this test
    // does not check posts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsStore store;
        for (const auto& [k, v] : c.stored)
            store.set(k, v);
        UserSettings s(store, center);
        s.readSettings();
        EXPECT_FLOAT_EQ(s.dailyWorkHours(), c.expected.hours);
        EXPECT_EQ(s.currencySymbol(), c.expected.currency);
        EXPECT_EQ(s.showTimeAsDecimals(), c.expected.decimals);
        EXPECT_EQ(s.weekendDays(), c.expected.weekend);
        // The rate is present even when both keys are missing or null, because readSettings falls
        // back to a last-resort value that equals a default Decimal.
        ASSERT_TRUE(s.mileageBaseRate());
        EXPECT_EQ(*s.mileageBaseRate(), c.expected.rate);
        EXPECT_EQ(s.mileageUnit(), c.expected.unit);
    }
}

// The account keys are set first to show that the local defaults written by
// setDefaultOfflineValues win over them once readSettings runs.
TEST_F(UserSettingsTest, OfflineDefaultsAreLocalAndWinExceptForDecimalTime)
{
    store.set(keys::DailyWorkHours, 6);
    store.set(keys::BaseCurrency, "CHF");
    store.set(keys::WeekendDays, SettingsValue::Array { 1 });
    store.set(keys::MileageUnit, "mi");
    store.set(keys::MileageBaseRate, 0.3);
    store.set(keys::DisplayTimeAsNumber, true);

    settings.setDefaultOfflineValues();
    EXPECT_EQ(store.value(keys::LocalDailyWorkHours), SettingsValue(Decimal(8)));
    EXPECT_EQ(store.value(keys::LocalMileageBaseRate), SettingsValue(dec("0.5")));
    // The weekend is stored as the array {7, 1}, yet weekendDays returns the set {1, 7}, so stored
    // order does not matter.
    EXPECT_EQ(store.value(keys::LocalWeekendDays), SettingsValue(SettingsValue::Array { 7, 1 }));
    // Writing the defaults posts nothing; only the later readSettings can notify.
    EXPECT_EQ(posts, 0);

    settings.readSettings();
    EXPECT_FLOAT_EQ(settings.dailyWorkHours(), 8);
    // "$" comes from the en_US locale the fixture sets.
    EXPECT_EQ(settings.currencySymbol(), "$");
    EXPECT_EQ(settings.weekendDays(), (std::set<int> { 1, 7 }));
    EXPECT_EQ(settings.mileageUnit(), "km");
    EXPECT_EQ(*settings.mileageBaseRate(), dec("0.5"));
    // The account's true still shows, since the offline defaults leave the decimal switch to the
    // account.
    EXPECT_TRUE(settings.showTimeAsDecimals());
}

TEST_F(UserSettingsTest, ReadSettingsPostsOnlyWhenACachedValueChanged)
{
    settings.readSettings(); // the rate and unit go from none to their last resort
    // The first read posts once, not once per changed value.
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(lastSender, &settings);
    settings.readSettings();
    EXPECT_EQ(posts, 1);

    store.set(keys::LocalDailyWorkHours, 7.5);
    settings.readSettings();
    settings.readSettings();
    // One change gives one post; the second read finds the cache already equal to the store.
    EXPECT_EQ(posts, 2);

    // Numerically equal rate: no change.
    store.set(keys::LocalMileageBaseRate, dec("0.50"));
    settings.readSettings();
    store.set(keys::LocalMileageBaseRate, 0.5);
    settings.readSettings();
    // Decimal 0.50 moves the rate from its last resort and posts; the double 0.5 compares equal to
    // it, so posts go from 2 to 3 only.
    EXPECT_EQ(posts, 3);

    // Hours and weekend days keep their cached values once their keys are gone.
    store.set(keys::LocalWeekendDays, SettingsValue::Array { 1 });
    settings.readSettings();
    store.remove(keys::LocalDailyWorkHours);
    store.remove(keys::LocalWeekendDays);
    settings.readSettings();
    EXPECT_FLOAT_EQ(settings.dailyWorkHours(), 7.5);
    EXPECT_EQ(settings.weekendDays(), std::set<int> { 1 });
    // Setting the weekend to {1} posts the fourth time; removing both keys then posts nothing,
    // because the cached hours and weekend stay as they were.
    EXPECT_EQ(posts, 4);
}

TEST_F(UserSettingsTest, WeekendDaysLoadOnFirstUse)
{
    store.set(keys::WeekendDays, SettingsValue::Array { 6 });
    // No readSettings ran, so the first call reads the weekend from the store, here the account's
    // {6}.
    EXPECT_TRUE(settings.isNonWorkingDay(6));
    EXPECT_FALSE(settings.isNonWorkingDay(7));

    UserSettings fresh(store, center);
    // Written after construction but before the first weekendDays call, so the fresh object still
    // sees it.
    store.set(keys::LocalWeekendDays, SettingsValue::Array { 1, 2 });
    EXPECT_EQ(fresh.weekendDays(), (std::set<int> { 1, 2 }));

    SettingsStore empty;
    // With no key at all the weekend falls back to {1, 7}.
    EXPECT_EQ(UserSettings(empty, center).weekendDays(), (std::set<int> { 1, 7 }));
}

// Days are numbered 1 for Sunday to 7 for Saturday; a set matching a named pattern gets that name,
// otherwise each working day's short name is listed with a leading space, e.g. weekend {7} leaves
// Sun to Fri.
TEST_F(UserSettingsTest, WorkingDaysDescription)
{
    const struct {
        std::set<int> weekend;
        const char* expected;
    } cases[] = {
        { { 1, 7 }, "Weekdays" },
        { { 2, 3, 4, 5, 6 }, "Weekends" },
        { {}, "Everyday" },
        { { 1, 2, 3, 4, 5, 6, 7 }, "No workdays" },
        { { 1, 6, 7 }, " Mon Tue Wed Thu" },
        { { 7 }, " Sun Mon Tue Wed Thu Fri" },
        { { 1, 3, 5, 7 }, " Mon Wed Fri" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserSettings::describeWorkingDays(c.weekend), c.expected);

    // setWeekendDays writes the local key and updates the cached description without a
    // readSettings.
    settings.setWeekendDays({ 2, 3, 4, 5, 6 });
    EXPECT_EQ(store.value(keys::LocalWeekendDays), SettingsValue(SettingsValue::Array { 2, 3, 4, 5, 6 }));
    EXPECT_EQ(settings.workingDaysDescription(), "Weekends");

    // The day names follow the locale current at the call, so German abbreviations appear once the
    // environment changes.
    ScopedLocaleEnv german("de_DE.UTF-8");
    EXPECT_EQ(UserSettings::describeWorkingDays({ 1, 6, 7 }), " Mo. Di. Mi. Do.");
}

// The label follows the unit cached by readSettings, so each change to the store is followed by a
// read.
TEST_F(UserSettingsTest, MileageUnitLabel)
{
    store.set(keys::LocalMileageUnit, "km");
    settings.readSettings();
    EXPECT_EQ(settings.mileageUnitLabel(), "Kilometers");
    store.set(keys::LocalMileageUnit, "mi");
    settings.readSettings();
    EXPECT_EQ(settings.mileageUnitLabel(), "Miles");
}

TEST_F(UserSettingsTest, LabelsGoThroughTheStringTable)
{
    // The angle brackets make it visible that each label went through the translator.
    ModelFormatters::setTranslator([](const std::string& text) { return "<" + text + ">"; });
    store.set(keys::LocalMileageUnit, "km");
    settings.readSettings();
    EXPECT_EQ(settings.mileageUnitLabel(), "<Kilometers>");
    for (const auto& [weekend, text] : std::vector<std::pair<std::set<int>, std::string>>{
             { { 1, 7 }, "<Weekdays>" }, { { 2, 3, 4, 5, 6 }, "<Weekends>" }, { {}, "<Everyday>" }, { { 1, 2, 3, 4, 5, 6, 7 }, "<No workdays>" } })
        EXPECT_EQ(UserSettings::describeWorkingDays(weekend), text);
    // Clears the translator so later tests see plain labels.
    ModelFormatters::setTranslator(nullptr);
}

// Accepts a number with leading spaces and an optional trailing "h"; rejects zero, text that is
// not a number, a leading letter, the empty string and values that do not fit a float.
TEST_F(UserSettingsTest, DailyWorkHoursInput)
{
    const struct {
        const char* text;
        std::optional<double> accepted;
    } cases[] = {
        { "7.5h", 7.5 },
        { "8", 8.0 },
        { " 6.25", 6.25 },
        { "0", std::nullopt },
        { "0.0", std::nullopt },
        { "x", std::nullopt },
        { "", std::nullopt },
        { "h8", std::nullopt },
        { "1e39", std::nullopt }, // beyond a 32-bit real
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UserSettings::parseDailyWorkHours(c.text), c.accepted);
    }

    store.set(keys::LocalDailyWorkHours, 6);
    settings.readSettings();
    const int before = posts;
    // A rejected input leaves the stored 6 and the post count as they were.
    EXPECT_FALSE(settings.validateDailyWorkHours("x"));
    EXPECT_EQ(store.value(keys::LocalDailyWorkHours), SettingsValue(6));
    EXPECT_EQ(posts, before);

    // An accepted input is stored as a real, updates the cached hours and posts exactly once.
    EXPECT_TRUE(settings.validateDailyWorkHours("7.5h"));
    EXPECT_EQ(store.real(keys::LocalDailyWorkHours), 7.5);
    EXPECT_FLOAT_EQ(settings.dailyWorkHours(), 7.5);
    EXPECT_EQ(posts, before + 1);
}

// The second argument is the locale's own symbol; the empty string, the listed symbols and the
// listed uppercase three-letter codes are accepted, while lowercase, unknown or space-padded text
// is not.
TEST_F(UserSettingsTest, CurrencySymbolInput)
{
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        { "", true },
        { "$", true },
        { "€", true },
        { "Дин.", true },
        { "Z$", true },
        { "USD", true },
        { "ZWL", true },
        { "usd", false },
        { "EURO", false },
        { " $", false },
        { "Fr.", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UserSettings::isAcceptedCurrencySymbol(c.text, "$"), c.accepted);
    }
    // "Fr." is rejected above but accepted here, because it equals the locale symbol passed in.
    EXPECT_TRUE(UserSettings::isAcceptedCurrencySymbol("Fr.", "Fr."));
    // Pins the sizes of the symbol and code tables, 64 and 181, so any change to either table
    // shows up here.
    EXPECT_EQ(UserSettings::acceptedCurrencySymbols().size(), 64u);
    EXPECT_EQ(UserSettings::acceptedCurrencyCodes().size(), 181u);

    store.set(keys::BaseCurrency, "GBP");
    // A rejected symbol writes nothing, so the local key stays absent.
    EXPECT_FALSE(settings.validateCurrencySymbol("usd"));
    EXPECT_FALSE(store.contains(keys::LocalBaseCurrency));

    EXPECT_TRUE(settings.validateCurrencySymbol("€"));
    EXPECT_EQ(settings.currencySymbol(), "€");

    // Empty is the choice of no symbol, not a return to the locale's.
    EXPECT_TRUE(settings.validateCurrencySymbol(""));
    EXPECT_EQ(store.string(keys::LocalBaseCurrency), "");
    EXPECT_EQ(settings.currencySymbol(), "");
}

TEST_F(UserSettingsTest, DecimalTimeSwitchOverridesTheAccount)
{
    store.set(keys::DisplayTimeAsNumber, true);
    settings.readSettings();
    EXPECT_TRUE(settings.showTimeAsDecimals());
    // The switch writes the local key, and a local false wins over the account's true.
    settings.setShowTimeAsDecimals(false);
    EXPECT_EQ(store.value(keys::LocalDisplayTimeAsNumber), SettingsValue(false));
    EXPECT_FALSE(settings.showTimeAsDecimals());
}

// LC_ALL comes first, then LC_MESSAGES, then LANG; an empty LC_ALL counts as unset, C and POSIX
// give en_US even when LC_MESSAGES is set, and the codeset and "@" modifier are stripped, so
// "de_DE.UTF-8@euro" gives "de_DE".
TEST(LocaleDataTest, LocaleFromEnvironment)
{
    const struct {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* expected;
    } cases[] = {
        { nullptr, nullptr, nullptr, "en_US" },
        { "C.UTF-8", "de_DE.UTF-8", nullptr, "en_US" },
        { "POSIX", nullptr, nullptr, "en_US" },
        { "", "de_DE.UTF-8@euro", "fr_FR.UTF-8", "de_DE" },
        { nullptr, nullptr, "fr_CA.UTF-8", "fr_CA" },
    };
    for (const auto& c : cases) {
        ScopedLocaleEnv env(c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(zorv::locale_data::userLocaleId(), c.expected);
    }
}

TEST(LocaleDataTest, CurrencySymbols)
{
    using zorv::locale_data::currencySymbol;
    EXPECT_EQ(currencySymbol("en_US"), "$");
    EXPECT_EQ(currencySymbol("de_DE"), "€");
    EXPECT_EQ(currencySymbol("en_GB"), "£");
    // A bare language code also resolves, giving the euro for "de".
    EXPECT_EQ(currencySymbol("de"), "€");
    ScopedLocaleEnv env("C.UTF-8");
    // The C locale maps to en_US and so to "$".
    EXPECT_EQ(zorv::locale_data::userCurrencySymbol(), "$");
}

// Every key in the catalogue is unique, every reset key is in it and none starts with "local_", so
// resetting the store spares local values; sync date keys must be catalogued too.
TEST(SettingsKeysTest, ResetAndSyncKeysBelongToTheCatalogueAndSpareLocalValues)
{
    const std::set<std::string_view> all(keys::AllKeys.begin(), keys::AllKeys.end());
    EXPECT_EQ(all.size(), keys::AllKeys.size()) << "duplicate key";
    for (auto key : keys::StoreResetKeys) {
        EXPECT_TRUE(all.contains(key)) << key;
        EXPECT_NE(key.substr(0, 6), "local_") << key;
    }
    for (auto key : keys::SyncDateKeys)
        EXPECT_TRUE(all.contains(key)) << key;
}

TEST(SharedInstancesTest, UserSettingsInstanceUsesTheSharedStore)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-shared-XXXXXX").string();
    // mkdtemp replaces the X's in place with a unique name and creates that directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path file = std::filesystem::path(pattern) / "settings.plist";

    SettingsStore::configureShared(file);
    EXPECT_EQ(SettingsStore::shared().path(), file);
    ScopedLocaleEnv env("C.UTF-8");
    // instance() writes through the shared store, and the C locale makes its currency default "$".
    UserSettings::instance().setDefaultOfflineValues();
    EXPECT_EQ(SettingsStore::shared().string(keys::LocalBaseCurrency), "$");
    ASSERT_TRUE(SettingsStore::shared().flush());
    // A separate store opened on the same file sees the defaults, which shows that flush wrote
    // them to disk.
    EXPECT_EQ(SettingsStore(file).string(keys::LocalMileageUnit), "km");

    // Moves the shared store to another path before the directory is removed.
    SettingsStore::configureShared(std::filesystem::path(pattern) / "unused.plist");
    std::filesystem::remove_all(pattern);
}

} // namespace
