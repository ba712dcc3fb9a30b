#include "format/datetime.h"

#include <cmath>
#include <cstdio>

namespace zorv {

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t daysFromCivil(const CivilDate& date)
{
    std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t m = date.month;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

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

Instant utcDayInstant(const CivilDate& date)
{
    return instantFromUnix(static_cast<double>(daysFromCivil(date)) * 86400.0);
}

CivilDate utcCivilDate(Instant instant)
{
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

std::optional<Instant> parseUtcDayString(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto number = [&](std::size_t from, std::size_t count) -> int {
        int v = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const CivilDate d{number(0, 4), number(5, 2), number(8, 2)};
    if (d.year < 0 || d.month < 1 || d.month > 12 || d.day < 1)
        return std::nullopt;
    if (civilFromDays(daysFromCivil(d)) != d)
        return std::nullopt;
    return utcDayInstant(d);
}

int utcWeekday(Instant instant)
{
    const auto days = static_cast<std::int64_t>(std::floor(unixFromInstant(instant) / 86400.0));
    // 1970-01-01 was a Thursday (5).
    const std::int64_t w = ((days % 7) + 7 + 4) % 7;
    return static_cast<int>(w) + 1;
}

} // namespace zorv
