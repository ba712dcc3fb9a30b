#pragma once

#include "format/datetime.h"
#include "format/decimal.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The user settings that the display forms read at each call. The application
// shell installs a provider for them (ModelFormatters::setDisplaySettingsProvider);
// without one the defaults below apply.
struct DisplaySettings {
    std::optional<std::string> currencySymbol; // none keeps the locale's own symbol
    std::string mileageUnit = "km";
    bool showTimeAsDecimals = false;
};

// Every text form of dates, durations, amounts, quantities and percentages, for
// screens and reports (user's locale), the wire (fixed forms) and the store (UTC
// days), and the parsers of typed values. All functions may be called from any
// thread.
//
// The user's locale comes from LC_ALL, LC_MESSAGES or LANG (the first that is set;
// "C", "POSIX" or none give en_US); the device time zone from TZ (none gives
// ICU's default zone).
class ModelFormatters {
public:
    // --- Environment and settings -------------------------------------------------
    using DisplaySettingsProvider = std::function<DisplaySettings()>;
    using Translator = std::function<std::string(const std::string& englishText)>;

    // nullptr restores the defaults.
    static void setDisplaySettingsProvider(DisplaySettingsProvider provider);
    static DisplaySettings displaySettings();
    // Looks up user-visible texts in the string table of the user's language;
    // nullptr (the default) keeps the English text.
    static void setTranslator(Translator translator);
    // A user-visible English text in the user's language (the text itself without a table).
    static std::string localized(const std::string& englishText);

    // Pin the locale ("de_DE") or the time zone ("America/Los_Angeles") instead of
    // the environment's; nullopt returns to the environment. Rebuilds the shared
    // formatters, so it is meant for tests and start-up only.
    static void setLocaleForTesting(std::optional<std::string> localeId);
    static void setTimeZoneForTesting(std::optional<std::string> zoneId);
    static std::string localeName();   // "de_DE"
    // The locale the environment names now (LC_ALL, LC_MESSAGES, LANG; "C", "POSIX" or none:
    // "en_US"), without encoding or modifier; read afresh at each call.
    static std::string environmentLocaleId();
    static std::string timeZoneName(); // "Europe/Berlin"

    // --- Fixed forms (locale-free) -------------------------------------------------
    // "yyyy-MM-dd HH:mm:ss" in UTC: the running clock's reference date, wire timestamps.
    static std::string utcTimestampString(Instant instant);
    static std::optional<Instant> parseUtcTimestamp(std::string_view text);
    // "yyyy-MM-dd" in UTC: wire date fields (UTC dates) in both directions.
    static std::string serverDateString(Instant utcDate);
    static std::optional<Instant> parseServerDate(std::string_view text);
    // "yyyy-MM-dd" in UTC: day keys of day-grouped lists and calendar cells.
    static std::string sortingDateString(Instant utcDate);
    // Wire decimals: point as separator, no grouping, no exponent, without loss.
    static std::string serverDecimalString(const Decimal& value);
    static std::optional<Decimal> parseServerDecimal(std::string_view text);

    // --- Display ------------------------------------------------------------------
    static std::string dateForDisplay(Instant utcDate);          // medium date style, UTC
    static std::string shortDateForDisplay(Instant utcDate);     // short date style, UTC
    static std::string dateForDetailledDisplay(Instant utcDate); // full date style, UTC
    static std::string localDateForDetailledDisplay(Instant date); // full date style, device zone
    // Short date and short time, with relative day names where the locale has them.
    static std::string dateTimeForDisplay(Instant instant);
    static std::string notificationTimeForDisplay(Instant instant); // short time, UTC
    static std::string localTimeForDisplay(Instant instant);        // short time, device zone
    static std::string localStartEndTimeString(Instant instant);    // "H:mm", device zone

    // Durations in hours: "1:30" in hours-and-minutes mode, the locale's decimal
    // form otherwise. Absent counts as 0. The one-argument forms read the settings.
    static std::string hoursForDisplay(std::optional<double> hours);
    static std::string hoursForDisplay(std::optional<double> hours, bool showTimeAsDecimals);
    // Amounts in the locale's currency style with the user's symbol (none keeps the
    // locale's own). Absent counts as 0.
    static std::string amountForDisplay(const std::optional<Decimal>& amount);
    static std::string amountForDisplay(const std::optional<Decimal>& amount,
                                        const std::optional<std::string>& currencySymbol);
    // "12.5 km". Absent counts as 0.
    static std::string mileageQuantityForDisplay(const std::optional<Decimal>& quantity);
    static std::string mileageQuantityForDisplay(const std::optional<Decimal>& quantity, const std::string& unit);
    // A percent figure (19.6) as "19.6%"; at most two fraction digits.
    static std::string percentageForDisplay(const std::optional<Decimal>& percent);
    // The locale's decimal style (hours in decimal mode, quantities, tax rates).
    static std::string decimalForDisplay(const Decimal& value);
    static std::string decimalForDisplay(double value);
    // "Course → Task", or the course alone without a task.
    static std::string projectTask(const std::string& projectName, const std::optional<std::string>& taskName);
    static std::string entriesCountForDisplay(std::uint64_t count);

    // Short ("Sun") and full ("Sunday") weekday names of the user's locale, for
    // weekday numbers 1 = Sunday ... 7 = Saturday; empty outside that range.
    static std::string shortWeekdayName(int weekday);
    static std::string weekdayName(int weekday);
    static std::array<std::string, 7> shortWeekdaySymbols(); // index weekday - 1

    // --- Times of day and instants ------------------------------------------------
    struct HoursAndMinutes {
        std::int64_t hours;
        std::int64_t minutes; // 0..59, same sign as hours for negative durations
    };
    // Total minutes = hours × 60 rounded half away from zero, then split.
    static HoursAndMinutes splitHoursAndMinutes(double hours);

    // That hour and minute on 1 January 1970 in the device zone; none when negative.
    static std::optional<Instant> dateForStartEndTimeHours(float hours);
    // The instant cut to whole seconds.
    static Instant utcDateTimeForDate(Instant instant);
    // Local midnight of a stored UTC date's calendar day.
    static Instant utcDateToCurrentTimeZone(Instant utcDate);
    // The UTC date of the local calendar day on which the instant falls.
    static Instant currentTimeZoneDateToUTC(Instant instant);
    // Today's local calendar day as a UTC date.
    static Instant utcToday();
    static Instant now();

    // --- Parsing ------------------------------------------------------------------
    // The first number found in the text (spaces removed), in the user's locale;
    // not-a-number when there is none.
    static Decimal scanDecimalFromString(std::string_view text);
    // "h:mm" or decimal hours; not-a-number when nothing can be read.
    static Decimal scanDecimalTimeFromString(std::string_view text);
    // A short date typed in the user's locale, as a UTC date.
    static std::optional<Instant> scanDateFromString(std::string_view text);
    // Reads a whole text written by decimalForDisplay.
    static std::optional<Decimal> decimalFromDisplayString(std::string_view text);
};

} // namespace zorv
