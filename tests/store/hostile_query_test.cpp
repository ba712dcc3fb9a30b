// Predicates a hostile user or a broken caller may hand the store: deep links after ANY, long
// chains, deep nesting, mixed kinds. Each must either give the same answer as SQL and in memory,
// or be refused before it runs with a short message.
#include "store_fixture.h"

using namespace zorv;
using namespace zorv::test;

namespace {

// Fixture that builds one small world of records and runs each query against it twice, once as
// saved rows and once as unsaved records, so both ways of answering must agree.
class HostileQueryTest : public StoreFixture {
protected:
    // Handles to the records that queries pass as %@ arguments; entries holds the three time
    // entries in creation order: linked, loose, bare.
    struct World {
        RecordPtr course, client, work;
        std::vector<RecordPtr> entries;
    };

    // Entries: "linked" has an attachment of a course with a client; "loose" one of no course;
    // "bare" none. Only "linked" is tagged.
    World build(ObjectContext& ctx)
    {
        // Records are made in a fixed order, and each call builds its own copy, so the saved world
        // and the in-memory world have the same shape.
        World w;
        w.client = make(ctx, "Client", {{"name", std::string("Acme")}});
        w.course = make(ctx, "Project", {{"name", std::string("Open")}});
        // The course links to the client, so key paths two links past ANY can reach the client and
        // its name.
        w.course->setLink("relatedClient", w.client);
        // This task gives the Open project the row that the Project queries over relatedTasks look
        // at; the Empty project has no task, so it never matches them.
        make(ctx, "Task", {{"name", std::string("Read")}})->setLink("relatedProject", w.course);
        make(ctx, "Project", {{"name", std::string("Empty")}});
        w.work = make(ctx, "Tag", {{"name", std::string("work")}});
        // Hours go 1, 2, 3 in the order linked, loose, bare. The chain and nested queries rely on
        // this: hours = 1 picks linked alone.
        double hours = 1;
        for (const char* desc : {"linked", "loose", "bare"}) {
            auto e = make(ctx, "TimeEntry", {{"desc", std::string(desc)}, {"hours", hours++}});
            w.entries.push_back(e);
        }
        // This size is one more than the largest integer a double keeps exactly, so the fileSize
        // queries can tell exact integer comparison from floating point.
        auto a = make(ctx, "AttachmentInfo", {{"fileSize", std::int64_t(9007199254740993)}});
        a->setLink("relatedTimeEntry", w.entries[0]);
        a->setLink("relatedProject", w.course);
        // The second attachment belongs to loose and has no project, so loose is the entry whose
        // relatedProject reads as NULL. Bare has no attachment at all, so no ANY over attachments
        // matches it.
        make(ctx, "AttachmentInfo", {{"fileSize", std::int64_t(1)}})->setLink("relatedTimeEntry", w.entries[1]);
        // Only linked is tagged, so the relatedTags predicates in the nesting cases pick linked
        // alone.
        w.entries[0]->addLinked("relatedTags", w.work);
        return w;
    }

    // One case: the entity to fetch, predicate text whose %@ placeholders are filled from args in
    // order, and the expected values of desc or name, listed in ascending order.
    struct Query {
        const char* entity;
        std::string predicate;
        std::vector<PredicateArg> args;
        std::vector<std::string> expected;
    };

