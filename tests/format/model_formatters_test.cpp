/*
 * Tests ModelFormatters, whose static functions read shared state: a locale, a time zone, a
 * display-settings provider and a translator. The fixture pins locale and zone before each test
 * and clears all four afterwards, so no test sees another's settings. Cases cover display text for
 * hours, amounts, percentages, dates and times; locale-aware scanning of typed text; fixed server
 * forms that ignore the locale; civil-day arithmetic; locale and zone taken from the environment;
 * and identical results under concurrent calls. Several expected texts hold non-breaking spaces,
 * which differ from ordinary spaces in comparisons.
 */
#include "format/model_formatters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using zorv::CivilDate;
using zorv::Decimal;
using zorv::DisplaySettings;
using zorv::Instant;
using zorv::ModelFormatters;

namespace {

const std::string NNBSP = "\u202f"; // ICU 72: before AM/PM, French grouping
const std::string NBSP = "\u00a0";  // ICU 72: German and French currency texts

// value() throws when the text is rejected, and the test then fails with that exception.
Decimal D(const char* text) { return Decimal::fromString(text).value(); }

// Gives the instant of midnight UTC at the start of the civil date.
Instant utcDay(int y, int m, int d) { return zorv::utcDayInstant(CivilDate{y, m, d}); }

// Every test pins its locale and zone; the shared state is put back afterwards.
class Formatters : public ::testing::Test {
protected:
    // The default zone matters: the 2012 cases fall before the spring clock change, when Los
    // Angeles is 8 hours behind UTC, and several expected instants are derived from that offset.
    void pin(const char* locale, const char* zone = "America/Los_Angeles")
    {
        ModelFormatters::setLocaleForTesting(std::string(locale));
        ModelFormatters::setTimeZoneForTesting(std::string(zone));
    }
    void SetUp() override { pin("en_US"); }
    // Resetting the overrides to nullopt makes later reads fall back to the environment; the
    // provider must be cleared because it captures locals of a finished test.
    void TearDown() override
    {
        ModelFormatters::setLocaleForTesting(std::nullopt);
        ModelFormatters::setTimeZoneForTesting(std::nullopt);
        ModelFormatters::setDisplaySettingsProvider(nullptr);
        ModelFormatters::setTranslator(nullptr);
    }
};

} // namespace

