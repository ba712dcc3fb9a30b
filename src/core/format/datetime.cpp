/*
 * Converts between proleptic Gregorian dates, day counts from 1970-01-01 and Instants, and formats
 * and parses UTC day and timestamp strings. daysFromCivil and civilFromDays are inverses on
 * integers. Each instant conversion goes through Unix seconds and floors to whole days, so times
 * before midnight fall on the earlier day. The parsers share a position that readNumber and expect
 * advance, and a date is accepted only if it survives a round trip through both day conversions.
 */
#include "format/datetime.h"

#include <cmath>
#include <cstdio>

namespace zorv {

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t daysFromCivil(const CivilDate& date)
{
    // Counting years from March puts the leap day last, so the day of year does not depend on leap
    // years; era is a 400-year cycle of 146097 days, floored for negative years. For 1970-01-01:
    // y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080 = 719468, so the result is
    // 0.
    std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t m = date.month;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Undoes daysFromCivil: moves day 0 back to the March-based count, splits it into 400-year eras
// and recovers year, month and day. January and February belong to the next civil year, hence the
// +1.
CivilDate civilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return {static_cast<int>(y), m, d};
}

// Day count times 86400 gives Unix seconds, then shifted to an Instant; 2001-01-01 gives 0.
Instant utcDayInstant(const CivilDate& date)
{
    return instantFromUnix(static_cast<double>(daysFromCivil(date)) * 86400.0);
}

CivilDate utcCivilDate(Instant instant)
{
    // floor instead of truncation keeps negative times right: Unix second -1 gives day -1, which
    // is 1969-12-31.
    const double days = std::floor(unixFromInstant(instant) / 86400.0);
    return civilFromDays(static_cast<std::int64_t>(days));
}

std::string utcDayString(Instant instant)
{
    const CivilDate d = utcCivilDate(instant);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

namespace {

// Reads a run of 1..maxDigits digits at `pos`.
std::optional<int> readNumber(std::string_view text, std::size_t& pos, std::size_t maxDigits)
{
    // Stops after maxDigits, so a fifth year digit is left for the following expect to reject;
    // returns nullopt when no digit was read.
    const std::size_t start = pos;
    int v = 0;
    while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9')
        v = v * 10 + (text[pos++] - '0');
    if (pos == start)
        return std::nullopt;
    return v;
}

bool expect(std::string_view text, std::size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

std::optional<Instant> parseUtcDayAt(std::string_view text, std::size_t& pos)
{
    const auto year = readNumber(text, pos, 4);
    if (!year || !expect(text, pos, '-'))
        return std::nullopt;
    const auto month = readNumber(text, pos, 2);
    if (!month || !expect(text, pos, '-'))
        return std::nullopt;
    const auto day = readNumber(text, pos, 2);
    if (!day)
        return std::nullopt;
    const CivilDate d{*year, *month, *day};
    // The month is range-checked first; a day past the month's end, such as 2021-02-30, maps to a
    // different date on the round trip and is refused.
    if (d.month < 1 || d.month > 12 || d.day < 1 || civilFromDays(daysFromCivil(d)) != d)
        return std::nullopt;
    return utcDayInstant(d);
}

std::optional<Instant> parseUtcDayString(std::string_view text)
{
    std::size_t pos = 0;
    const auto day = parseUtcDayAt(text, pos);
    if (!day || pos != text.size())
        return std::nullopt;
    return day;
}

std::optional<Instant> parseUtcTimestampString(std::string_view text)
{
    std::size_t pos = 0;
    const auto day = parseUtcDayAt(text, pos);
    if (!day || !expect(text, pos, ' '))
        return std::nullopt;
    const auto h = readNumber(text, pos, 2);
    if (!h || !expect(text, pos, ':'))
        return std::nullopt;
    const auto m = readNumber(text, pos, 2);
    if (!m || !expect(text, pos, ':'))
        return std::nullopt;
    const auto s = readNumber(text, pos, 2);
    // Seconds up to 60 are accepted and simply added, so 23:59:60 yields the same instant as
    // 00:00:00 of the next day.
    if (!s || pos != text.size() || *h > 23 || *m > 59 || *s > 60)
        return std::nullopt;
    return *day + *h * 3600.0 + *m * 60.0 + *s;
}

std::string utcTimestampString(Instant instant)
{
    // Flooring first drops a fraction of a second toward the past, negative values included, so
    // secondOfDay stays in 0..86399.
    const double unixSeconds = std::floor(unixFromInstant(instant));
    const double days = std::floor(unixSeconds / 86400.0);
    const auto secondOfDay = static_cast<int>(unixSeconds - days * 86400.0);
    const CivilDate d = civilFromDays(static_cast<std::int64_t>(days));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, secondOfDay / 3600,
                  secondOfDay / 60 % 60, secondOfDay % 60);
    return buf;
}

int utcWeekday(Instant instant)
{
    const auto days = static_cast<std::int64_t>(std::floor(unixFromInstant(instant) / 86400.0));
    // 1970-01-01 was a Thursday (5).
    const std::int64_t w = ((days % 7) + 7 + 4) % 7;
    return static_cast<int>(w) + 1;
}

} // namespace zorv
