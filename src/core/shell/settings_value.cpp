/*
 * Converts settings values between kinds and to and from JSON, in the lenient manner of platform
 * user defaults. Text turns into numbers through one scanner, leadingNumber, which parseReal,
 * parseInteger and toDecimal all share, so "  -1.5e3kg" reads as -1.5e3 wherever a number is asked
 * for. Out-of-range results clamp instead of failing: reals become signed infinities or signed
 * zeros, and integers become the int64 limits. fromJson builds values recursively through
 * fromJsonAt, which carries the nesting depth so that MaxDepth can be enforced.
 */
#include "shell/settings_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace zorv {

namespace {

    // Tries precisions 1 to 16 and keeps the first text that strtod reads back exactly, so 0.1
    // gives "0.1" rather than "0.10000000000000001". NaN never compares equal, so it falls through
    // to the 17-digit form.
    std::string realText(double v)
    {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        // The shortest text that reads back to the same number.
        for (int precision = 1; precision < 17; ++precision) {
            char shorter[32];
            std::snprintf(shorter, sizeof shorter, "%.*g", precision, v);
            if (std::strtod(shorter, nullptr) == v)
                return shorter;
        }
        return buf;
    }

    // The leading number of a text: blanks, sign, digits, fraction, exponent.
    std::string_view leadingNumber(std::string_view s, bool allowFraction)
    {
        // Only these four blanks are skipped, and only before the sign.
        std::size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
        const std::size_t start = i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        const std::size_t digitsStart = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        std::size_t digits = i - digitsStart;
        // The fraction's digits count toward the required digit, so ".5" is a number, while "-."
        // and "+" give an empty view.
        if (allowFraction && i < s.size() && s[i] == '.') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9')
                ++j;
            digits += j - i - 1;
            i = j;
        }
        if (digits == 0)
            return {};
        // An exponent is taken only when a digit follows it: "12e" and "12e+" both stop at "12".
        if (allowFraction && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < s.size() && (s[j] == '+' || s[j] == '-'))
                ++j;
            const std::size_t expStart = j;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9')
                ++j;
            if (j > expStart)
                i = j;
        }
        // The returned view starts at the sign rather than at the blanks, so callers can test
        // front() for '+' or '-'.
        return s.substr(start, i - start);
    }

    double parseReal(std::string_view text)
    {
        std::string_view n = leadingNumber(text, true);
        if (n.empty())
            return 0;
        // from_chars accepts a leading '-' but not '+', so the plus is dropped here.
        if (n.front() == '+')
            n.remove_prefix(1);
        double v = 0;
        auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves v alone on overflow and underflow; tell them apart by the exponent's sign.
            const bool negative = n.front() == '-';
            const auto e = n.find_first_of("eE");
            // For example, "-1e-400" gives -0.0 and "1e400" gives +infinity. A long digit run with
            // no exponent counts as overflow.
            const bool tiny = e != std::string_view::npos && e + 1 < n.size() && n[e + 1] == '-';
            if (tiny)
                return negative ? -0.0 : 0.0;
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        }
        return v;
    }

    std::int64_t parseInteger(std::string_view text)
    {
        // No fraction or exponent is scanned, so "3.9" gives 3 and "1e5" gives 1.
        std::string_view n = leadingNumber(text, false);
        if (n.empty())
            return 0;
        if (n.front() == '+')
            n.remove_prefix(1);
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        // For example, "99999999999999999999" gives INT64_MAX and its negative gives INT64_MIN.
        if (ec == std::errc::result_out_of_range)
            return n.front() == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        return v;
    }

    std::int64_t clampToInteger(double v)
    {
        if (std::isnan(v))
            return 0;
        // The cast below is defined only inside the int64 range, so values at or beyond these
        // bounds, including the infinities, clamp to the limits first.
        if (v >= 9.2233720368547758e18)
            return std::numeric_limits<std::int64_t>::max();
        if (v <= -9.2233720368547758e18)
            return std::numeric_limits<std::int64_t>::min();
        // Truncates toward zero: -2.7 gives -2.
        return static_cast<std::int64_t>(v);
    }

    bool textIsTrue(std::string_view s)
    {
        std::size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        // Leading zeros are skipped, so "007" and "00t" are true, while "0", "-0", "0.5" and ""
        // are false.
        while (i < s.size() && s[i] == '0')
            ++i;
        if (i >= s.size())
            return false;
        const char c = s[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }

} // namespace

std::optional<std::string> SettingsValue::toString() const
{
    switch (type()) {
    case Type::String:
        return std::get<std::string>(v_);
    case Type::Integer:
        return std::to_string(std::get<std::int64_t>(v_));
    case Type::Boolean:
        // Booleans become "1" or "0", matching what textIsTrue reads back.
        return std::get<bool>(v_) ? "1" : "0";
    case Type::Real:
        return realText(std::get<double>(v_));
    case Type::Decimal:
        return std::get<Decimal>(v_).toString();
    // Null, Date, Data, Array and Dictionary have no text form.
    default:
        return std::nullopt;
    }
}

std::optional<bool> SettingsValue::toBool() const
{
    switch (type()) {
    case Type::Boolean:
        return std::get<bool>(v_);
    case Type::Integer:
        return std::get<std::int64_t>(v_) != 0;
    case Type::Real:
        return std::get<double>(v_) != 0;
    case Type::Decimal:
        return !std::get<Decimal>(v_).isZero();
    case Type::String:
        return textIsTrue(std::get<std::string>(v_));
    default:
        return std::nullopt;
    }
}

