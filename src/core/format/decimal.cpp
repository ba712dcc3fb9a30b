/*
 * Implements a decimal floating type held as a 128-bit coefficient, a power-of-ten exponent, a
 * sign and a not-a-number flag. Values are kept normalized: at most MaxDigits digits rounded half
 * away from zero, no trailing zeros, and zero only as the default object with no sign. Arithmetic
 * forms an exact magnitude, in 128 bits when it fits and otherwise in the 384-bit Wide, then hands
 * it to build or build128 for rounding, zero stripping and the exponent range check. Exponent
 * overflow gives not-a-number, underflow gives zero, and not-a-number passes through addition,
 * multiplication and division.
 */
#include "format/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace zorv {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Exponents beyond this are refused when parsing and overflow to not-a-number
// (or underflow to zero) in arithmetic.
constexpr std::int64_t MaxExponent = 1'000'000'000;

// Powers 10^0..10^38; 10^38 is below 2^128, so each fits a u128.
constexpr std::array<u128, 39> makePow10()
{
    std::array<u128, 39> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i)
        p[i] = p[i - 1] * 10;
    return p;
}
constexpr std::array<u128, 39> Pow10 = makePow10();
// The largest power of ten below 2^64, used as the chunk size when printing digits.
constexpr u64 Pow10_19 = 10'000'000'000'000'000'000ULL;

// Number of significant bits, 0 for zero.
int bitLength128(u128 v)
{
    const u64 hi = static_cast<u64>(v >> 64);
    if (hi)
        return 128 - __builtin_clzll(hi);
    const u64 lo = static_cast<u64>(v);
    return lo ? 64 - __builtin_clzll(lo) : 0;
}

// bitLength*1233/4096 approximates bits*log10(2), giving a digit count that is exact or one short;
// the Pow10 test adds the missing one. 999 and 1000 both have 10 bits and t=3, and only 1000 >=
// 10^3 gets 4. For 128 bits t is at most 38, inside Pow10.
int digits128(u128 v)
{
    if (v == 0)
        return 1;
    const int t = (bitLength128(v) * 1233) >> 12;
    return t + (v >= Pow10[t] ? 1 : 0);
}

// Fixed-width unsigned integer wide enough for every exact intermediate result:
// a product of two coefficients or two coefficients aligned within 80 digits.
struct Wide {
    // Six little-endian 64-bit words, 384 bits in all, with w[0] the lowest.
    static constexpr int N = 6;
    u64 w[N] = {};

    static Wide from(u128 v)
    {
        Wide r;
        r.w[0] = static_cast<u64>(v);
        r.w[1] = static_cast<u64>(v >> 64);
        return r;
    }

    bool isZero() const
    {
        for (u64 x : w)
            if (x)
                return false;
        return true;
    }
    // True when only the low two words are used, so low128 loses nothing.
    bool fits128() const
    {
        for (int i = 2; i < N; ++i)
            if (w[i])
                return false;
        return true;
    }
    u128 low128() const { return (static_cast<u128>(w[1]) << 64) | w[0]; }

    int compare(const Wide& o) const
    {
        for (int i = N - 1; i >= 0; --i)
            if (w[i] != o.w[i])
                return w[i] < o.w[i] ? -1 : 1;
        return 0;
    }

    int bitLength() const
    {
        for (int i = N - 1; i >= 0; --i)
            if (w[i])
                return i * 64 + 64 - __builtin_clzll(w[i]);
        return 0;
    }

    // Multiplies in place by a one-word factor; a carry out of the top word would be discarded.
    void mulSmall(u64 m)
    {
        u128 carry = 0;
        for (u64& x : w) {
            const u128 p = static_cast<u128>(x) * m + carry;
            x = static_cast<u64>(p);
            carry = p >> 64;
        }
    }

    // Works in steps of at most 10^19, the largest power of ten that fits one word.
    void mulPow10(int k)
    {
        while (k > 0) {
            const int step = std::min(k, 19);
            mulSmall(static_cast<u64>(Pow10[step]));
            k -= step;
        }
    }

    // Adds v to the lowest word; if that word wrapped (it is now below v), a carry of 1 moves up,
    // and the loop stops at the first word that did not wrap.
    void addSmall(u64 v)
    {
        for (u64& x : w) {
            x += v;
            if (x >= v)
                return;
            v = 1;
        }
    }

