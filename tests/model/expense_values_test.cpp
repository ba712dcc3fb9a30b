/*
 * Checks the values derived from an expense's stored fields: the pre-tax amount behind a taxed
 * total, the mileage price from distance and rate, the distance from start and end readings,
 * decimal totals, and setting values by edit name. Each test builds an unsaved record with the
 * fixture's make, then calls the derived setters and getters and checks which stored fields change
 * and which are removed. All amounts are Decimal values built from text, so results such as 0.1 +
 * 0.2 are compared exactly.
 */
#include "model_fixture.h"

#include "services/derived_values.h"

using namespace zorv;
using namespace zorv::model_test;
namespace dv = zorv::derived;

namespace {

class ExpenseValues : public ModelFixture {
protected:
    // Builds an unsaved Expense in the main context with the given fields.
    RecordPtr expense(std::initializer_list<std::pair<const char*, Value>> fields) { return make("Expense", fields); }
    // Reads the stored total, which is empty when the field is absent.
    static std::optional<Decimal> amount(const RecordPtr& r) { return r->decimal("amount"); }
};

TEST_F(ExpenseValues, TaxRateKeepsThePreTaxAmountAndMovesTheTotal)
{
    auto e = expense({{"amount", D("121")}, {"taxRate", D("21")}});
    // An amount of 121 at a rate of 21 gives 121 / 1.21 = 100 before tax.
    EXPECT_EQ(dv::preTaxAmount(e), dec("100"));

    dv::setTaxRateForUpdate(e, dec("10"));
    // Changing the rate keeps the pre-tax 100 and recomputes the total: 100 × 1.10 = 110.
    EXPECT_EQ(amount(e), dec("110"));
    EXPECT_EQ(e->decimal("taxRate"), dec("10"));

    dv::setTaxRateForUpdate(e, Decimal());
    EXPECT_EQ(amount(e), dec("100"));
    EXPECT_EQ(e->decimal("taxRate"), Decimal());

    // Setting a zero rate a second time changes nothing, so the amount stays 100.
    dv::setTaxRateForUpdate(e, Decimal());
    EXPECT_EQ(amount(e), dec("100"));
    EXPECT_EQ(e->decimal("taxRate"), Decimal());

    auto untaxed = expense({{"amount", D("50")}});
    dv::setTaxRateForUpdate(untaxed, dec("20"));
    // With no prior rate, the stored 50 is taken as the pre-tax amount: 50 × 1.20 = 60.
    EXPECT_EQ(amount(untaxed), dec("60"));
    EXPECT_EQ(untaxed->decimal("taxRate"), dec("20"));

    // Absent and zero rates both mean "no tax": nothing is stored for a zero that changes nothing.
    auto none = expense({{"amount", D("50")}});
    dv::setTaxRateForUpdate(none, Decimal());
    EXPECT_FALSE(none->has("taxRate"));
    EXPECT_EQ(amount(none), dec("50"));
}

TEST_F(ExpenseValues, PreTaxAmountIsExactDecimal)
{
    auto e = expense({{"amount", D("19.6")}, {"taxRate", D("19.6")}});
    dv::setPreTaxAmount(e, dec("0.1"));
    // 0.1 × 1.196 gives exactly 0.1196, and dividing back gives 0.1 with no rounding drift.
    EXPECT_EQ(amount(e), dec("0.1196"));
    EXPECT_EQ(dv::preTaxAmount(e), dec("0.1"));

    auto plain = expense({{"amount", D("7")}, {"taxRate", D("0")}});
    // A zero rate makes the pre-tax amount equal the total, and setting it writes 8.25 unchanged.
    EXPECT_EQ(dv::preTaxAmount(plain), dec("7"));
    dv::setPreTaxAmount(plain, dec("8.25"));
    EXPECT_EQ(amount(plain), dec("8.25"));

    // With no amount there is no pre-tax amount, whatever the rate.
    EXPECT_EQ(dv::preTaxAmount(expense({{"taxRate", D("10")}})), std::nullopt);
}

TEST_F(ExpenseValues, MileageRateAndQuantityPriceTheDistance)
{
    auto e = expense({{"expenseType", Value(std::int64_t(1))}, {"quantity", D("100")}, {"amount", D("30")}});
    // For type 1 records the rate is derived as amount over distance: 30 / 100 = 0.3.
    EXPECT_EQ(dv::mileageRate(e), dec("0.3"));

    dv::setQuantityForUpdate(e, dec("120"));
    // The derived rate 0.3 prices the new distance: 120 × 0.3 = 36.
    EXPECT_EQ(amount(e), dec("36"));
    EXPECT_EQ(e->decimal("quantity"), dec("120"));

    dv::setMileageRate(e, dec("0.5"));
    EXPECT_EQ(amount(e), dec("60"));
    // A new rate reprices the stored distance (120 × 0.5 = 60) and is also kept as
    // baseMileageRate.
    EXPECT_EQ(e->decimal("baseMileageRate"), dec("0.5"));

    dv::setQuantityForUpdate(e, std::nullopt);
    EXPECT_FALSE(e->has("quantity"));
    // Clearing the distance also removes the amount.
    EXPECT_FALSE(e->has("amount"));
}

TEST_F(ExpenseValues, WithoutDistanceTheBaseRateIsReportedAndTheAmountIsZero)
{
    auto e = expense({{"expenseType", Value(std::int64_t(1))}, {"quantity", D("0")}, {"amount", D("12")},
                      {"baseMileageRate", D("0.42")}});
    // With zero distance the rate cannot be derived from the amount, so the stored base rate of
    // 0.42 is reported.
    EXPECT_EQ(dv::mileageRate(e), dec("0.42"));
    dv::setMileageRate(e, dec("0.5"));
    // Zero distance at any rate is priced at zero.
    EXPECT_EQ(amount(e), Decimal());
    EXPECT_EQ(e->decimal("baseMileageRate"), dec("0.5"));

    // A distance given later is priced at the base rate.
    dv::setQuantityForUpdate(e, dec("10"));
    EXPECT_EQ(amount(e), dec("5"));
}

TEST_F(ExpenseValues, DistanceWithNoKnownRateIsPricedAtZero)
{
    auto e = expense({{"expenseType", Value(std::int64_t(1))}});
    dv::setQuantityForUpdate(e, dec("25"));
    EXPECT_EQ(e->decimal("quantity"), dec("25"));
    // With no amount and no base rate, the distance of 25 is stored but priced at zero.
    EXPECT_EQ(amount(e), Decimal());

    auto viaEnd = expense({{"expenseType", Value(std::int64_t(1))}, {"startValue", D("10")}});
    dv::setEndValue(viaEnd, dec("30"));
    // The distance is the end minus the start: 30 − 10 = 20.
    EXPECT_EQ(viaEnd->decimal("quantity"), dec("20"));
    EXPECT_EQ(amount(viaEnd), Decimal());
}

TEST_F(ExpenseValues, EndValueSetsTheDistanceFromTheStart)
{
    auto e = expense({{"expenseType", Value(std::int64_t(1))}, {"startValue", D("100")}, {"baseMileageRate", D("0.5")}});
    dv::setEndValue(e, dec("150"));
    EXPECT_EQ(e->decimal("quantity"), dec("50"));
    // 150 − 100 gives 50 units, which at the base rate of 0.5 come to 25.
    EXPECT_EQ(amount(e), dec("25"));
    EXPECT_EQ(dv::endValue(e), dec("150"));

    dv::setEndValue(e, dec("80"));
    // An end below the start (80 < 100) would give a negative distance, so the distance and the
    // amount are removed.
    EXPECT_FALSE(e->has("quantity"));
    EXPECT_FALSE(e->has("amount"));

    // Nothing but the start changes for an end that is absent or not positive.
    auto fresh = expense({{"expenseType", Value(std::int64_t(1))}, {"quantity", D("5")}});
    dv::setEndValue(fresh, Decimal());
    EXPECT_EQ(fresh->decimal("startValue"), Decimal());
    EXPECT_EQ(fresh->decimal("quantity"), dec("5"));
    // The end is only known when both start and distance are positive.
    EXPECT_EQ(dv::endValue(fresh), std::nullopt);
}

TEST_F(ExpenseValues, TotalsAreDecimalSumsSkippingAbsentAmounts)
{
    std::vector<RecordPtr> rows = {expense({{"amount", D("0.1")}}), expense({}), expense({{"amount", D("0.2")}})};
    // The row without an amount adds nothing, and an empty list sums to zero.
    EXPECT_EQ(dv::totalAmountValue(rows), dec("0.3"));
    EXPECT_EQ(dv::totalAmountValue({}), Decimal());
    auto income = make("FixedIncome", {{"amount", D("1000.01")}});
    // Records of other entities with an amount field sum alongside expenses: 1000.01 + 0.1 =
    // 1000.11.
    EXPECT_EQ(dv::totalAmountValue({income, rows[0]}), dec("1000.11"));
}

TEST_F(ExpenseValues, EditValuesByName)
{
    auto e = expense({{"amount", D("121")}, {"taxRate", D("21")}});
    // A value set by edit name is converted first: the text "10" becomes the rate, so 100 × 1.10 =
    // 110.
    dv::setEditValue(e, "taxRateForUpdate", S("10"));
    EXPECT_EQ(amount(e), dec("110"));
    dv::setEditValue(e, "preTaxAmount", Value(std::int64_t(200)));
    // The integer 200 is taken as a decimal pre-tax amount: 200 × 1.10 = 220.
    EXPECT_EQ(amount(e), dec("220"));
    EXPECT_EQ(dv::editValue(e, "preTaxAmount"), Value(dec("200")));
    dv::setEditValue(e, "descForUpdate", S("Café Über"));
    EXPECT_EQ(e->string("desc"), "Café Über");
    // The folded form is lower case, with accents and spaces dropped.
    EXPECT_EQ(e->string("normalizedDesc"), "cafeuber");

    auto p = make("Project", {});
    dv::setEditValue(p, "nameForUpdate", S("Física Médica"));
    EXPECT_EQ(p->string("normalizedName"), "fisicamedica");
    // An empty value clears the name and its folded form together.
    dv::setEditValue(p, "nameForUpdate", Value());
    EXPECT_FALSE(p->has("name"));
    EXPECT_FALSE(p->has("normalizedName"));

    struct Bad {
        const char* entity;
        const char* name;
        Value value;
    };
    // Each pair is expected to throw: wrong value types, names the entity does not take, and
    // amountForDisplay on an expense.
    for (const auto& bad : std::vector<Bad>{{"Expense", "taxRateForUpdate", S("ten")},
                                            {"Expense", "preTaxAmount", Value(true)},
                                            {"Expense", "nameForUpdate", S("x")},
                                            {"TimeEntry", "preTaxAmount", D("1")},
                                            {"Project", "nameForUpdate", Value(std::int64_t(3))},
                                            {"Expense", "amountForDisplay", S("1")}}) {
        auto r = make(bad.entity, {});
        EXPECT_THROW(dv::setEditValue(r, bad.name, bad.value), std::invalid_argument) << bad.entity << "." << bad.name;
    }
}

} // namespace
