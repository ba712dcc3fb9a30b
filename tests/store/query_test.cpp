/*
 * Checks that one set of predicate queries gives the same ordered results whether the records are
 * saved and fetched from the store or still unsaved in a context, and also covers paging, parse
 * errors, argument binding and the project search. build() creates the records in any context.
 * queries() pairs each predicate with its expected names for one World, because the arguments
 * point at that world's records. run() fetches, cross-checks the count and maps the records to
 * names.
 */
#include "store_fixture.h"

#include "services/mediator.h"
#include "store/normalize.h"

using namespace zorv;
using namespace zorv::test;

namespace {

// What a tax-rate edit makes of an expense of 100 at 7 % moved to 21 %.
constexpr const char* LongBudget = "113.08411214953271028037383177570093458";

// A small world with absent values, links, tags and dates, built either saved (queries run as
// SQL) or unsaved in a context (queries run over the records in memory).
class QueryTest : public StoreFixture {
protected:
    // Handles to the built records, so queries can pass them as %@ arguments; tasks and entries
    // keep the order of the tables below.
    struct World {
        RecordPtr open, archived, client, work, home;
        std::vector<RecordPtr> tasks, entries;
    };

    // Creates two projects, a client, two tags, six tasks and four time entries in ctx without
    // saving them, so the caller decides whether to save. Fields left unset stay absent, and the
    // NULL queries and sorts rely on that.
    World build(ObjectContext& ctx)
    {
        World w;
        w.client = make(ctx, "Client", {{"name", std::string("Acme")}});
        // LongBudget is parsed with fromString and dereferenced, so the constant must stay a
        // parseable decimal; Old gets exactly 1000, and budget > 1000 then finds neither project.
        w.open = make(ctx, "Project", {{"name", std::string("Open")}, {"normalizedName", std::string("open")}, {"key", std::string("P1")},
                                   {"budget", *Decimal::fromString(LongBudget)}});
        w.open->setLink("relatedClient", w.client);
        w.archived = make(ctx, "Project", {{"name", std::string("Old")}, {"complete", true}, {"key", std::string("P2")}, {"budget", Decimal(1000)}});
        w.work = make(ctx, "Tag", {{"name", std::string("work")}});
        w.home = make(ctx, "Tag", {{"name", std::string("home [1]")}});
        // Gone is the only deleted task and Loose the only one without a project; Read and Loose
        // have no percentageComplete.
        struct T {
            const char* name;
            std::optional<double> pct;
            RecordPtr project;
            bool deleted;
        } tasks[] = {{"Read", std::nullopt, w.open, false}, {"Write", 100, w.open, false}, {"Think", 99.5, w.open, false},
                     {"Gone", 10, w.open, true}, {"Past", 0, w.archived, false}, {"Loose", std::nullopt, nullptr, false}};
        for (const auto& t : tasks) {
            auto r = make(ctx, "Task", {{"name", std::string(t.name)}, {"normalizedName", std::string(t.name)}, {"entityDeleted", t.deleted}});
            // Only a set percentage is written, so the nullopt rows leave the field absent rather
            // than zero.
            if (t.pct)
                r->setValue("percentageComplete", *t.pct);
            // Loose passes nullptr, which gives the task that relatedProject == NULL finds.
            r->setLink("relatedProject", t.project);
            w.tasks.push_back(r);
        }
        // d is both the entry's day within one month and its key for the project and tag choices
        // below.
        struct E {
            int d;
            std::optional<double> hours;
            const char* desc;
            bool billable;
        } entries[] = {{1, 1.5, "alpha", true}, {2, std::nullopt, "beta*", false}, {3, 8, nullptr, true}, {4, 0.25, "Alpha", false}};
        for (const auto& e : entries) {
            auto r = ctx.insert("TimeEntry");
            r->setValue("dateUTC", day(2012, 3, e.d));
            if (e.hours)
                r->setValue("hours", *e.hours);
            if (e.desc)
                r->setValue("desc", std::string(e.desc));
            // Stored inverted, so the billable entries of days 1 and 3 have nonBillable false.
            r->setValue("nonBillable", !e.billable);
            // Odd days link to Open and even days to Old, so relatedProject.key IN {'P2'} finds
            // the entries of days 2 and 4, beta* and Alpha.
            r->setLink("relatedProject", e.d % 2 ? w.open : w.archived);
            // Days 1 and 2 carry the work tag and day 2 also carries home, so ANY relatedTags =
            // work finds alpha and beta*, and the home name finds only beta*.
            if (e.d <= 2)
                r->addLinked("relatedTags", w.work);
            if (e.d == 2)
                r->addLinked("relatedTags", w.home);
            w.entries.push_back(r);
        }
        return w;
    }

