/*
 * Checks that course and client lists sort by folded name, ignoring case and accents. Records are
 * named through setNameForUpdate, which also sets their folded form, and are saved in the main
 * context before fetching.
 */
#include "model_fixture.h"

#include "services/derived_values.h"
#include "services/mediator.h"

using namespace zorv;
using namespace zorv::model_test;

namespace {

class NameOrder : public ModelFixture {
protected:
    RecordPtr named(const char* entity, const char* name)
    {
        auto r = main->insert(entity);
        derived::setNameForUpdate(r, std::string(name));
        return r;
    }

    static std::vector<std::string> names(const std::vector<RecordPtr>& records, const char* field = "name")
    {
        std::vector<std::string> out;
        // A record with no value in the field contributes an empty string.
        for (const auto& r : records)
            out.push_back(r->string(field).value_or(""));
        return out;
    }
};

} // namespace

TEST_F(NameOrder, PickersAndClientSectionsIgnoreCaseAndAccents)
{
    for (const char* name : {"zoology", "Biology", "algebra", "Zeta", "Écologie", "chemistry"})
        named("Project", name);
    auto acme = named("Client", "acme");
    auto beta = named("Client", "Beta");
    ASSERT_FALSE(main->save());
    auto& courses = MediatorFactory::instance().projectMediator();
    // Folded, Écologie sorts as ecologie, between chemistry and Zeta, and Zeta comes before
    // zoology.
    EXPECT_EQ(names(courses.performFetchByName(Predicate()).all()),
              (std::vector<std::string> {"algebra", "Biology", "chemistry", "Écologie", "Zeta", "zoology"}));

    // The courses listed by client: "acme" before "Beta".
    auto first = named("Project", "Under beta");
    first->setLink("relatedClient", beta);
    auto second = named("Project", "Under acme");
    second->setLink("relatedClient", acme);
    ASSERT_FALSE(main->save());
    auto query = courses.getQueryForSortType(1);
    ASSERT_TRUE(query);
    FetchRequest request("Project", Predicate::parse("relatedClient != NULL"), query->sort);
    // Only courses with a client are fetched, using the sort of type 1, and acme comes before Beta
    // despite their case.
    EXPECT_EQ(names(main->fetchAll(request)), (std::vector<std::string> {"Under acme", "Under beta"}));
}
