/*
 * Checks the cached lookups over cost rates and per-course incomes: which date ranges cover a day,
 * which cached list answers a query, in what order incomes are tried, and which events drop the
 * caches. Tests insert records in the main context, save them, and then query the derived
 * functions. The results show whether a lookup read the store again or answered from its cache.
 * The fixture clears all caches around each test, so every test starts with them empty.
 */
#include "model_fixture.h"

#include "services/derived_lookups.h"
#include "services/mediator.h"
#include "util/notifications.h"

using namespace zorv;
using namespace zorv::model_test;
namespace dv = zorv::derived;

namespace {

class Lookups : public ModelFixture {
protected:
    // Midnight UTC of the given day, in seconds.
    Instant at(int y, int m, int d) { return day(y, m, d).seconds; }
    // Posts the data-updated notification as if the given service had sent it; which service is
    // named as sender decides whether a cache is dropped.
    void post(const void* sender) { NotificationCenter::defaultCenter().post(notifications::DataHasBeenUpdated, sender); }
    // Builds an unsaved variable income for a course; type 0 is hourly and type 1 daily, as the
    // test comments mark them, and a missing start or end leaves that bound open.
    RecordPtr income(const RecordPtr& project, std::int64_t type, const char* amount, std::optional<Date> start,
                     std::optional<Date> end)
    {
        auto r = make("VariableIncome", {{"variableIncomeType", Value(type)}, {"amountPerUnit", D(amount)}});
        if (start)
            r->setValue("startDateUTC", *start);
        if (end)
            r->setValue("endDateUTC", *end);
        r->setLink("relatedProject", project);
        return r;
    }
};

TEST_F(Lookups, CoverageBoundsAreInclusiveAndOptional)
{
    const Instant jan1 = at(2012, 1, 1), jan31 = at(2012, 1, 31);
    struct Case {
        std::optional<Instant> start, end;
        Instant day;
        bool covers;
    };
    // Both bounds are inclusive, so Jan 1 and Jan 31 are covered while Dec 31 and Feb 1 are not;
    // an absent bound sets no limit on its side.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, at(1999, 5, 5), true},
        {jan1, jan31, jan1, true},
        {jan1, jan31, jan31, true},
        {jan1, jan31, at(2011, 12, 31), false},
        {jan1, jan31, at(2012, 2, 1), false},
        {jan1, std::nullopt, at(2030, 1, 1), true},
        {std::nullopt, jan31, at(1990, 1, 1), true},
        {std::nullopt, jan31, at(2012, 2, 1), false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(dv::coversDay(cases[i].start, cases[i].end, cases[i].day), cases[i].covers) << "case " << i;
}

TEST_F(Lookups, CostRatesComeFromTheCacheUntilTheirServiceSaves)
{
    EXPECT_FALSE(dv::isCostDataConfigured());
    // With no cost records the hourly cost is zero.
    EXPECT_EQ(dv::amountPerHourValueForDateUTC(at(2012, 1, 15)), Decimal());

    make("PersonCost", {{"amountPerHour", D("20")}, {"startDateUTC", Value(day(2012, 1, 1))}, {"endDateUTC", Value(day(2012, 1, 31))}});
    make("PersonCost", {{"amountPerHour", D("99")}, {"entityDeleted", Value(true)}});
    save();
    // The empty list was cached: the store is not read again.
    EXPECT_FALSE(dv::isCostDataConfigured());

    auto& factory = MediatorFactory::instance();
    post(&factory.taxRateMediator());
    // A notification from the tax rate service leaves the cost cache in place; only the cost
    // service's own notification drops it.
    EXPECT_FALSE(dv::isCostDataConfigured());
    post(&factory.personCostsMediator());
    EXPECT_TRUE(dv::isCostDataConfigured());
    // The record marked deleted is left out, leaving only the rate of 20.
    EXPECT_EQ(dv::activePersonCostsEntries()->size(), 1u);
    EXPECT_EQ(dv::amountPerHourValueForDateUTC(at(2012, 1, 31)), dec("20"));
    // Jan 31 lies inside the inclusive range, while Feb 1 falls outside it and gives zero.
    EXPECT_EQ(dv::amountPerHourValueForDateUTC(at(2012, 2, 1)), Decimal());

    // A save through the service itself drops the cache.
    auto open = make("PersonCost", {{"amountPerHour", D("35.5")}});
    // saveContext returns a value only on failure; saving through the cost service drops the
    // cache, so the open-ended rate of 35.5 is found.
    ASSERT_FALSE(factory.personCostsMediator().saveContext(*main).has_value());
    EXPECT_EQ(dv::amountPerHourValueForDateUTC(at(2013, 6, 1)), dec("35.5"));

    open->setValue("amountPerHour", D("40"));
    save();
    // A plain context save does not drop the cache, so the old 35.5 stays until the cache is
    // cleared by hand.
    EXPECT_EQ(dv::amountPerHourValueForDateUTC(at(2013, 6, 1)), dec("35.5"));
    dv::clearPersonCostCache();
    EXPECT_EQ(dv::amountPerHourValueForDateUTC(at(2013, 6, 1)), dec("40"));
}

TEST_F(Lookups, CourseIncomesPreferHourlyThenEarlierStartThenLaterEnd)
{
    auto physics = make("Project", {{"name", S("Física")}, {"normalizedName", S("fisica")}});
    auto twin = make("Project", {{"name", S("fisica")}, {"normalizedName", S("fisica")}});
    auto other = make("Project", {{"name", S("Art")}, {"normalizedName", S("art")}});
    income(physics, 1, "200", std::nullopt, std::nullopt);                    // daily, always
    income(physics, 0, "30", day(2012, 1, 1), day(2012, 12, 31));             // hourly, 2012
    // The twin's name folds to the same key as Física, so its incomes join the same list.
    income(twin, 0, "35", day(2012, 6, 1), day(2012, 6, 30));                 // hourly, June: later start
    income(physics, 0, "25", day(2012, 1, 1), day(2012, 3, 31));              // hourly, Q1: earlier end
    income(physics, 0, "28", std::nullopt, day(2011, 12, 31));                // hourly, no start: first
    income(physics, 0, "99", std::nullopt, std::nullopt)->setValue("entityDeleted", true);
    make("VariableIncome", {{"amountPerUnit", D("1")}}); // without course: skipped
    save();

    auto rateOn = [&](const RecordPtr& p, Instant d) {
        auto found = dv::variableIncomeForDateUTC(p, d);
        return found ? found->amountPerUnit->toString() : std::string("none");
    };
    // On Feb 1 both the 30 and the 25 hourly rates cover the day; they start together and 30 ends
    // later, so it is tried first.
    EXPECT_EQ(rateOn(physics, at(2012, 2, 1)), "30");
    EXPECT_EQ(rateOn(twin, at(2012, 6, 15)), "30"); // same folded name, same list
    // After 2012 only the daily income, which has no bounds, covers the day.
    EXPECT_EQ(rateOn(physics, at(2013, 1, 1)), "200");
    // The end bound is inclusive, so Dec 31 still finds 28.
    EXPECT_EQ(rateOn(physics, at(2011, 12, 31)), "28");
    EXPECT_EQ(rateOn(other, at(2012, 2, 1)), "none");
    EXPECT_TRUE(dv::isVariableIncomeDataConfiguredForProject(twin));
    EXPECT_FALSE(dv::isVariableIncomeDataConfiguredForProject(other));

    const auto& list = dv::activeProjectDerivateIncomeEntries()->at("fisica");
    std::vector<std::string> order;
    for (const auto& i : list)
        order.push_back(i.amountPerUnit->toString());
    // Hourly comes before daily; among hourly incomes, no start comes first, then the earlier
    // start, then the later end. The deleted 99 and the income with no course are absent.
    EXPECT_EQ(order, (std::vector<std::string>{"28", "30", "25", "35", "200"}));
}

TEST_F(Lookups, ClientsWithIncomesAndTheIncomeServiceDropsBothCaches)
{
    auto acme = make("Client", {{"name", S("ACME")}, {"normalizedName", S("acme")}});
    auto idle = make("Client", {{"name", S("Idle")}, {"normalizedName", S("idle")}});
    auto course = make("Project", {{"name", S("C")}, {"normalizedName", S("c")}});
    course->setLink("relatedClient", acme);
    save();
    EXPECT_FALSE(dv::isVariableIncomeDataConfiguredForClient(acme));
    EXPECT_FALSE(dv::isVariableIncomeDataConfiguredForProject(course));

    income(course, 0, "10", std::nullopt, std::nullopt);
    ASSERT_FALSE(MediatorFactory::instance().derivedIncomeMediator().saveContext(*main).has_value());
    // Saving through the income service drops both the client cache and the course cache, so the
    // new income is seen through the course's client.
    EXPECT_TRUE(dv::isVariableIncomeDataConfiguredForClient(acme));
    EXPECT_FALSE(dv::isVariableIncomeDataConfiguredForClient(idle));
    EXPECT_TRUE(dv::isVariableIncomeDataConfiguredForProject(course));
}

TEST_F(Lookups, ANewMainContextIsNeverAnsweredFromTheOldCache)
{
    make("PersonCost", {{"amountPerHour", D("20")}});
    save();
    EXPECT_TRUE(dv::isCostDataConfigured());

    QTemporaryDir other;
    auto emptyStore = PersistentStore::open(other.path().toStdString() + "/zorv.sqlite");
    auto fresh = std::make_shared<ObjectContext>(emptyStore);
    MediatorFactory::instance().reconfigure(fresh);
    // Reconfiguring onto an empty store must not answer from the cache filled for the old context.
    EXPECT_FALSE(dv::isCostDataConfigured());
    MediatorFactory::instance().reconfigure(main);
    // Switching back reads the old store again and finds the saved rate.
    EXPECT_TRUE(dv::isCostDataConfigured());
}

} // namespace
