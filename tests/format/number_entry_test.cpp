/*
 * Checks that NumberEntry::read turns typed text into a Decimal, or refuses it, under whichever
 * locale ModelFormatters is pinned to. Table-driven cases go through check(), which pins each
 * case's locale and compares outcome(), a one-string summary of the result. The fixture pins en_US
 * before every test and clears both the locale override and the display-settings provider
 * afterwards, so a provider installed by one test never reaches the next. The last test
 * round-trips the display formatters' output through the reader for five locales.
 */
#include "format/model_formatters.h"
#include "format/number_entry.h"

#include <gtest/gtest.h>

#include <string>

using zorv::Decimal;
using zorv::DisplaySettings;
using zorv::ModelFormatters;
using zorv::NumberEntry;
using Kind = zorv::NumberEntry::Kind;

namespace {

// The no-break space and narrow no-break space, used both as stray blanks around typed text and as
// the grouping the fr_FR example message shows.
const std::string NBSP = "\u00a0";
const std::string NNBSP = "\u202f";

class NumberEntryTest : public ::testing::Test {
protected:
    // Tests call this again partway through to switch locale for the lines that follow.
    void pin(const char* locale) { ModelFormatters::setLocaleForTesting(std::string(locale)); }
    void SetUp() override { pin("en_US"); }
    void TearDown() override
    {
        // Both overrides are reset here, since SymbolOfTheSettingsAndAllowedMinus installs a
        // CHF/mi provider that would otherwise change what later tests accept.
        ModelFormatters::setLocaleForTesting(std::nullopt);
        ModelFormatters::setDisplaySettingsProvider(nullptr);
    }
};

// "" when refused, "empty" for nothing typed, else the value read.
std::string outcome(const NumberEntry::Result& r)
{
    // A refusal must carry a message: one without a message returns a text that matches no
    // expected column, so the case fails instead of passing as refused.
    if (r.isRefused())
        return r.message.empty() ? "refused without a message" : "";
    // Values compare as Decimal::toString text, so expected strings are in that form: "12.50"
    // reads as "12.5" and "-0" as "0".
    return r.isRead() ? r.value.toString() : "empty";
}

struct Case {
    const char* locale;
    Kind kind;
    std::string text;
    // Either "" for a refusal, "empty" for blank or all-space input, or the value's toString text.
    const char* read; // "" when refused
};

// Taking the array by reference lets N be deduced, so a table is passed without a separate count.
template <std::size_t N>
void check(const Case (&cases)[N])
{
    for (const Case& c : cases) {
        // Each case sets its own locale, so cases of different locales can be mixed in one table;
        // the last case's locale stays set after the loop.
        ModelFormatters::setLocaleForTesting(std::string(c.locale));
        // With no third argument, minus signs are not allowed: "-12" is refused in the table
        // below.
        const auto r = NumberEntry::read(c.text, c.kind);
        EXPECT_EQ(outcome(r), c.read) << c.locale << " \"" << c.text << "\"";
    }
}

} // namespace