std::optional<std::int64_t> SettingsValue::toInteger() const
{
    switch (type()) {
    case Type::Integer:
        return std::get<std::int64_t>(v_);
    case Type::Boolean:
        return std::get<bool>(v_) ? 1 : 0;
    case Type::Real:
        return clampToInteger(std::get<double>(v_));
    case Type::Decimal:
        // The decimal goes through a double, so very large decimals clamp like reals do.
        return clampToInteger(std::get<Decimal>(v_).toDouble());
    case Type::String:
        return parseInteger(std::get<std::string>(v_));
    default:
        return std::nullopt;
    }
}

std::optional<double> SettingsValue::toReal() const
{
    switch (type()) {
    case Type::Real:
        return std::get<double>(v_);
    case Type::Integer:
        return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Boolean:
        return std::get<bool>(v_) ? 1.0 : 0.0;
    case Type::Decimal:
        return std::get<Decimal>(v_).toDouble();
    case Type::String:
        return parseReal(std::get<std::string>(v_));
    default:
        return std::nullopt;
    }
}

std::optional<Decimal> SettingsValue::toDecimal() const
{
    switch (type()) {
    case Type::Decimal:
        return std::get<Decimal>(v_);
    case Type::Integer:
        return Decimal(std::get<std::int64_t>(v_));
    case Type::Boolean:
        return Decimal(std::get<bool>(v_) ? 1 : 0);
    case Type::Real:
        return Decimal::fromDouble(std::get<double>(v_));
    case Type::String: {
        // Unlike the other conversions, a text with no leading number gives a default Decimal here
        // rather than nothing.
        const std::string_view n = leadingNumber(std::get<std::string>(v_), true);
        if (n.empty())
            return Decimal();
        // The scanned number is tried as exact decimal text first. Only when Decimal::fromString
        // gives nothing does it pass through parseReal, so overflow then follows that function's
        // clamping.
        if (auto d = Decimal::fromString(n.front() == '+' ? n.substr(1) : n))
            return d;
        return Decimal::fromDouble(parseReal(n));
    }
    default:
        return std::nullopt;
    }
}

nlohmann::json SettingsValue::toJson() const
{
    switch (type()) {
    case Type::Null:
        return nullptr;
    case Type::String:
        return std::get<std::string>(v_);
    case Type::Integer:
        return std::get<std::int64_t>(v_);
    case Type::Boolean:
        return std::get<bool>(v_);
    case Type::Real:
        return std::get<double>(v_);
    case Type::Decimal:
        // The exact decimal is not kept in JSON; only its double approximation is.
        return std::get<Decimal>(v_).toDouble();
    case Type::Date:
        return std::get<SettingsDate>(v_).secondsSinceReferenceDate;
    case Type::Data: {
        nlohmann::json a = nlohmann::json::array();
        // Each byte becomes a JSON integer from 0 to 255.
        for (auto b : std::get<Data>(v_))
            a.push_back(b);
        return a;
    }
    case Type::Array: {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& e : std::get<Array>(v_))
            a.push_back(e.toJson());
        return a;
    }
    case Type::Dictionary: {
        nlohmann::json o = nlohmann::json::object();
        for (const auto& [k, e] : std::get<Dictionary>(v_))
            o[k] = e.toJson();
        return o;
    }
    }
    return nullptr;
}

namespace {

    // Declared ahead so that fromJson can call it before its definition.
    SettingsValue fromJsonAt(const nlohmann::json& json, int depth);

} // namespace

SettingsValue SettingsValue::fromJson(const nlohmann::json& json) { return fromJsonAt(json, 0); }

namespace {

SettingsValue fromJsonAt(const nlohmann::json& json, int depth)
{
    using Array = SettingsValue::Array;
    using Dictionary = SettingsValue::Dictionary;
    // Only containers are checked. The top-level container is depth 0, so 64 nested levels pass
    // and a container at depth 64 throws, while a scalar there is fine.
    if ((json.is_array() || json.is_object()) && depth >= SettingsValue::MaxDepth)
        throw std::invalid_argument("values are nested deeper than " + std::to_string(SettingsValue::MaxDepth) + " levels");
    switch (json.type()) {
    case nlohmann::json::value_t::string:
        return json.get<std::string>();
    case nlohmann::json::value_t::boolean:
        return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return json.get<std::int64_t>();
    // Non-negative integers may arrive as unsigned; those above INT64_MAX are refused rather than
    // wrapped.
    case nlohmann::json::value_t::number_unsigned: {
        const auto u = json.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw std::invalid_argument("the integer " + std::to_string(u) + " is larger than " +
                                        std::to_string(std::numeric_limits<std::int64_t>::max()));
        return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float:
        return json.get<double>();
    case nlohmann::json::value_t::array: {
        Array a;
        a.reserve(json.size());
        for (const auto& e : json)
            a.push_back(fromJsonAt(e, depth + 1));
        return a;
    }
    case nlohmann::json::value_t::object: {
        Dictionary d;
        for (auto it = json.begin(); it != json.end(); ++it)
            d.emplace(it.key(), fromJsonAt(it.value(), depth + 1));
        return d;
    }
    default:
        // Any remaining JSON kind, such as null, becomes a null value.
        return {};
    }
}

} // namespace

} // namespace zorv
