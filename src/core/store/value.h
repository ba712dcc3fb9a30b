#pragma once

#include "format/decimal.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorv {

// Seconds since 2001-01-01 00:00:00 UTC, the stored form of every date.
struct Date {
    double seconds = 0;
    static constexpr double UnixOffset = 978307200.0;
    static Date fromUnix(double unixSeconds) { return {unixSeconds - UnixOffset}; }
    double toUnix() const { return seconds + UnixOffset; }
    auto operator<=>(const Date&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

// Identity of a record within its store. A record not saved yet has pk 0 and a
// temporary number unique in the process.
struct ObjectID {
    int entity = 0;
    std::int64_t pk = 0;
    std::int64_t temp = 0;

    bool isNull() const { return entity == 0; }
    bool isTemporary() const { return pk == 0 && temp != 0; }
    auto operator<=>(const ObjectID&) const = default;
};

struct ObjectIDHash {
    size_t operator()(const ObjectID& id) const noexcept
    {
        return std::hash<std::int64_t>()(id.pk * 31 + id.temp * 131 + id.entity);
    }
};

// A field value. Booleans, integers, floats, decimals, texts, dates and bytes keep
// their own alternatives; absence is the monostate.
using Value = std::variant<std::monostate, bool, std::int64_t, double, Decimal, std::string, Date, Bytes>;

inline bool isNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Numeric reading of a value: booleans as 0/1, dates as seconds; nullopt for texts, bytes and absence.
std::optional<double> numericValue(const Value& v);

std::string describe(const Value& v);

// A float field's value: rounded to 32-bit precision, then kept as the shortest decimal that
// names that float (1.1, not 1.100000023841858; two minutes 0.033333335). Stored and read back
// it is the same number, and it reads as what the person entered.
double storedFloat(double v);

} // namespace zorv