// Minutes are rounded before splitting: 1.992 h is 119.52 min, which rounds to 120 and shows 2:00,
// while 1.99 h is 119.4 min and shows 1:59; a negative value keeps its sign even with zero hours,
// as -0:15.
TEST_F(Formatters, HoursAsHoursAndMinutes)
{
    const struct {
        std::optional<double> hours;
        const char* shown;
    } cases[] = {
        {std::nullopt, "0:00"}, {0.0, "0:00"},  {0.5, "0:30"},     {0.25, "0:15"},  {1.5, "1:30"},
        {10.0, "10:00"},        {1.992, "2:00"}, {1.9999, "2:00"}, {1.99, "1:59"},  {25.25, "25:15"},
        {-1.5, "-1:30"},        {-0.25, "-0:15"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelFormatters::hoursForDisplay(c.hours, false), c.shown) << c.hours.value_or(-999);
}

// Decimal hours use the locale's separators and grouping, with at most three fraction digits:
// 1234.5678 shows 1,234.568.
TEST_F(Formatters, HoursAsDecimalsFollowTheLocale)
{
    const struct {
        const char* locale;
        double hours;
        std::string shown;
    } cases[] = {
        {"en_US", 1.5, "1.5"},        {"de_DE", 1.5, "1,5"},         {"fr_FR", 1.5, "1,5"},
        {"en_US", 1234.5678, "1,234.568"}, {"de_DE", 1234.5, "1.234,5"}, {"fr_FR", 1234.5, "1" + NNBSP + "234,5"},
    };
    for (const auto& c : cases) {
        pin(c.locale);
        EXPECT_EQ(ModelFormatters::hoursForDisplay(c.hours, true), c.shown) << c.locale;
    }
}

// Without a provider the defaults are h:mm hours, a dollar sign and kilometres.
TEST_F(Formatters, DisplaySettingsComeFromTheProvider)
{
    EXPECT_EQ(ModelFormatters::hoursForDisplay(1.5), "1:30");
    EXPECT_EQ(ModelFormatters::amountForDisplay(D("2")), "$2.00");
    EXPECT_EQ(ModelFormatters::mileageQuantityForDisplay(D("3")), "3 km");

    DisplaySettings settings;
    settings.showTimeAsDecimals = true;
    settings.currencySymbol = "CHF";
    settings.mileageUnit = "mi";
    // The lambda captures settings by reference, so changing settings later is seen at the next
    // call; clearing the symbol falls back to the locale's currency.
    ModelFormatters::setDisplaySettingsProvider([&] { return settings; });
    EXPECT_EQ(ModelFormatters::hoursForDisplay(1.5), "1.5");
    EXPECT_EQ(ModelFormatters::amountForDisplay(D("2")), "CHF" + NBSP + "2.00");
    EXPECT_EQ(ModelFormatters::mileageQuantityForDisplay(D("3")), "3 mi");

    // Read at each call, never cached.
    settings.currencySymbol.reset();
    EXPECT_EQ(ModelFormatters::amountForDisplay(D("2")), "$2.00");
}

// Amounts always show two fraction digits, rounded half away from zero (-1234.565 gives
// -1,234.57); 20 integer digits print exactly. A given symbol replaces the locale's currency but
// keeps its position and spacing.
TEST_F(Formatters, Amounts)
{
    const struct {
        const char* locale;
        std::optional<Decimal> amount;
        std::optional<std::string> symbol;
        std::string shown;
    } cases[] = {
        {"en_US", D("1234.5"), std::nullopt, "$1,234.50"},
        {"en_US", std::nullopt, std::nullopt, "$0.00"},
        {"en_US", D("-1234.565"), "€", "-€1,234.57"},
        {"en_US", D("0.005"), std::nullopt, "$0.01"},
        {"en_US", D("12345678901234567890.12"), std::nullopt, "$12,345,678,901,234,567,890.12"},
        {"de_DE", D("1234.5"), std::nullopt, "1.234,50" + NBSP + "€"},
        {"de_DE", D("1234.5"), "$", "1.234,50" + NBSP + "$"},
        {"de_DE", D("-7"), std::nullopt, "-7,00" + NBSP + "€"},
        {"fr_FR", D("1234.5"), std::nullopt, "1" + NNBSP + "234,50" + NBSP + "€"},
        // An empty symbol shows the number alone, without the gap the symbol had.
        {"en_US", D("-1234.5"), "", "-1,234.50"},
        {"de_DE", D("1234.5"), "", "1.234,50"},
        {"fr_FR", D("-7"), "", "-7,00"},
    };
    for (const auto& c : cases) {
        pin(c.locale);
        EXPECT_EQ(ModelFormatters::amountForDisplay(c.amount, c.symbol), c.shown) << c.locale;
    }
}

// Percentages keep at most two fraction digits (12.345 gives 12.35%) and are not grouped (1234%);
// a missing value shows 0%.
TEST_F(Formatters, PercentagesAndQuantities)
{
    const struct {
        const char* locale;
        std::optional<Decimal> percent;
        const char* shown;
    } cases[] = {
        {"en_US", D("19.6"), "19.6%"}, {"en_US", D("7"), "7%"},      {"en_US", D("12.345"), "12.35%"},
        {"en_US", D("-5"), "-5%"},     {"en_US", D("0"), "0%"},      {"en_US", std::nullopt, "0%"},
        {"en_US", D("1234"), "1234%"}, {"de_DE", D("19.6"), "19,6%"}, {"fr_FR", D("5.5"), "5,5%"},
    };
    for (const auto& c : cases) {
        pin(c.locale);
        EXPECT_EQ(ModelFormatters::percentageForDisplay(c.percent), c.shown) << c.locale;
    }

    pin("de_DE");
    // An explicit unit overrides the provider's unit; a missing quantity shows 0.
    EXPECT_EQ(ModelFormatters::mileageQuantityForDisplay(D("12.5"), "km"), "12,5 km");
    EXPECT_EQ(ModelFormatters::mileageQuantityForDisplay(std::nullopt, "mi"), "0 mi");
    EXPECT_EQ(ModelFormatters::decimalForDisplay(D("19.6")), "19,6");
}

// Midnight UTC on 5 March is 16:00 on 4 March in Los Angeles, so the first three forms must format
// in UTC while the local variant uses the pinned zone.
TEST_F(Formatters, DatesShowTheStoredUtcDay)
{
    // The device zone is behind UTC: a local reading would show 4 March.
    const Instant day = utcDay(2012, 3, 5);
    const struct {
        const char* locale;
        const char* medium;
        const char* shortForm;
        const char* full;
        const char* fullLocal;
    } cases[] = {
        {"en_US", "Mar 5, 2012", "3/5/12", "Monday, March 5, 2012", "Sunday, March 4, 2012"},
        {"de_DE", "05.03.2012", "05.03.12", "Montag, 5. März 2012", "Sonntag, 4. März 2012"},
        {"fr_FR", "5 mars 2012", "05/03/2012", "lundi 5 mars 2012", "dimanche 4 mars 2012"},
    };
    for (const auto& c : cases) {
        pin(c.locale);
        EXPECT_EQ(ModelFormatters::dateForDisplay(day), c.medium);
        EXPECT_EQ(ModelFormatters::shortDateForDisplay(day), c.shortForm);
        EXPECT_EQ(ModelFormatters::dateForDetailledDisplay(day), c.full);
        EXPECT_EQ(ModelFormatters::localDateForDetailledDisplay(day), c.fullLocal);
    }
}

TEST_F(Formatters, TimesOfDay)
{
    // The notification time shows the UTC clock (1:30 PM), while the local forms show Los Angeles
    // time (5:30 AM).
    const Instant at = utcDay(2012, 3, 5) + 13.5 * 3600; // 13:30 UTC, 05:30 in Los Angeles
    EXPECT_EQ(ModelFormatters::notificationTimeForDisplay(at), "1:30" + NNBSP + "PM");
    EXPECT_EQ(ModelFormatters::localTimeForDisplay(at), "5:30" + NNBSP + "AM");
    EXPECT_EQ(ModelFormatters::localStartEndTimeString(at), "5:30");
    EXPECT_EQ(ModelFormatters::dateTimeForDisplay(at), "3/5/12, 5:30" + NNBSP + "AM");
    // A date-time for the current day begins with "today, " in place of the date.
    EXPECT_EQ(ModelFormatters::dateTimeForDisplay(ModelFormatters::now()).rfind("today, ", 0), 0u);
    pin("de_DE");
    EXPECT_EQ(ModelFormatters::notificationTimeForDisplay(at), "13:30");
    EXPECT_EQ(ModelFormatters::localTimeForDisplay(at), "05:30");
    EXPECT_EQ(ModelFormatters::dateTimeForDisplay(at), "05.03.12, 05:30");
}

// Weekdays are numbered 1 to 7 from Sunday; numbers outside that range give an empty string.
TEST_F(Formatters, WeekdayNames)
{
    EXPECT_EQ(ModelFormatters::shortWeekdaySymbols(),
              (std::array<std::string, 7>{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}));
    EXPECT_EQ(ModelFormatters::weekdayName(1), "Sunday");
    EXPECT_EQ(ModelFormatters::shortWeekdayName(0), "");
    EXPECT_EQ(ModelFormatters::shortWeekdayName(8), "");
    pin("de_DE");
    EXPECT_EQ(ModelFormatters::shortWeekdayName(2), "Mo.");
    EXPECT_EQ(ModelFormatters::weekdayName(7), "Samstag");
    pin("fr_FR");
    EXPECT_EQ(ModelFormatters::shortWeekdayName(1), "dim.");
}

// With a translator set, the English keys "1 entry" and "%d entries" are passed through it and the
// count replaces %d; 0 takes the plural form.
TEST_F(Formatters, LabelsAndCounts)
{
    EXPECT_EQ(ModelFormatters::projectTask("Maths", std::string("Homework")), "Maths \u2192 Homework");
    EXPECT_EQ(ModelFormatters::projectTask("Maths", std::nullopt), "Maths");

    EXPECT_EQ(ModelFormatters::entriesCountForDisplay(0), "0 entries");
    EXPECT_EQ(ModelFormatters::entriesCountForDisplay(1), "1 entry");
    EXPECT_EQ(ModelFormatters::entriesCountForDisplay(2), "2 entries");
    ModelFormatters::setTranslator([](const std::string& text) {
        return text == "1 entry" ? std::string("1 Eintrag") : text == "%d entries" ? std::string("%d Einträge") : text;
    });
    EXPECT_EQ(ModelFormatters::entriesCountForDisplay(1), "1 Eintrag");
    EXPECT_EQ(ModelFormatters::entriesCountForDisplay(0), "0 Einträge");
}

// Hours count from local midnight of 1 January 1970: exactly 24 stays on the next day, 25.5 wraps
// to 1:30 on the same day, 23.9999 rounds up to a full 24 hours, and a negative value gives
// nullopt.
TEST_F(Formatters, StartEndTimeHoursOnFirstOfJanuary1970)
{
    // Los Angeles was at UTC-8 on 1 January 1970.
    const Instant localMidnight = zorv::instantFromUnix(8 * 3600);
    const struct {
        float hours;
        std::optional<Instant> expected;
    } cases[] = {
        {0.0f, localMidnight},
        {13.5f, localMidnight + 13.5 * 3600},
        {24.0f, localMidnight + 24 * 3600}, // carried into 2 January
        {25.5f, localMidnight + 1.5 * 3600},
        {23.9999f, localMidnight + 24 * 3600},
        {-1.0f, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelFormatters::dateForStartEndTimeHours(c.hours), c.expected) << c.hours;
    EXPECT_EQ(ModelFormatters::localStartEndTimeString(*ModelFormatters::dateForStartEndTimeHours(25.5f)), "1:30");
}

TEST_F(Formatters, LocalAndUtcDays)
{
    // UTC-8: a stored day becomes local midnight of the same day and back.
    const Instant stored = utcDay(2012, 3, 5);
    // A stored UTC midnight maps to local midnight of the same civil date (8 hours later here),
    // and back.
    const Instant local = ModelFormatters::utcDateToCurrentTimeZone(stored);
    EXPECT_EQ(local, stored + 8 * 3600);
    EXPECT_EQ(ModelFormatters::currentTimeZoneDateToUTC(local), stored);
    // The stored instant itself is still 4 March locally, so converting it back gives 4 March.
    EXPECT_EQ(ModelFormatters::currentTimeZoneDateToUTC(stored), utcDay(2012, 3, 4));

    // Just after local midnight in a zone ahead of UTC it is already the local day.
    pin("de_DE", "Europe/Berlin");
    // In Berlin, one hour ahead, 23:30 UTC on 4 March is 00:30 on 5 March local time, so the
    // result is the 5 March stored day; local midnight of 5 March is one hour before UTC midnight.
    const Instant halfPastMidnight = utcDay(2012, 3, 4) + 23.5 * 3600;
    EXPECT_EQ(ModelFormatters::currentTimeZoneDateToUTC(halfPastMidnight), stored);
    EXPECT_EQ(ModelFormatters::utcDateToCurrentTimeZone(stored), stored - 3600);

    // Today must be a UTC midnight and lie within two days of now.
    const Instant today = ModelFormatters::utcToday();
    EXPECT_EQ(zorv::utcDayInstant(zorv::utcCivilDate(today)), today);
    EXPECT_LT(std::abs(today - ModelFormatters::now()), 2 * 86400);
}

TEST_F(Formatters, FixedWireForms)
{
    // Fractional seconds are dropped: 10:00:05.8 becomes 10:00:05.
    const Instant at = utcDay(2012, 3, 5) + 10 * 3600 + 5.8;
    EXPECT_EQ(ModelFormatters::utcDateTimeForDate(at), utcDay(2012, 3, 5) + 10 * 3600 + 5);
    EXPECT_EQ(ModelFormatters::utcTimestampString(at), "2012-03-05 10:00:05");
    // Instants count seconds from 2001-01-01 UTC, as parseServerDate of that date giving 0 shows;
    // -0.5 goes down to the previous second, not toward zero.
    EXPECT_EQ(ModelFormatters::utcTimestampString(-0.5), "2000-12-31 23:59:59");
    EXPECT_EQ(ModelFormatters::parseUtcTimestamp("2012-03-05 10:00:05"), utcDay(2012, 3, 5) + 36005);
    EXPECT_EQ(ModelFormatters::serverDateString(utcDay(1999, 12, 31)), "1999-12-31");
    EXPECT_EQ(ModelFormatters::sortingDateString(utcDay(2024, 2, 29)), "2024-02-29");
    EXPECT_EQ(ModelFormatters::parseServerDate("2024-02-29"), utcDay(2024, 2, 29));
    EXPECT_EQ(ModelFormatters::parseServerDate("2001-01-01"), 0.0);
    // One-digit months and days are read, but impossible dates, trailing text and five-digit years
    // are rejected.
    EXPECT_EQ(ModelFormatters::parseServerDate("2012-3-5"), utcDay(2012, 3, 5));
    for (const char* bad : {"2023-02-29", "2012-13-01", "2012-00-10", "", "2012-03-05x", "2012-03-05 10:00:00", "12345-01-01"})
        EXPECT_FALSE(ModelFormatters::parseServerDate(bad).has_value()) << bad;
    // Timestamps must be exactly "YYYY-MM-DD HH:MM:SS"; hour 24, a missing seconds field, a T
    // separator and trailing spaces are all rejected.
    for (const char* bad : {"2012-03-05", "2012-03-05 24:00:00", "2012-03-05 10:00", "2012-03-05T10:00:05",
                            "2012-03-05 10:00:05 "})
        EXPECT_FALSE(ModelFormatters::parseUtcTimestamp(bad).has_value()) << bad;

    // Server decimals ignore the pinned locale: a German locale still gets a point and no
    // grouping.
    pin("de_DE");
    EXPECT_EQ(ModelFormatters::serverDecimalString(D("1234.5")), "1234.5");
    EXPECT_EQ(ModelFormatters::serverDecimalString(D("-0.000125")), "-0.000125");
    EXPECT_EQ(ModelFormatters::parseServerDecimal("19.60"), D("19.6"));
}

TEST_F(Formatters, CivilDayArithmetic)
{
    // UTC weekdays use the same 1 (Sunday) to 7 numbering; the last second of Sunday 4 March is
    // still 1, and 1969-12-31 shows that instants before 1970 work.
    EXPECT_EQ(zorv::utcWeekday(utcDay(2001, 1, 1)), 2); // a Monday
    EXPECT_EQ(zorv::utcWeekday(utcDay(2012, 3, 4) + 86399), 1);
    EXPECT_EQ(zorv::utcWeekday(utcDay(1969, 12, 31)), 4);
    // Round trips over about 2,000 years either side of the day origin, in steps of 997 days.
    for (std::int64_t days = -800000; days <= 800000; days += 997)
        EXPECT_EQ(zorv::daysFromCivil(zorv::civilFromDays(days)), days);
    EXPECT_EQ(zorv::utcCivilDate(-1), (CivilDate{2000, 12, 31}));
}

// Scanning skips leading text, joins a sign split off by spaces and drops spaces inside digits,
// but stops at a grouping separator ("1,234.5" reads 1) or a separator foreign to the locale
// ("12.50" reads 12 in German); text without digits gives not-a-number.
TEST_F(Formatters, ScanDecimal)
{
    const struct {
        const char* locale;
        const char* text;
        const char* read; // "NaN" when nothing can be read
    } cases[] = {
        {"en_US", "12.50", "12.5"},      {"en_US", "abc7", "7"},          {"en_US", "-3", "-3"},
        {"en_US", "+4", "4"},            {"en_US", "- 12", "-12"},        {"en_US", "$12", "12"},
        {"en_US", "1 000", "1000"},      {"en_US", "1,234.5", "1"},       {"en_US", "1.5.3", "1.5"},
        {"en_US", "", "NaN"},            {"en_US", "   ", "NaN"},         {"en_US", "a b  c ", "NaN"},
        {"en_US", "0.1234567890123", "0.1234567890123"},
        {"de_DE", "\u20ac 12,50", "12.5"}, {"de_DE", "12.50", "12"},     {"de_DE", "1,75", "1.75"},
        {"fr_FR", "12,5", "12.5"},       {"fr_FR", "x-0,25", "-0.25"},
    };
    for (const auto& c : cases) {
        pin(c.locale);
        EXPECT_EQ(ModelFormatters::scanDecimalFromString(c.text).toString(), c.read) << c.locale << " " << c.text;
    }
}

// Hours and minutes become hours + minutes / 60, so 2:5 gives 2.0833333 and minutes above 59 carry
// (1:90 gives 2.5); a colon without digits gives 0, and text without a colon is scanned as a plain
// decimal.
TEST_F(Formatters, ScanDecimalTime)
{
    const struct {
        const char* locale;
        const char* text;
        const char* read;
    } cases[] = {
        {"en_US", "1:30", "1.5"},   {"en_US", "0:45", "0.75"},    {"en_US", "2:5", "2.0833333"},
        {"en_US", ":30", "0.5"},    {"en_US", "1:90", "2.5"},     {"en_US", "a:b", "0"},
        {"en_US", "abc", "NaN"},    {"en_US", "1:30:00", "1"},    {"en_US", "1.75", "1.75"},
        {"en_US", " 2 : 15", "2.25"}, {"de_DE", "1,75", "1.75"},  {"de_DE", "8:15", "8.25"},
    };
    for (const auto& c : cases) {
        pin(c.locale);
        EXPECT_EQ(ModelFormatters::scanDecimalTimeFromString(c.text).toString(), c.read) << c.locale << " " << c.text;
    }
}

// Short dates follow the locale's order with two- or four-digit years; any trailing text makes the
// whole text unreadable.
TEST_F(Formatters, ScanShortDate)
{
    const struct {
        const char* locale;
        const char* text;
        std::optional<Instant> read;
    } cases[] = {
        {"en_US", "3/5/12", utcDay(2012, 3, 5)},
        {"en_US", "3/5/2012", utcDay(2012, 3, 5)},
        {"de_DE", "05.03.12", utcDay(2012, 3, 5)},
        {"de_DE", "5.3.2012", utcDay(2012, 3, 5)},
        {"fr_FR", "05/03/2012", utcDay(2012, 3, 5)},
        {"en_US", "yesterday", std::nullopt},
        {"en_US", "", std::nullopt},
        {"en_US", "3/5/12 and more", std::nullopt},
    };
    for (const auto& c : cases) {
        pin(c.locale);
        EXPECT_EQ(ModelFormatters::scanDateFromString(c.text), c.read) << c.locale << " " << c.text;
    }
    pin("de_DE");
    EXPECT_EQ(ModelFormatters::decimalFromDisplayString("1.234,5"), D("1234.5"));
    // Locale grouping is accepted, but any trailing text rejects the whole value.
    EXPECT_FALSE(ModelFormatters::decimalFromDisplayString("12 apples").has_value());
}

// The locale comes from LC_ALL, then LC_MESSAGES, then LANG, where an empty value counts as unset;
// C and POSIX map to en_US, encodings and @ modifiers are dropped, a bare language gets its
// default country, and no value at all gives en_US.
TEST_F(Formatters, LocaleAndZoneFromTheEnvironment)
{
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    // The variables are saved first and put back at the end, since setenv changes the whole
    // process.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "TZ"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    const struct {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* locale;
    } cases[] = {
        {"C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "en_US"},
        {"", "de_DE.UTF-8", "fr_FR.UTF-8", "de_DE"},
        {"", "", "fr_FR.UTF-8@euro", "fr_FR"},
        {"", "", "POSIX", "en_US"},
        {"", "", "de", "de_DE"},
        {"", "", "", "en_US"},
    };
    ModelFormatters::setTimeZoneForTesting(std::nullopt);
    for (const auto& c : cases) {
        setenv("LC_ALL", c.lcAll, 1);
        setenv("LC_MESSAGES", c.lcMessages, 1);
        setenv("LANG", c.lang, 1);
        // Clearing the override makes the next call read the environment again.
        ModelFormatters::setLocaleForTesting(std::nullopt);
        EXPECT_EQ(ModelFormatters::localeName(), c.locale) << c.lcAll << "|" << c.lcMessages << "|" << c.lang;
    }
    // A leading colon in TZ is dropped from the zone name.
    setenv("TZ", ":Asia/Tokyo", 1);
    ModelFormatters::setTimeZoneForTesting(std::nullopt);
    EXPECT_EQ(ModelFormatters::timeZoneName(), "Asia/Tokyo");

    for (const auto& s : saved) {
        if (s.value)
            setenv(s.name, s.value->c_str(), 1);
        else
            unsetenv(s.name);
    }
}

TEST_F(Formatters, SharedFormattersAreSafeAcrossThreads)
{
    // Each case varies symbol, hours, date, percentage, scanned text and zone conversion, so the
    // threads touch every piece of shared formatter state.
    pin("de_DE", "Europe/Berlin");
    auto work = [](int i) {
        const Decimal amount = Decimal::fromParts(i * 1234 + 5, -2);
        const std::optional<std::string> symbol =
            i % 3 == 0 ? std::nullopt : std::optional<std::string>(i % 3 == 1 ? "$" : "CHF");
        return ModelFormatters::amountForDisplay(amount, symbol) + "|" + ModelFormatters::hoursForDisplay(i / 7.0, true) +
               "|" + ModelFormatters::dateForDisplay(utcDay(2000, 1, 1) + i * 86400.0) + "|" +
               ModelFormatters::percentageForDisplay(Decimal::fromParts(i, -1)) + "|" +
               ModelFormatters::scanDecimalFromString(std::to_string(i) + ",5").toString() + "|" +
               std::to_string(ModelFormatters::currentTimeZoneDateToUTC(i * 3600.0));
    };
    constexpr int N = 2000;
    std::vector<std::string> expected;
    // Reference results come from one thread before any concurrency starts.
    for (int i = 0; i < N; ++i)
        expected.push_back(work(i));

    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    // Each thread runs every case, starting at an offset of 97 per thread, so at any moment the
    // threads are formatting different inputs.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            // The counter holds each thread until all four have started, so their calls overlap
            // rather than run one after another.
            while (ready.load() < 4)
                std::this_thread::yield();
            for (int i = 0; i < N; ++i)
                results[t].push_back(work((i + t * 97) % N));
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < N; ++i)
            ASSERT_EQ(results[t][i], expected[(i + t * 97) % N]) << "thread " << t << " case " << i;
}
