/*
 * Checks Decimal's behaviour: parsing into canonical text, rejection of malformed text, conversion
 * from doubles and integers, arithmetic rounded to 38 significant digits, not-a-number
 * propagation, ordering with not-a-number lowest, and rounding half away from zero to a chosen
 * digit. The helper D turns literals into values and reports rejected text as a test failure
 * without stopping the test.
 */
#include "format/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using zorv::Decimal;

namespace {

// EXPECT rather than ASSERT lets the test go on; a rejected text becomes not-a-number, so later
// checks on it fail visibly instead of crashing.
Decimal D(const char* text)
{
    auto d = Decimal::fromString(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d.value_or(Decimal::notANumber());
}

} // namespace

// Canonical text drops leading and trailing zeros, the sign of zero and any exponent:
// "000123.4500" prints "123.45" and "1.5E-3" prints "0.0015".
TEST(DecimalParse, AcceptedTextsPrintCanonically)
{
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"+0.000", "0"},
        {"12.50", "12.5"},
        {"-0.003", "-0.003"},
        {"100", "100"},
        {"1.5e3", "1500"},
        {"1.5E-3", "0.0015"},
        {"-2e+2", "-200"},
        {".5", "0.5"},
        {"5.", "5"},
        {"000123.4500", "123.45"},
        {"1e40", "10000000000000000000000000000000000000000"},
        {"1e-40", "0.0000000000000000000000000000000000000001"},
        {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
        // More than 38 significant digits round half away from zero.
        {"123456789012345678901234567890123456785", "123456789012345678901234567890123456790"},
        {"-99999999999999999999999999999999999999.5", "-100000000000000000000000000000000000000"},
        {"0.123456789012345678901234567890123456784999", "0.12345678901234567890123456789012345678"},
        {"NaN", "NaN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(D(c.text).toString(), c.printed) << c.text;
}

TEST(DecimalParse, RejectsMalformedText)
{
    // Whitespace, bare signs or points, an exponent without digits and exponents beyond the
    // supported range are all rejected rather than clamped.
    for (const char* text : {"", " 1", "1 ", "abc", ".", "-", "+", "1e", "1e+", "1.2.3", "1,5", "0x10", "--1", "1e5x",
                             "inf", "1e99999999999", "1e-99999999999"})
        EXPECT_FALSE(Decimal::fromString(text).has_value()) << '"' << text << '"';
}

TEST(DecimalParse, RoundTripsThroughText)
{
    for (const char* text : {"0.1", "-123.456", "99999999999999999999999999999999999999", "1e-30", "7e25"}) {
        const Decimal d = D(text);
        // Equality here is numeric, so the reparsed printed text must give back the same value.
        EXPECT_EQ(D(d.toString().c_str()), d) << text;
    }
}

TEST(DecimalConvert, FromDoubleIsShortestRoundTrip)
{
    EXPECT_EQ(Decimal::fromDouble(0.1).toString(), "0.1");
    // The shortest decimal that reads back to the same double is kept, so the binary error in 0.1
    // + 0.2 shows as a trailing 4.
    EXPECT_EQ(Decimal::fromDouble(0.1 + 0.2).toString(), "0.30000000000000004");
    EXPECT_EQ(Decimal::fromDouble(-2.5).toString(), "-2.5");
    EXPECT_EQ(Decimal::fromDouble(-0.0).toString(), "0");
    EXPECT_EQ(Decimal::fromDouble(1e21).toString(), "1000000000000000000000");
    EXPECT_TRUE(Decimal::fromDouble(std::numeric_limits<double>::quiet_NaN()).isNaN());
    // Infinities have no decimal form and become not-a-number, like NaN itself.
    EXPECT_TRUE(Decimal::fromDouble(std::numeric_limits<double>::infinity()).isNaN());
    EXPECT_EQ(D("0.1").toDouble(), 0.1);
    EXPECT_EQ(D("-19.6").toDouble(), -19.6);
}

TEST(DecimalConvert, IntegersAndParts)
{
    // The most negative int64 has no positive int64 counterpart, yet its full magnitude must
    // print.
    EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).toString(), "-9223372036854775808");
    EXPECT_EQ(Decimal(42).toString(), "42");
    EXPECT_EQ(Decimal::fromParts(1250, -2).toString(), "12.5");
    EXPECT_EQ(Decimal::fromParts(-7, 3).toString(), "-7000");
    // Only digits between the first and last nonzero one count: "1200" has 2 and "-0.00123" has 3.
    EXPECT_EQ(D("1200").significantDigits(), 2);
    EXPECT_EQ(D("-0.00123").significantDigits(), 3);
}