    void add(const Wide& o)
    {
        u64 carry = 0;
        for (int i = 0; i < N; ++i) {
            const u128 s = static_cast<u128>(w[i]) + o.w[i] + carry;
            w[i] = static_cast<u64>(s);
            carry = static_cast<u64>(s >> 64);
        }
    }

    // Requires *this >= o.
    void sub(const Wide& o)
    {
        u64 borrow = 0;
        for (int i = 0; i < N; ++i) {
            const u64 a = w[i];
            const u64 d = a - o.w[i] - borrow;
            // A borrow goes out when the subtrahend word, plus the incoming borrow, exceeded the
            // minuend word.
            borrow = (a < o.w[i] || (a == o.w[i] && borrow)) ? 1 : 0;
            w[i] = d;
        }
    }

    // Divides in place and returns the remainder.
    u64 divSmall(u64 d)
    {
        // Long division from the highest non-zero word down; each step divides a 128-bit value
        // whose high half is the previous remainder.
        u128 rem = 0;
        int top = N - 1;
        while (top > 0 && w[top] == 0)
            --top;
        for (int i = top; i >= 0; --i) {
            const u128 cur = (rem << 64) | w[i];
            w[i] = static_cast<u64>(cur / d);
            rem = cur % d;
        }
        return static_cast<u64>(rem);
    }

    void divPow10(int k)
    {
        while (k > 0) {
            const int step = std::min(k, 19);
            divSmall(static_cast<u64>(Pow10[step]));
            k -= step;
        }
    }

    // Quotient by a divisor below 2^127, remainder discarded.
    Wide dividedBy(u128 d) const
    {
        // A divisor below 2^64 uses divSmall; otherwise bit-by-bit long division, where r stays
        // below d < 2^127, so r << 1 cannot overflow u128.
        if ((d >> 64) == 0) {
            Wide q = *this;
            q.divSmall(static_cast<u64>(d));
            return q;
        }
        Wide q;
        u128 r = 0;
        for (int i = bitLength() - 1; i >= 0; --i) {
            r = (r << 1) | ((w[i / 64] >> (i % 64)) & 1);
            if (r >= d) {
                r -= d;
                q.w[i / 64] |= u64{1} << (i % 64);
            }
        }
        return q;
    }

    // Schoolbook product of two two-word numbers into four words, so the full 256-bit result is
    // kept.
    static Wide product(u128 a, u128 b)
    {
        const u64 x[2] = {static_cast<u64>(a), static_cast<u64>(a >> 64)};
        const u64 y[2] = {static_cast<u64>(b), static_cast<u64>(b >> 64)};
        Wide r;
        for (int i = 0; i < 2; ++i) {
            u128 carry = 0;
            for (int j = 0; j < 2; ++j) {
                const u128 p = static_cast<u128>(x[i]) * y[j] + r.w[i + j] + carry;
                r.w[i + j] = static_cast<u64>(p);
                carry = p >> 64;
            }
            r.w[i + 2] = static_cast<u64>(carry);
        }
        return r;
    }
};

// 10^0..10^120 as Wide values, built once on first use; digitsWide needs at most index 115 for a
// 384-bit value.
const std::array<Wide, 121>& widePow10()
{
    static const std::array<Wide, 121> table = [] {
        std::array<Wide, 121> t{};
        t[0] = Wide::from(1);
        for (std::size_t i = 1; i < t.size(); ++i) {
            t[i] = t[i - 1];
            t[i].mulSmall(10);
        }
        return t;
    }();
    return table;
}

// Same estimate-and-correct method as digits128, against the wide table for values above 128 bits.
int digitsWide(const Wide& v)
{
    if (v.fits128())
        return digits128(v.low128());
    const int t = (v.bitLength() * 1233) >> 12;
    return t + (v.compare(widePow10()[t]) >= 0 ? 1 : 0);
}

// Outcome of build; on Overflow or Underflow the output is left as zero and the caller picks
// not-a-number or zero.
enum class Build { Ok, Overflow, Underflow };

} // namespace

struct Decimal::Ops {
    // Sets the fields directly with no rounding or normalization, so its input must already be
    // normalized.
    static Decimal make(u128 coefficient, std::int32_t exponent, bool negative)
    {
        Decimal d;
        d.coefficient_ = coefficient;
        d.exponent_ = exponent;
        d.negative_ = negative;
        return d;
    }

