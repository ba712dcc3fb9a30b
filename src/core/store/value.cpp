/*
 * Gives three readings of a field value: a number, a text for logs and messages, and the form
 * stored for float fields. numericValue and describe work by the variant's alternative, while
 * storedFloat works on plain doubles.
 */
#include "store/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zorv {

std::optional<double> numericValue(const Value& v)
{
    if (auto b = std::get_if<bool>(&v))
        return *b ? 1.0 : 0.0;
    if (auto i = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&v))
        return *d;
    if (auto d = std::get_if<Decimal>(&v))
        return d->toDouble();
    // Dates give their 2001-based seconds, not Unix seconds, so 0 here is 2001-01-01.
    if (auto d = std::get_if<Date>(&v))
        return d->seconds;
    return std::nullopt;
}

double storedFloat(double v)
{
    const float f = static_cast<float>(v);
    // Infinity and NaN have no shortest text that reads back, so they are returned as cast. This
    // includes doubles beyond float range, such as 1e39, which become infinity.
    if (!std::isfinite(f))
        return static_cast<double>(f);
    char buf[32];
    // to_chars without a format writes the shortest text that reads back as the same float.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    double out = 0;
    if (ec != std::errc() || std::from_chars(buf, end, out).ec != std::errc())
        return static_cast<double>(f);
    return out;
}

std::string describe(const Value& v)
{
    struct V {
        std::string operator()(std::monostate) const { return "NULL"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const
        {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.17g", d);
            return buf;
        }
        std::string operator()(const Decimal& d) const { return d.toString(); }
        std::string operator()(const std::string& s) const { return '"' + s + '"'; }
        std::string operator()(const Date& d) const
        {
            char buf[48];
            std::snprintf(buf, sizeof buf, "date(%.3f)", d.seconds);
            return buf;
        }
        std::string operator()(const Bytes& b) const { return "<" + std::to_string(b.size()) + " bytes>"; }
    };
    return std::visit(V{}, v);
}

} // namespace zorv