TEST(DecimalArithmetic, ExactAndRoundedResults)
{
    EXPECT_EQ((D("0.1") + D("0.2")).toString(), "0.3");
    EXPECT_EQ((D("1.10") - D("1.1")).toString(), "0");
    EXPECT_EQ((D("19.6") * D("0.01")).toString(), "0.196");
    // Quotients keep 38 significant digits; 2/3 rounds its last digit up to 7, and the negative
    // case mirrors it.
    EXPECT_EQ((D("1") / D("3")).toString(), "0.33333333333333333333333333333333333333");
    EXPECT_EQ((D("2") / D("3")).toString(), "0.66666666666666666666666666666666666667");
    EXPECT_EQ((D("-2") / D("3")).toString(), "-0.66666666666666666666666666666666666667");
    // Sums and products that need a 39th digit are rounded too.
    EXPECT_EQ((D("99999999999999999999999999999999999999") + D("0.5")).toString(),
              "100000000000000000000000000000000000000");
    // The exact difference needs about 100 digits; rounded to 38 significant digits it is 1e50
    // again.
    EXPECT_EQ((D("1e50") - D("1e-50")).toString(), "100000000000000000000000000000000000000000000000000");
    // The exact square needs more than 38 digits, so the printed 39-digit value ends in a zero
    // left by rounding.
    EXPECT_EQ((D("12345678901234567891") * D("12345678901234567891")).toString(),
              "152415787532388367526596557677488187880");
}

TEST(DecimalArithmetic, NotANumberAndDivisionByZero)
{
    const Decimal nan = Decimal::notANumber();
    EXPECT_TRUE((D("1") / D("0")).isNaN());
    EXPECT_TRUE((D("0") / D("0")).isNaN());
    EXPECT_TRUE((nan + D("1")).isNaN());
    EXPECT_TRUE((D("2") * nan).isNaN());
    EXPECT_EQ((D("0") / D("7")).toString(), "0");
    // Beyond the exponent range: overflow is not-a-number, underflow is zero.
    EXPECT_TRUE((D("1e999999999") * D("1e999999999")).isNaN());
    EXPECT_TRUE((D("1e-999999999") * D("1e-999999999")).isZero());
    EXPECT_EQ(nan.toString(), "NaN");
    EXPECT_FALSE(nan.isZero());
    EXPECT_FALSE(nan.isNegative());
    EXPECT_TRUE(std::isnan(nan.toDouble()));
}

TEST(DecimalCompare, NumericOrderWithNaNFirst)
{
    EXPECT_EQ(D("1.50"), D("1.5"));
    EXPECT_EQ(D("-0"), D("0"));
    EXPECT_NE(D("1.5"), D("-1.5"));
    EXPECT_LT(D("-2"), D("-1.99"));
    EXPECT_LT(D("0.999"), D("1"));
    EXPECT_GT(D("1e3"), D("999.9999"));
    const Decimal nan = Decimal::notANumber();
    // Unlike a double NaN, not-a-number equals itself and sorts below every number, which gives
    // std::sort a consistent order.
    EXPECT_EQ(nan, nan);
    EXPECT_NE(nan, D("0"));
    EXPECT_LT(nan, D("-1e30"));

    std::vector<Decimal> values{D("3"), nan, D("-1"), D("0.5"), D("0")};
    std::sort(values.begin(), values.end());
    std::vector<std::string> printed;
    for (const auto& v : values)
        printed.push_back(v.toString());
    EXPECT_EQ(printed, (std::vector<std::string>{"NaN", "-1", "0", "0.5", "3"}));
}

TEST(DecimalRounding, HalfAwayFromZero)
{
    // Negative digits round left of the point (1250 at -2 gives 1300); 0.0049 at 1 gives 0 because
    // rounding is done once, not digit by digit; a carry may add a digit, as in 9.995 to 10.
    const struct {
        const char* value;
        int digits;
        const char* expected;
    } cases[] = {
        {"2.345", 2, "2.35"},   {"-2.345", 2, "-2.35"}, {"2.344", 2, "2.34"},  {"0.5", 0, "1"},
        {"-0.5", 0, "-1"},      {"0.49", 0, "0"},       {"9.995", 2, "10"},    {"1234", -2, "1200"},
        {"1250", -2, "1300"},   {"0.004", 2, "0"},      {"12.5", 3, "12.5"},   {"0.0049", 1, "0"},
        {"99999999999999999999999999999999999999", -1, "100000000000000000000000000000000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(D(c.value).rounded(c.digits).toString(), c.expected) << c.value << " to " << c.digits;
    // Rounding leaves not-a-number unchanged.
    EXPECT_TRUE(Decimal::notANumber().rounded(2).isNaN());
}