// Every form the screens show reads back to its value, in English and German; grouping that
// is not the locale's, exponents and stray characters are refused, never read in part.
TEST_F(NumberEntryTest, ReadsWhatTheScreensShowAndRefusesTheRest)
{
    // A comma in en_US counts as grouping only when three digits follow it: "2,501" reads as 2501,
    // but "12,50" and "0,500" read as decimals, while "1,000,5" mixes both and is refused.
    const Case cases[] = {
        // English: grouping, decimals, symbols, blanks
        {"en_US", Kind::Amount, "2,500", "2500"},
        {"en_US", Kind::Amount, "2,501", "2501"},
        {"en_US", Kind::Amount, "1,234.56", "1234.56"},
        {"en_US", Kind::Amount, "1,234,567.5", "1234567.5"},
        {"en_US", Kind::Amount, "1234.56", "1234.56"},
        {"en_US", Kind::Amount, "$1,234.56", "1234.56"},
        {"en_US", Kind::Amount, "$ 12", "12"},
        {"en_US", Kind::Amount, "12 USD", "12"},
        {"en_US", Kind::Amount, " 12.50 ", "12.5"},
        {"en_US", Kind::Amount, NBSP + "1" + NNBSP + "000" + NBSP, "1000"},
        {"en_US", Kind::Amount, "1 000 000", "1000000"},
        {"en_US", Kind::Amount, ".5", "0.5"},
        {"en_US", Kind::Amount, "12.", "12"},
        {"en_US", Kind::Amount, "+4", "4"},
        {"en_US", Kind::Amount, "0", "0"},
        {"en_US", Kind::Amount, "-0", "0"},
        {"en_US", Kind::Amount, "0.1234567890123", "0.1234567890123"},
        // English: a lone comma that cannot be grouping is the decimal the person meant
        {"en_US", Kind::Amount, "12,50", "12.5"},
        {"en_US", Kind::Amount, "1,5", "1.5"},
        {"en_US", Kind::Amount, "0,500", "0.5"},
        {"en_US", Kind::Amount, ",75", "0.75"},
        {"en_US", Kind::Amount, "1 000,50", "1000.5"},
        // English: refused
        {"en_US", Kind::Amount, "1e5", ""},
        {"en_US", Kind::Amount, "1E5", ""},
        {"en_US", Kind::Amount, "abc!!", ""},
        {"en_US", Kind::Amount, "12abc", ""},
        {"en_US", Kind::Amount, "abc7", ""},
        {"en_US", Kind::Amount, "1.234,56", ""},
        {"en_US", Kind::Amount, "1,23,4", ""},
        {"en_US", Kind::Amount, "12,34,567", ""},
        {"en_US", Kind::Amount, "1.5.3", ""},
        {"en_US", Kind::Amount, "1,000 000", ""},
        {"en_US", Kind::Amount, "1,000,5", ""},
        {"en_US", Kind::Amount, "12-", ""},
        {"en_US", Kind::Amount, "--12", ""},
        {"en_US", Kind::Amount, "$", ""},
        {"en_US", Kind::Amount, ".", ""},
        {"en_US", Kind::Amount, "0x10", ""},
        {"en_US", Kind::Amount, "12 %", ""},
        {"en_US", Kind::Amount, "-12", ""},
        {"en_US", Kind::Amount, "1234567890123456", ""},
        {"en_US", Kind::Amount, "", "empty"},
        {"en_US", Kind::Amount, "   ", "empty"},
        // German
        {"de_DE", Kind::Amount, "2.500", "2500"},
        {"de_DE", Kind::Amount, "1.234,56", "1234.56"},
        {"de_DE", Kind::Amount, "1.234,56 \u20ac", "1234.56"},
        {"de_DE", Kind::Amount, "1.234,56" + NBSP + "\u20ac", "1234.56"},
        {"de_DE", Kind::Amount, "\u20ac 12,50", "12.5"},
        {"de_DE", Kind::Amount, "12,50\u20ac", "12.5"},
        {"de_DE", Kind::Amount, "1 234,5", "1234.5"},
        {"de_DE", Kind::Amount, "3.50", "3.5"},
        {"de_DE", Kind::Amount, "3.5", "3.5"},
        {"de_DE", Kind::Amount, "1,234.56", ""},
        {"de_DE", Kind::Amount, "1e5", ""},
        {"de_DE", Kind::Amount, "12,5,0", ""},
        // A locale that groups with spaces: a lone point could be either
        {"fr_FR", Kind::Quantity, "1 234,5", "1234.5"},
        {"fr_FR", Kind::Quantity, "1" + NNBSP + "234,5", "1234.5"},
        {"fr_FR", Kind::Quantity, "12.5", "12.5"},
        {"fr_FR", Kind::Quantity, "1.234", ""},
        // Quantities with their unit, percentages with their sign
        {"en_US", Kind::Quantity, "12.5 km", "12.5"},
        {"en_US", Kind::Quantity, "12.5 mi", ""},
        {"en_US", Kind::Quantity, "$12", ""},
        {"en_US", Kind::Percentage, "19.6%", "19.6"},
        {"en_US", Kind::Percentage, "% 7", "7"},
        {"en_US", Kind::Percentage, "7", "7"},
        {"de_DE", Kind::Percentage, "19,6" + NBSP + "%", "19.6"},
        {"en_US", Kind::Percentage, "19.6$", ""},
        // Hours: decimal or h:mm, minutes below 60
        {"en_US", Kind::Hours, "1:30", "1.5"},
        {"en_US", Kind::Hours, "0:45", "0.75"},
        {"en_US", Kind::Hours, "10:00", "10"},
        {"en_US", Kind::Hours, "1.75", "1.75"},
        {"de_DE", Kind::Hours, "1,75", "1.75"},
        {"de_DE", Kind::Hours, "8:15", "8.25"},
        {"en_US", Kind::Hours, "1:90", ""},
        {"en_US", Kind::Hours, "1:5", ""},
        {"en_US", Kind::Hours, "1:30:00", ""},
        {"en_US", Kind::Hours, "a:b", ""},
        {"en_US", Kind::Hours, "abc!!", ""},
        {"en_US", Kind::Hours, "-1:30", ""},
    };
    check(cases);
}