    struct Query {
        const char* entity;
        const char* predicate;
        std::vector<PredicateArg> args;
        std::vector<std::string> expected; // names or descs, in order
        std::vector<SortDescriptor> sort;
    };

    // Built per World because the arguments include that world's records; both calls must return
    // the same predicates in the same order, because the first test pairs them by index.
    std::vector<Query> queries(const World& w)
    {
        // Read and Think pass: Write is at 100, Gone is deleted, Past's project is complete, and
        // Loose fails relatedProject.entityDeleted = 0 because it has no project.
        const char* T = "(percentageComplete < 100 OR percentageComplete == NULL) AND entityDeleted = 0 AND "
                        "relatedProject.entityDeleted = 0 AND (relatedProject.complete == 0 OR relatedProject.complete == NULL)";
        // Absent values match no comparison: percentageComplete < 100 skips Read and Loose, hours
        // != 8 skips beta*, and != %@ skips Loose. In sorts they come lowest, so they are first
        // ascending and last descending, and text sorts uppercase before lowercase. LIKE is case
        // sensitive: 'w*' finds nothing, while Alpha matches '*a*' only by its last letter.
        return {
            {"Task", T, {}, {"Read", "Think"}, {{"name"}}},
            {"Task", "percentageComplete == NULL", {}, {"Loose", "Read"}, {{"name"}}},
            {"Task", "percentageComplete < 100", {}, {"Gone", "Past", "Think"}, {{"name"}}},
            {"Task", "percentageComplete => 99.5 and entityDeleted = 0", {}, {"Think", "Write"}, {{"name"}}},
            {"Task", "relatedProject == %@", {w.archived}, {"Past"}, {{"name"}}},
            {"Task", "relatedProject != %@", {w.archived}, {"Gone", "Read", "Think", "Write"}, {{"name"}}},
            {"Task", "relatedProject == NULL", {}, {"Loose"}, {{"name"}}},
            {"Task", "relatedProject.relatedClient = %@", {w.client}, {"Gone", "Read", "Think", "Write"}, {{"name"}}},
            {"Task", "relatedProject.name IN %@", {std::vector<std::string>{"Old", "Nope"}}, {"Past"}, {{"name"}}},
            {"Task", "name LIKE 'W*' OR name LIKE '?ast'", {}, {"Past", "Write"}, {{"name"}}},
            {"Task", "name LIKE 'w*'", {}, {}, {{"name"}}},
            {"Task", "(name = 'Read' OR name = 'Past') AND relatedProject.complete = 1", {}, {"Past"}, {{"name"}}},
            {"Task", "", {}, {"Read", "Gone", "Think", "Write", "Past", "Loose"}, {{"relatedProject.name", false}, {"percentageComplete"}, {"name"}}},
            {"TimeEntry", "ANY relatedTags = %@", {w.work}, {"alpha", "beta*"}, {{"dateUTC"}}},
            {"TimeEntry", "ANY relatedTags.name = %@", {"home [1]"}, {"beta*"}, {{"dateUTC"}}},
            {"TimeEntry", "desc LIKE %@", {"beta\\*"}, {}, {{"dateUTC"}}},
            {"TimeEntry", "desc LIKE %@", {"*a*"}, {"alpha", "beta*", "Alpha"}, {{"dateUTC"}}},
            {"TimeEntry", "dateUTC >= %@ AND dateUTC <= %@", {day(2012, 3, 2), day(2012, 3, 3)}, {"beta*", "<none>"}, {{"dateUTC"}}},
            {"TimeEntry", "dateUTC < date(\"2012-03-02\")", {}, {"alpha"}, {{"dateUTC"}}},
            {"TimeEntry", "hours > %d", {1}, {"alpha", "<none>"}, {{"dateUTC"}}},
            {"TimeEntry", "nonBillable == true", {}, {"beta*", "Alpha"}, {{"dateUTC"}}},
            {"TimeEntry", "nonBillable = %@", {false}, {"alpha", "<none>"}, {{"dateUTC"}}},
            {"TimeEntry", "hours != 8", {}, {"alpha", "Alpha"}, {{"dateUTC"}}},
            {"TimeEntry", "", {}, {"beta*", "Alpha", "alpha", "<none>"}, {{"hours"}, {"desc", false}}},
            {"TimeEntry", "", {}, {"<none>", "Alpha", "alpha", "beta*"}, {{"desc"}}},
            {"TimeEntry", "relatedProject.key IN {'P2'}", {}, {"beta*", "Alpha"}, {{"dateUTC"}}},
            // A decimal longer than a double holds still compares and sorts as a number.
            {"Project", "budget < 200", {}, {"Open"}, {{"name"}}},
            {"Project", "budget > 1000", {}, {}, {{"name"}}},
            {"Project", "budget == %@", {*Decimal::fromString(LongBudget)}, {"Open"}, {{"name"}}},
            {"Project", "budget IN %@", {std::vector<Value>{*Decimal::fromString(LongBudget)}}, {"Open"}, {{"name"}}},
            {"Project", "", {}, {"Open", "Old"}, {{"budget"}}},
            {"Task", "relatedProject.budget > 1000", {}, {}, {{"name"}}},
            {"Task", "", {}, {"Past", "Read", "Gone", "Think", "Write", "Loose"}, {{"relatedProject.budget", false}, {"percentageComplete"}, {"name"}}},
        };
    }