    // Rounds an exact magnitude to MaxDigits (half away from zero), drops trailing
    // zeros and checks the exponent range.
    static Build build(Wide mag, std::int64_t exponent, bool negative, Decimal& out)
    {
        if (mag.isZero()) {
            out = Decimal();
            return Build::Ok;
        }
        // Only the first dropped digit is kept: dividing by 10^(drop-1) leaves MaxDigits + 1
        // digits, and the last one, taken off by divSmall(10), rounds up at 5 or more. Rounding up
        // all nines gives 10^MaxDigits, which build128 accepts and reduces by stripping zeros.
        const int n = digitsWide(mag);
        if (n > MaxDigits) {
            const int drop = n - MaxDigits;
            mag.divPow10(drop - 1);
            const u64 guard = mag.divSmall(10);
            if (guard >= 5)
                mag.addSmall(1);
            exponent += drop;
        }
        return build128(mag.low128(), exponent, negative, out);
    }

    // For a coefficient of at most MaxDigits + 1 digits that needs no rounding
    // (10^38 itself included).
    static Build build128(u128 c, std::int64_t exponent, bool negative, Decimal& out)
    {
        // out is reset first, so on Overflow or Underflow the caller receives zero.
        out = Decimal();
        if (c == 0)
            return Build::Ok;
        // Trailing zeros are stripped in chunks of 16, 4 and 1 digits while the value needs more
        // than 64 bits, then finished in cheaper u64 arithmetic. Example: 1200 with exponent 0
        // becomes 12 with exponent 2.
        if (c % 10 == 0) {
            while ((c >> 64) != 0 && c % Pow10[16] == 0) {
                c /= Pow10[16];
                exponent += 16;
            }
            while ((c >> 64) != 0 && c % 10000 == 0) {
                c /= 10000;
                exponent += 4;
            }
            while ((c >> 64) != 0 && c % 10 == 0) {
                c /= 10;
                ++exponent;
            }
            if ((c >> 64) == 0) {
                u64 s = static_cast<u64>(c);
                while (s % 10000 == 0) {
                    s /= 10000;
                    exponent += 4;
                }
                while (s % 10 == 0) {
                    s /= 10;
                    ++exponent;
                }
                c = s;
            }
        }
        // Overflow is judged on the position of the leading digit, underflow on the exponent of
        // the last digit.
        if (exponent + digits128(c) - 1 > MaxExponent)
            return Build::Overflow;
        if (exponent < -MaxExponent)
            return Build::Underflow;
        out = make(c, static_cast<std::int32_t>(exponent), negative);
        return Build::Ok;
    }

    // Turns build128's outcome into a value: overflow becomes not-a-number and underflow becomes
    // zero; result below does the same for build.
    static Decimal result128(u128 c, std::int64_t exponent, bool negative)
    {
        Decimal d;
        switch (build128(c, exponent, negative, d)) {
        case Build::Ok: return d;
        case Build::Overflow: return Decimal::notANumber();
        case Build::Underflow: return Decimal();
        }
        return d;
    }

    static Decimal result(const Wide& mag, std::int64_t exponent, bool negative)
    {
        Decimal d;
        switch (build(mag, exponent, negative, d)) {
        case Build::Ok: return d;
        case Build::Overflow: return Decimal::notANumber();
        case Build::Underflow: return Decimal();
        }
        return d;
    }

    // Exponent of the leading digit; for 123 with exponent -2 (1.23) it is -2 + 3 - 1 = 0.
    static std::int64_t adjusted(const Decimal& d) { return std::int64_t{d.exponent_} + digits128(d.coefficient_) - 1; }

