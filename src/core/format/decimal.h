#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// Exact base-10 number of up to 38 significant digits. Results that need more
// digits are rounded to 38, half away from zero. A distinct not-a-number value
// stands for an unreadable or undefined result (for example a division by zero).
class Decimal {
public:
    static constexpr int MaxDigits = 38;

    Decimal(); // zero
    Decimal(std::int64_t value); // NOLINT(implicit): integers convert exactly
    Decimal(int value) : Decimal(static_cast<std::int64_t>(value)) {}

    static Decimal notANumber();
    // Plain decimal text in the C locale: optional sign, digits, optional point and
    // digits, optional exponent ("1.5e3"). Surrounding blanks are not accepted.
    static std::optional<Decimal> fromString(std::string_view text);
    // The shortest decimal that reads back as the same double (at most 17 digits).
    static Decimal fromDouble(double value);
    // mantissa × 10^exponent
    static Decimal fromParts(std::int64_t mantissa, int exponent);

    bool isNaN() const;
    bool isZero() const;
    bool isNegative() const;
    int significantDigits() const;

    // Plain text without exponent and without trailing fraction zeros, C locale:
    // "12.5", "-0.003", "100", "0". Not-a-number is "NaN".
    std::string toString() const;
    double toDouble() const;
    // Round to the given number of fraction digits, half away from zero.
    Decimal rounded(int fractionDigits) const;

    Decimal operator-() const;
    Decimal operator+(const Decimal& o) const;
    Decimal operator-(const Decimal& o) const;
    Decimal operator*(const Decimal& o) const;
    Decimal operator/(const Decimal& o) const; // not-a-number when o is zero
    Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
    Decimal& operator-=(const Decimal& o) { return *this = *this - o; }
    Decimal& operator*=(const Decimal& o) { return *this = *this * o; }
    Decimal& operator/=(const Decimal& o) { return *this = *this / o; }

    // Numeric comparison (1.50 == 1.5). Not-a-number equals only itself and orders
    // before every number, so sorting stays total.
    bool operator==(const Decimal& o) const;
    std::strong_ordering operator<=>(const Decimal& o) const;

private:
    struct Ops;
    friend struct Ops;

    // Internal representation is the implementation's; keep the object small and
    // trivially copyable.
    unsigned __int128 coefficient_ = 0; // up to 38 digits fit below 2^127
    std::int32_t exponent_ = 0;
    bool negative_ = false;
    bool nan_ = false;
};

} // namespace zorv