    std::vector<std::string> run(ObjectContext& ctx, const Query& q)
    {
        FetchRequest request(q.entity, Predicate::parse(q.predicate, q.args), q.sort);
        auto records = ctx.fetchAll(request);
        // The count uses the same predicate without sort keys and must equal the number fetched,
        // on both the SQL and the in-memory path.
        EXPECT_EQ(ctx.count(FetchRequest(q.entity, Predicate::parse(q.predicate, q.args))), records.size()) << q.predicate;
        return names(records, std::string(q.entity) == "TimeEntry" ? "desc" : "name");
    }
};

} // namespace

TEST_F(QueryTest, StoredAndUnsavedRecordsGiveTheSameAnswers)
{
    World saved = build(*main);
    ASSERT_FALSE(main->save());
    // A second, unsaved copy of the world in a store that is otherwise empty.
    auto otherStore = PersistentStore::open(folder() + "/other.sqlite");
    ObjectContext unsaved(otherStore);
    World inMemory = build(unsaved);

    auto storedQueries = queries(saved);
    auto memoryQueries = queries(inMemory);
    // Each query runs once per world; the trace names the predicate and the streamed text tells
    // which path failed.
    for (size_t i = 0; i < storedQueries.size(); ++i) {
        SCOPED_TRACE(storedQueries[i].predicate);
        EXPECT_EQ(run(*main, storedQueries[i]), storedQueries[i].expected) << "as SQL";
        EXPECT_EQ(run(unsaved, memoryQueries[i]), memoryQueries[i].expected) << "in memory";
    }
}

TEST_F(QueryTest, OffsetAndLimitApplyAfterOrdering)
{
    // Sorted, the names become a, b, bb, c, d, e once bb is added below.
    for (const char* n : {"d", "b", "e", "a", "c"})
        make(*main, "Tag", {{"name", std::string(n)}});
    ASSERT_FALSE(main->save());
    make(*main, "Tag", {{"name", std::string("bb")}}); // unsaved: the merged path
    // The first pass has bb only in memory and the second runs after saving it. With six sorted
    // tags, offset 1 and limit 3 give b, bb, c, and offset 5 leaves only e.
    for (bool dirty : {true, false}) {
        if (!dirty)
            ASSERT_FALSE(main->save());
        FetchRequest r("Tag", {}, {{"name"}});
        r.offset = 1;
        r.limit = 3;
        EXPECT_EQ(names(main->fetchAll(r)), (std::vector<std::string>{"b", "bb", "c"})) << dirty;
        // The count honours offset and limit, so it gives 3 rather than 6.
        EXPECT_EQ(main->count(r), 3u);
        r.offset = 5;
        EXPECT_EQ(names(main->fetchAll(r)), (std::vector<std::string>{"e"}));
    }
}