    static Decimal add(const Decimal& a, const Decimal& b, bool subtract)
    {
        if (a.nan_ || b.nan_)
            return notANumber();
        // Subtraction is addition with b's sign flipped; a zero term leaves the other unchanged
        // apart from that sign.
        const bool bNeg = subtract ? !b.negative_ : b.negative_;
        if (b.isZero())
            return a;
        if (a.isZero())
            return make(b.coefficient_, b.exponent_, bNeg);

        struct Term {
            u128 c;
            std::int64_t e;
            bool neg;
        };
        // The terms are ordered so that big has the higher leading digit.
        Term big{a.coefficient_, a.exponent_, a.negative_};
        Term small{b.coefficient_, b.exponent_, bNeg};
        std::int64_t adjBig = adjusted(a);
        std::int64_t adjSmall = adjusted(b);
        if (adjSmall > adjBig) {
            std::swap(big, small);
            std::swap(adjBig, adjSmall);
        }
        // A term wholly below the rounding digit of the result only decides the
        // direction of the last step; a unit far below stands in for it exactly.
        if (adjSmall < adjBig - 40) {
            // Example: for 1 - 1e-50 the small term becomes 1e-41; the exact difference 10^41 - 1
            // is all nines, so the guard digit is 9 and rounding carries it up to exactly 1, as
            // for the true difference.
            small = Term{1, adjBig - 41, small.neg};
            adjSmall = adjBig - 41;
        }

        // Both terms are aligned to the smaller exponent e; digitsBig and digitsSmall are their
        // digit counts after that alignment.
        const std::int64_t e = std::min(big.e, small.e);
        const int digitsBig = static_cast<int>(adjBig - e + 1);
        const int digitsSmall = static_cast<int>(adjSmall - e + 1);
        if (digitsBig <= MaxDigits && digitsSmall <= MaxDigits) {
            // Both aligned terms fit below 10^38, so the sum fits in 128 bits and
            // has at most MaxDigits + 1 digits.
            const u128 x = big.c * Pow10[big.e - e];
            const u128 y = small.c * Pow10[small.e - e];
            if (big.neg == small.neg) {
                const u128 sum = x + y;
                if (sum < Pow10[MaxDigits])
                    return result128(sum, e, big.neg);
                // A sum at or above 10^MaxDigits needs rounding, so it goes through build via
                // result.
                return result(Wide::from(sum), e, big.neg);
            }
            // Equal magnitudes of opposite sign give the unsigned zero.
            if (x == y)
                return Decimal();
            return x > y ? result128(x - y, e, big.neg) : result128(y - x, e, small.neg);
        }
        // The aligned terms are formed exactly in Wide with the same sign rules as above, and
        // result rounds the sum or difference once.
        Wide x = Wide::from(big.c);
        x.mulPow10(static_cast<int>(big.e - e));
        Wide y = Wide::from(small.c);
        y.mulPow10(static_cast<int>(small.e - e));

        if (big.neg == small.neg) {
            x.add(y);
            return result(x, e, big.neg);
        }
        const int cmp = x.compare(y);
        if (cmp == 0)
            return Decimal();
        if (cmp > 0) {
            x.sub(y);
            return result(x, e, big.neg);
        }
        y.sub(x);
        return result(y, e, small.neg);
    }

    static int compareMagnitude(const Decimal& a, const Decimal& b)
    {
        // Different leading-digit positions settle the order without touching coefficients: 99
        // (adjusted 1) is below 100 (adjusted 2).
        const std::int64_t adjA = adjusted(a);
        const std::int64_t adjB = adjusted(b);
        if (adjA != adjB)
            return adjA < adjB ? -1 : 1;
        // Same leading position: align to the smaller exponent (at most 37 digits).
        u128 x = a.coefficient_;
        u128 y = b.coefficient_;
        if (a.exponent_ > b.exponent_)
            x *= Pow10[a.exponent_ - b.exponent_];
        else if (b.exponent_ > a.exponent_)
            y *= Pow10[b.exponent_ - a.exponent_];
        return x == y ? 0 : (x < y ? -1 : 1);
    }

    // Writes digits from the right: each full 19-digit chunk keeps its inner zeros, then the
    // remaining high part goes unpadded; 48 bytes hold the 39 digits a u128 can have.
    static std::string coefficientDigits(u128 c)
    {
        if (c == 0)
            return "0";
        char buf[48];
        char* p = buf + sizeof buf;
        while (c >= Pow10_19) {
            u64 chunk = static_cast<u64>(c % Pow10_19);
            c /= Pow10_19;
            for (int i = 0; i < 19; ++i) {
                *--p = static_cast<char>('0' + chunk % 10);
                chunk /= 10;
            }
        }
        u64 rest = static_cast<u64>(c);
        while (rest) {
            *--p = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        return std::string(p, buf + sizeof buf);
    }
};

Decimal::Decimal() = default;

// Negating through unsigned arithmetic handles INT64_MIN, whose magnitude 2^63 fits a u64; build
// strips trailing zeros, so 1200 is held as 12 with exponent 2.
Decimal::Decimal(std::int64_t value)
{
    const u64 mag = value < 0 ? u64{0} - static_cast<u64>(value) : static_cast<u64>(value);
    Ops::build(Wide::from(mag), 0, value < 0, *this);
}

Decimal Decimal::notANumber()
{
    Decimal d;
    d.nan_ = true;
    return d;
}

// mantissa times 10^exponent, rounded and normalized; exponents out of range become not-a-number
// or zero.
Decimal Decimal::fromParts(std::int64_t mantissa, int exponent)
{
    const u64 mag = mantissa < 0 ? u64{0} - static_cast<u64>(mantissa) : static_cast<u64>(mantissa);
    return Ops::result(Wide::from(mag), exponent, mantissa < 0);
}

// Accepts an optional sign, digits with an optional point, and an optional exponent: "5." and ".5"
// pass, "." and "e5" do not. Leading zeros are skipped while fractionCount counts every digit
// after the point to place the result. Returns nullopt for malformed text and for values outside
// the exponent range, those that would underflow included.
std::optional<Decimal> Decimal::fromString(std::string_view text)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (n - i == 3) {
        // | 0x20 lowercases ASCII letters, so "NaN", "NAN" and "-nan" all give not-a-number.
        auto lower = [&](std::size_t k) { return static_cast<char>(text[k] | 0x20); };
        if (lower(i) == 'n' && lower(i + 1) == 'a' && lower(i + 2) == 'n')
            return notANumber();
    }