    // Runs every query over a saved world (SQL) and over an unsaved copy (in memory).
    void expectBothWays(const std::function<std::vector<Query>(const World&)>& queries)
    {
        // The saved world lives in the fixture's main context. save returns an error value on
        // failure, so ASSERT_FALSE stops the test there.
        World saved = build(*main);
        ASSERT_FALSE(main->save());
        // A separate store file holds the copy that is never saved, so its fetches must be
        // answered from the records in memory.
        ObjectContext unsaved(PersistentStore::open(folder() + "/other.sqlite"));
        World inMemory = build(unsaved);
        // The lambda is called once per world, so %@ arguments point at that world's own records.
        // The two lists are paired by index and must have the same length and order.
        auto stored = queries(saved), memory = queries(inMemory);
        for (size_t i = 0; i < stored.size(); ++i) {
            SCOPED_TRACE(stored[i].predicate.substr(0, 200));
            // Each case goes through the same request on both contexts, and `how` marks which of
            // the two failed.
            for (auto [ctx, q, how] : {std::tuple{main.get(), &stored[i], "as SQL"}, std::tuple{&unsaved, &memory[i], "in memory"}}) {
                // TimeEntry is read and sorted by desc; every other entity queried here is read
                // and sorted by name.
                const char* field = std::string(q->entity) == "TimeEntry" ? "desc" : "name";
                FetchRequest request(q->entity, Predicate::parse(q->predicate, q->args), {{field}});
                EXPECT_EQ(names(ctx->fetchAll(request), field), q->expected) << how;
                // count takes the same request, so it must agree with the number of fetched rows.
                EXPECT_EQ(ctx->count(request), q->expected.size()) << how;
            }
        }
    }
};

// Alternating OR and AND, `levels` deep, around `inner`; every level lets `inner` decide.
std::string nested(int levels, const std::string& inner)
{
    // Example with levels 2 and inner X: step 0 gives (hours = 100 OR X), step 1 gives (hours !=
    // 101 AND (hours = 100 OR X)). Entry hours are 1 to 3, so every OR side is false and every AND
    // side is true, which leaves X to decide.
    std::string s = inner;
    for (int i = 0; i < levels; ++i)
        s = i % 2 ? "(hours != " + std::to_string(100 + i) + " AND " + s + ")" : "(hours = " + std::to_string(100 + i) + " OR " + s + ")";
    return s;
}

// Joins `terms` comparisons with op. Each value is 1000 + i except the last, which is 1. With 3
// terms, " OR " and "hours = " this gives hours = 1000 OR hours = 1001 OR hours = 1, matching only
// linked. With " AND " and "hours <= ", only hours <= 1 holds for every term.
std::string chain(int terms, const char* op, const char* comparison)
{
    std::string s;
    for (int i = 0; i < terms; ++i)
        s += (i ? op : "") + std::string(comparison) + std::to_string(i < terms - 1 ? 1000 + i : 1);
    return s;
}

} // namespace

// Key paths that take one to-many hop and then one or more to-one links, compared with NULL,
// records, names, patterns and large integers.
TEST_F(HostileQueryTest, KeyPathsAfterAnyFollowToOneLinks)
{
    expectBothWays([](const World& w) -> std::vector<Query> {
        return {
            {"TimeEntry", "ANY relatedAttachmentsInfo.relatedProject = NULL", {}, {"loose"}},
            {"TimeEntry", "ANY relatedAttachmentsInfo.relatedProject != NULL", {}, {"linked"}},
            {"TimeEntry", "ANY relatedAttachmentsInfo.relatedProject = %@", {w.course}, {"linked"}},
            {"TimeEntry", "ANY relatedAttachmentsInfo.relatedProject.name = 'Open'", {}, {"linked"}},
            {"TimeEntry", "ANY relatedAttachmentsInfo.relatedProject.relatedClient = %@", {w.client}, {"linked"}},
            // An absent link on the way reads as NULL, as an outer join does.
            {"TimeEntry", "ANY relatedAttachmentsInfo.relatedProject.relatedClient = NULL", {}, {"loose"}},
            {"TimeEntry", "ANY relatedAttachmentsInfo.relatedProject.relatedClient.name LIKE 'A*'", {}, {"linked"}},
            {"Project", "ANY relatedTasks.relatedProject = NULL", {}, {}},
            {"Project", "ANY relatedTasks.relatedProject = %@", {w.course}, {"Open"}},
            {"Project", "ANY relatedTasks.relatedProject.relatedClient.name = 'Acme'", {}, {"Open"}},
            // Integers compare exactly, as SQLite does: 2^53 + 1 is neither 2^53 nor 2^53.0.
            {"TimeEntry", "ANY relatedAttachmentsInfo.fileSize = 9007199254740992", {}, {}},
            {"TimeEntry", "ANY relatedAttachmentsInfo.fileSize > 9007199254740992.0", {}, {"linked"}},
            {"TimeEntry", "ANY relatedAttachmentsInfo.fileSize < 9.3e18 AND ANY relatedAttachmentsInfo.fileSize > -1e300", {}, {"linked", "loose"}},
        };
    });
}