TEST_F(QueryTest, BadPredicatesAreClearErrors)
{
    struct Case {
        const char* entity;
        const char* text;
        std::vector<PredicateArg> args;
        const char* mentions;
    } cases[] = {
        {"Task", "name = ", {}, "expected a value"},
        {"Task", "name = 'x", {}, "unterminated"},
        {"Task", "(name = 'x'", {}, "missing ')'"},
        {"Task", "name 'x'", {}, "operator"},
        {"Task", "nmae = 'x'", {}, "no field or link \"nmae\""},
        {"Task", "relatedProject.nmae = 'x'", {}, "Project has no field or link \"nmae\""},
        {"Task", "name.first = 'x'", {}, "is a field"},
        {"Task", "relatedTags = %@", {"x"}, "to-many"},
        {"Task", "name = %@", {}, "no argument"},
        {"Task", "name = 'a'", {"extra"}, "arguments given"},
        {"Task", "level = %d", {"seven"}, "not an integer"},
        {"Task", "name IN 'x'", {}, "IN needs a list"},
        {"Task", "name < NULL", {}, "NULL"},
        {"Task", "name = 'a' AND", {}, "missing"},
        {"Task", "name = 'a'; DROP TABLE ZTASK", {}, "unexpected character"},
        {"Task", "dueDateUTC = date(\"2012-13-01\")", {}, "not a date"},
        {"Nope", "name = 'a'", {}, "unknown entity"},
    };
    // A case may fail either in parse() or in fetchAll(). Either way it must throw a QueryError
    // whose message contains the expected text, and an accepted case is a failure.
    for (const auto& c : cases) {
        try {
            main->fetchAll(FetchRequest(c.entity, Predicate::parse(c.text, c.args)));
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const QueryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.text << ": " << e.what();
        }
    }
    // An unknown path in a sort key is refused too, not only in a predicate.
    EXPECT_THROW(main->fetchAll(FetchRequest("Task", {}, {{"relatedProject.nope"}})), QueryError);
    // No tasks were made in this test, so 0 shows the store still answers after all the errors.
    EXPECT_EQ(main->count(FetchRequest("Task")), 0u); // and the store is still there
}

TEST_F(QueryTest, ArgumentsAreBoundNotPasted)
{
    // Stored text with quote characters in it; binding the same text as %@ must match this one tag
    // and nothing more.
    make(*main, "Tag", {{"name", std::string("x' OR '1'='1")}});
    make(*main, "Tag", {{"name", std::string("plain")}});
    ASSERT_FALSE(main->save());
    EXPECT_EQ(main->count(FetchRequest("Tag", Predicate::parse("name = %@", {"x' OR '1'='1"}))), 1u);
    // A quoted fragment passed as an argument is compared as a plain value, so it matches no tag
    // instead of widening the query.
    EXPECT_EQ(main->count(FetchRequest("Tag", Predicate::parse("name = %@", {"' OR 1=1 --"}))), 0u);
}

TEST_F(QueryTest, SearchFoldsTheTextAndKeepsTheBaseQuery)
{
    auto& courses = MediatorFactory::instance().projectMediator();
    for (const char* n : {"\u00C9tudes", "Maths", "Physics"}) {
        auto p = make(*main, "Project", {{"name", std::string(n)}, {"normalizedName", normalize(n)}});
        if (std::string(n) == "Physics")
            p->setValue("complete", true);
    }
    // Has no normalizedName and is absent from every search result below.
    make(*main, "Project", {{"name", std::string("No folded name")}});
    ASSERT_FALSE(main->save());
    // Search text is trimmed, folded and lowercased, then wrapped in stars: the accented capital
    // in " ÉT " becomes a plain lowercase e.
    EXPECT_EQ(Mediator::stringToSearchTerm(" \u00C9T "), "*et*");
    EXPECT_EQ(names(courses.performSearchFetch("ETU").all()), (std::vector<std::string>{"\u00C9tudes"}));
    EXPECT_EQ(names(courses.performSearchFetch("   ").all()), (std::vector<std::string>{"\u00C9tudes", "Maths", "Physics"}));
    // The base predicate is combined with the text, so among the names containing s only the
    // completed Physics remains; an empty base predicate adds no condition.
    EXPECT_EQ(names(courses.performSearchFetch("s", "complete == 1").all()), (std::vector<std::string>{"Physics"}));
    EXPECT_EQ(names(courses.performSearchFetch("s", "").all()), (std::vector<std::string>{"\u00C9tudes", "Maths", "Physics"}));
    EXPECT_EQ(courses.countEntitiesForPredicate(Predicate::parse("complete == 1")), 1u);
}