    std::string digits;
    std::int64_t fractionCount = 0;
    bool anyDigit = false;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        if (!digits.empty() || text[i] != '0')
            digits.push_back(text[i]);
        anyDigit = true;
        ++i;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            if (!digits.empty() || text[i] != '0')
                digits.push_back(text[i]);
            ++fractionCount;
            anyDigit = true;
            ++i;
        }
    }
    if (!anyDigit)
        return std::nullopt;

    std::int64_t exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            expNegative = text[i] == '-';
            ++i;
        }
        if (i >= n || text[i] < '0' || text[i] > '9')
            return std::nullopt;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            // Accumulation stops growing past 10^12, far beyond MaxExponent, so a long exponent
            // cannot overflow and still fails the range check in build.
            if (exponent < 1'000'000'000'000LL)
                exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (expNegative)
            exponent = -exponent;
    }
    if (i != n)
        return std::nullopt;

    // Leading zeros are already gone; digits after the first MaxDigits + 1 cannot
    // change a half-away-from-zero rounding.
    std::int64_t dropped = 0;
    if (digits.size() > static_cast<std::size_t>(MaxDigits + 1)) {
        dropped = static_cast<std::int64_t>(digits.size()) - (MaxDigits + 1);
        digits.resize(MaxDigits + 1);
    }
    // Example: "0012.3400e1" gives digits "123400", fractionCount 4 and exponent 1; two zeros are
    // dropped, leaving 1234 with exponent 1 - 4 + 2 = -1, which is 123.4.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++dropped;
    }
    // All-zero input such as "-0.000" gives the unsigned zero.
    if (digits.empty())
        return Decimal();

    Wide mag;
    for (char c : digits) {
        mag.mulSmall(10);
        mag.addSmall(static_cast<u64>(c - '0'));
    }
    Decimal out;
    if (Ops::build(mag, exponent - fractionCount + dropped, negative, out) != Build::Ok)
        return std::nullopt;
    return out;
}

Decimal Decimal::fromDouble(double value)
{
    if (!std::isfinite(value))
        return notANumber();
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return fromString(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf))).value_or(notANumber());
}

bool Decimal::isNaN() const { return nan_; }
bool Decimal::isZero() const { return !nan_ && coefficient_ == 0; }
// Zero never reports negative, whatever negative_ holds.
bool Decimal::isNegative() const { return !nan_ && negative_ && coefficient_ != 0; }

int Decimal::significantDigits() const
{
    if (nan_)
        return 0;
    return digits128(coefficient_);
}

// Plain positional notation, never an exponent: 12345 with exponent -2 prints "123.45", with
// exponent -7 "0.0012345", and 12 with exponent 3 "12000".
std::string Decimal::toString() const
{
    if (nan_)
        return "NaN";
    if (coefficient_ == 0)
        return "0";
    std::string digits = Ops::coefficientDigits(coefficient_);
    std::string out;
    if (negative_)
        out.push_back('-');
    if (exponent_ >= 0) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent_), '0');
        return out;
    }
    const std::int64_t pointAt = static_cast<std::int64_t>(digits.size()) + exponent_;
    if (pointAt > 0) {
        out.append(digits, 0, static_cast<std::size_t>(pointAt));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(pointAt));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-pointAt), '0');
        out += digits;
    }
    return out;
}

// Reparsing coefficient and exponent as text lets from_chars do the rounding to double; out of
// range gives infinity for positive exponents and zero for negative ones, with the sign applied
// after.
double Decimal::toDouble() const
{
    if (nan_)
        return std::numeric_limits<double>::quiet_NaN();
    const std::string text = Ops::coefficientDigits(coefficient_) + "e" + std::to_string(exponent_);
    double v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec == std::errc::result_out_of_range)
        v = exponent_ > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative_ ? -v : v;
}