// Predicates at exactly the comparison and nesting limits must still be accepted and give the same
// answer both ways.
TEST_F(HostileQueryTest, LongChainsAndDeepNestingRunAsSql)
{
    expectBothWays([](const World&) -> std::vector<Query> {
        // In the fourth case the AND chain picks hours 1 and the outer ORs pick hours 2 and 3, so
        // all three entries come back.
        return {
            {"TimeEntry", chain(91, " OR ", "hours = "), {}, {"linked"}},
            {"TimeEntry", chain(Predicate::MaxComparisons, " OR ", "hours = "), {}, {"linked"}},
            {"TimeEntry", chain(Predicate::MaxComparisons, " AND ", "hours <= "), {}, {"linked"}},
            {"TimeEntry", "hours = 2 OR " + chain(900, " AND ", "hours <= ") + " OR hours = 3", {}, {"bare", "linked", "loose"}},
            {"TimeEntry", nested(Predicate::MaxNesting, "ANY relatedTags.name LIKE 'w*'"), {}, {"linked"}},
            {"TimeEntry", nested(Predicate::MaxNesting - 1, "ANY relatedAttachmentsInfo.relatedProject.name IN {'Open', 'x'}"), {}, {"linked"}},
        };
    });
}

// Each case must throw QueryError, from either parse or count, and the message must contain the
// given fragment.
TEST_F(HostileQueryTest, UnsafePredicatesAreRefusedWithShortMessages)
{
    // Far more parentheses than any accepted depth, around a single comparison with no AND or OR.
    std::string parens(9300, '(');
    parens += "hours = 1" + std::string(9300, ')');
    // mentions is a fragment the error message must contain.
    struct Case {
        const char* entity;
        std::string text;
        std::vector<PredicateArg> args;
        const char* mentions;
    } cases[] = {
        {"TimeEntry", parens, {}, "nested deeper than"},
        {"TimeEntry", nested(Predicate::MaxNesting + 1, "hours = 1"), {}, "nested deeper than"},
        // Few parentheses, but one chain long enough to go past the depth SQLite allows.
        {"TimeEntry", nested(12, chain(600, " OR ", "hours = ")), {}, "nested too deeply"},
        {"TimeEntry", chain(Predicate::MaxComparisons + 1, " OR ", "hours = "), {}, "comparisons"},
        {"TimeEntry", "desc LIKE %@", {std::string(Predicate::MaxPatternBytes + 1, '[')}, "pattern longer than"},
        {"TimeEntry", "desc LIKE '" + std::string(Predicate::MaxPatternBytes + 1, '*') + "'", {}, "pattern longer than"},
        {"TimeEntry", std::string("desc LIKE 'a*\0b'", 16), {}, "NUL"},
        {"TimeEntry", "desc LIKE %@", {std::string("*\0", 2)}, "NUL"},
        {"TimeEntry", "hours < \"abc\"", {}, "cannot be compared with a text"},
        {"TimeEntry", "hours IN {1, 'x'}", {}, "a list holding a text"},
        {"TimeEntry", "desc = 5", {}, "cannot be compared with a number"},
        {"TimeEntry", "dateUTC >= '2012-03-01'", {}, "cannot be compared with a text"},
        {"TimeEntry", "ANY relatedAttachmentsInfo.relatedProject.name > 3", {}, "cannot be compared with a number"},
        {"TimeEntry", "desc = %@", {Date{}}, "cannot be compared with a date"},
        {"TimeEntry", "hours LIKE '1*'", {}, "LIKE needs a text field"},
        {"TimeEntry", "ANY relatedAttachmentsInfo.relatedTimeEntry.relatedTags = NULL", {}, "to-many"},
    };
    // parse sits inside the try as well, so a refusal at parse time counts as a pass. The
    // 300-character limit fails any message that echoes a huge predicate back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        try {
            main->count(FetchRequest(c.entity, Predicate::parse(c.text, c.args)));
            ADD_FAILURE() << "accepted";
        } catch (const QueryError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.mentions), std::string::npos) << what;
            EXPECT_LT(what.size(), 300u) << what;
        }
    }
}
