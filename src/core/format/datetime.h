#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// Seconds since 2001-01-01 00:00:00 UTC: the form in which every instant is stored.
using Instant = double;

// Unix time of 2001-01-01 00:00:00 UTC.
constexpr double ReferenceDateOffset = 978307200.0;

constexpr Instant instantFromUnix(double unixSeconds) { return unixSeconds - ReferenceDateOffset; }
constexpr double unixFromInstant(Instant instant) { return instant + ReferenceDateOffset; }

struct CivilDate {
    int year = 2001;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Proleptic Gregorian days since 1970-01-01 (negative before).
std::int64_t daysFromCivil(const CivilDate& date);
CivilDate civilFromDays(std::int64_t days);

// A calendar day kept as the instant 00:00:00 UTC of that day.
Instant utcDayInstant(const CivilDate& date);
// The UTC calendar day an instant falls on.
CivilDate utcCivilDate(Instant instant);

// "yyyy-MM-dd" of the UTC day, and back; nullopt for text that is not a valid day.
// Reading also takes one-digit months and days ("2012-3-5").
std::string utcDayString(Instant instant);
std::optional<Instant> parseUtcDayString(std::string_view text);

// "yyyy-MM-dd HH:mm:ss" in UTC, cut to whole seconds, and back.
std::string utcTimestampString(Instant instant);
std::optional<Instant> parseUtcTimestampString(std::string_view text);

// 1 = Sunday ... 7 = Saturday, of the UTC day.
int utcWeekday(Instant instant);

} // namespace zorv