// Rounds to fractionDigits places after the point, half away from zero; a negative count rounds to
// tens, hundreds and so on, and values already that coarse come back unchanged. 0.05 to 1 place
// has drop 1 and guard 5, giving 0.1; 0.004 to 1 place would drop more digits than it has and
// gives zero.
Decimal Decimal::rounded(int fractionDigits) const
{
    if (nan_ || coefficient_ == 0)
        return *this;
    const std::int64_t target = -std::int64_t{fractionDigits};
    if (exponent_ >= target)
        return *this;
    const std::int64_t drop = target - exponent_;
    const int n = digits128(coefficient_);
    if (drop > n)
        return Decimal();
    Wide mag = Wide::from(coefficient_);
    mag.divPow10(static_cast<int>(drop - 1));
    if (mag.divSmall(10) >= 5)
        mag.addSmall(1);
    return Ops::result(mag, target, negative_);
}

Decimal Decimal::operator-() const
{
    // Zero and not-a-number stay as they are, so no negative zero is formed.
    if (nan_ || coefficient_ == 0)
        return *this;
    Decimal d = *this;
    d.negative_ = !negative_;
    return d;
}

Decimal Decimal::operator+(const Decimal& o) const { return Ops::add(*this, o, false); }
Decimal Decimal::operator-(const Decimal& o) const { return Ops::add(*this, o, true); }

Decimal Decimal::operator*(const Decimal& o) const
{
    if (nan_ || o.nan_)
        return notANumber();
    if (coefficient_ == 0 || o.coefficient_ == 0)
        return Decimal();
    const std::int64_t exponent = std::int64_t{exponent_} + o.exponent_;
    // When both coefficients fit 64 bits their product fits u128 and needs no rounding if below
    // 10^MaxDigits; otherwise the full 256-bit product is rounded through result.
    if ((coefficient_ >> 64) == 0 && (o.coefficient_ >> 64) == 0) {
        const u128 p = coefficient_ * o.coefficient_;
        if (p < Pow10[MaxDigits])
            return Ops::result128(p, exponent, negative_ != o.negative_);
    }
    return Ops::result(Wide::product(coefficient_, o.coefficient_), exponent, negative_ != o.negative_);
}

// Division by zero gives not-a-number. The scaling k is at most about twice MaxDigits, so the
// scaled dividend stays within Wide, and subtracting k from the exponent undoes it.
Decimal Decimal::operator/(const Decimal& o) const
{
    if (nan_ || o.nan_ || o.coefficient_ == 0)
        return notANumber();
    if (coefficient_ == 0)
        return Decimal();
    // Scale the dividend so the truncated quotient has at least MaxDigits + 1
    // digits; half-away-from-zero needs only the first dropped digit.
    const int k = MaxDigits + 1 - digits128(coefficient_) + digits128(o.coefficient_);
    Wide num = Wide::from(coefficient_);
    num.mulPow10(k);
    return Ops::result(num.dividedBy(o.coefficient_), std::int64_t{exponent_} - o.exponent_ - k,
                       negative_ != o.negative_);
}

// Not-a-number equals itself here, and any zero equals any zero.
bool Decimal::operator==(const Decimal& o) const
{
    if (nan_ || o.nan_)
        return nan_ == o.nan_;
    // Values are kept without trailing zeros and without a negative zero.
    return coefficient_ == o.coefficient_ && (coefficient_ == 0 || (exponent_ == o.exponent_ && negative_ == o.negative_));
}

// Not-a-number sorts below every number and equal to itself; otherwise sign decides, then
// magnitude, reversed for negatives.
std::strong_ordering Decimal::operator<=>(const Decimal& o) const
{
    if (nan_ || o.nan_) {
        if (nan_ && o.nan_)
            return std::strong_ordering::equal;
        return nan_ ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    const int signA = coefficient_ == 0 ? 0 : (negative_ ? -1 : 1);
    const int signB = o.coefficient_ == 0 ? 0 : (o.negative_ ? -1 : 1);
    if (signA != signB)
        return signA <=> signB;
    if (signA == 0)
        return std::strong_ordering::equal;
    const int mag = Ops::compareMagnitude(*this, o);
    const int c = signA > 0 ? mag : -mag;
    return c <=> 0;
}

} // namespace zorv