TEST_F(NumberEntryTest, SymbolOfTheSettingsAndAllowedMinus)
{
    // The provider replaces the currency symbol and the mileage unit; the cases show "CHF" and
    // "mi" become readable, "$" from the locale stays readable, and "km" no longer is.
    ModelFormatters::setDisplaySettingsProvider([] {
        DisplaySettings s;
        s.currencySymbol = "CHF";
        s.mileageUnit = "mi";
        return s;
    });
    const Case cases[] = {
        {"en_US", Kind::Amount, "CHF 1,234.50", "1234.5"},
        {"en_US", Kind::Amount, "1,234.50 CHF", "1234.5"},
        {"en_US", Kind::Amount, "$12", "12"}, // the locale's own symbol stays readable
        {"en_US", Kind::Amount, "EUR 12", ""},
        {"en_US", Kind::Quantity, "12.5 mi", "12.5"},
        {"en_US", Kind::Quantity, "12.5 km", ""},
    };
    check(cases);

    // Pinned again so the minus cases below do not depend on the locale check() left behind.
    pin("en_US");
    // The third argument allows negatives; the hyphen and the U+2212 minus sign both count, before
    // or after "$" and with a space after it.
    for (const char* text : {"-12.5", "-$12.5", "$-12.5", "\u2212" "12.5", "- 12.5"})
        EXPECT_EQ(outcome(NumberEntry::read(text, Kind::Amount, true)), "-12.5") << text;
    // The minus applies to the whole h:mm value: -1:30 is -(1 + 30/60) = -1.5, not -1 + 0.5.
    EXPECT_EQ(outcome(NumberEntry::read("-1:30", Kind::Hours, true)), "-1.5");
}

// The message says what to type, with an example in the person's own notation.
TEST_F(NumberEntryTest, RefusalsSayWhatToType)
{
    // Each Kind has its own message, with the example written in the pinned locale's notation.
    EXPECT_EQ(NumberEntry::read("abc!!", Kind::Amount).message, "Enter an amount such as $1,234.56.");
    EXPECT_EQ(NumberEntry::read("1e5", Kind::Quantity).message, "Enter a number such as 1,234.5.");
    EXPECT_EQ(NumberEntry::read("x", Kind::Percentage).message, "Enter a percentage such as 19.6.");
    EXPECT_EQ(NumberEntry::read("abc!!", Kind::Hours).message, "Enter hours as 1:30 or 1.5.");
    EXPECT_EQ(NumberEntry::read("-3", Kind::Amount).message, "Enter a value of 0 or more.");
    // Values that are too big get their own message instead of the format hint; the 16-digit table
    // case is refused as well.
    EXPECT_EQ(NumberEntry::read("99999999999999999", Kind::Amount).message, "This number is too large.");
    pin("de_DE");
    EXPECT_EQ(NumberEntry::read("abc!!", Kind::Amount).message, "Enter an amount such as 1.234,56" + NBSP + "\u20ac.");
    EXPECT_EQ(NumberEntry::read("abc", Kind::Hours).message, "Enter hours as 1:30 or 1,5.");
    pin("fr_FR");
    // In fr_FR a lone point is ambiguous ("12.5" reads, "1.234" does not), so the message names
    // the decimal comma and shows narrow-space grouping.
    EXPECT_EQ(NumberEntry::read("1.234", Kind::Quantity).message, "Write decimals with \u201c,\u201d, as in 1" + NNBSP + "234,5.");
}

// What the screens show reads back as the same value, for every locale the tests use.
TEST_F(NumberEntryTest, DisplayedValuesReadBack)
{
    // Values span zero, a fraction, either side of the first grouping step (999.99, 1000) and
    // seven whole digits, written in toString form so they can be compared directly.
    const char* values[] = {"0", "0.5", "12.5", "999.99", "1000", "2500", "1234.56", "1234567.89", "100000"};
    for (const char* locale : {"en_US", "de_DE", "fr_FR", "de_CH", "en_IN"}) {
        pin(locale);
        for (const char* v : values) {
            const Decimal d = Decimal::fromString(v).value();
            // Each formatter is paired with the Kind that must read its output: amounts as Amount,
            // plain decimals as Quantity, percentages as Percentage.
            const std::string amount = ModelFormatters::amountForDisplay(d, std::nullopt);
            EXPECT_EQ(outcome(NumberEntry::read(amount, Kind::Amount)), v) << locale << " " << amount;
            const std::string plain = ModelFormatters::decimalForDisplay(d);
            EXPECT_EQ(outcome(NumberEntry::read(plain, Kind::Quantity)), v) << locale << " " << plain;
            const std::string percent = ModelFormatters::percentageForDisplay(d);
            EXPECT_EQ(outcome(NumberEntry::read(percent, Kind::Percentage)), v) << locale << " " << percent;
        }
    }
}
