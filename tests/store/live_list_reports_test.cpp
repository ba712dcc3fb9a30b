/*
 * Tests that the change reports a LiveList sends to a ListReplica, replayed in order, rebuild the
 * list that a fresh fetch gives, and that a list sorts its own rows in the same order the store
 * fetches them. Each case seeds records, saves through the task mediator, opens a list from a
 * mediator with the replica attached, then edits in the main or a worker context and saves again.
 * After that it compares the report steps taken from the replica, or runs checkList against the
 * list. The ordering cases fetch once and compare the list's IDs with main->fetchIDs for the same
 * request.
 */
#include "live_list_replica.h"
#include "store_fixture.h"

#include <cstdlib>
#include <filesystem>

using namespace zorv;
using namespace zorv::test;

namespace {

// The builders are public so that the seeding lambdas in a case table, which only get a
// LiveListReportTest&, can call them.
class LiveListReportTest : public StoreFixture {
public: // the cases' seeding functions build with these
    using StoreFixture::make;
    // Makes a Project whose normalizedName is the name lower-cased and whose key is the name. For
    // example, "Delta" and "delta" share the sort value "delta" but keep different section names.
    RecordPtr course(ObjectContext& ctx, const std::string& name)
    {
        std::string folded = name;
        // Each char goes through unsigned char so that std::tolower never receives a negative
        // value.
        std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return make(ctx, "Project", {{"name", name}, {"normalizedName", folded}, {"key", name}});
    }
    // The normalizedName is the name as given, with no folding, so tasks sort by their exact
    // names.
    RecordPtr task(ObjectContext& ctx, const std::string& name, const RecordPtr& project)
    {
        auto t = make(ctx, "Task", {{"name", name}, {"normalizedName", name}, {"key", name}});
        t->setLink("relatedProject", project);
        return t;
    }
    // A store of its own for each case of a loop.
    void freshStore(const std::string& name)
    {
        // The case's subfolder must exist before the store file inside it is opened.
        std::filesystem::create_directories(folder() + "/" + name);
        store = PersistentStore::open(folder() + "/" + name + "/zorv.sqlite");
        main = std::make_shared<ObjectContext>(store);
        // The factory is handed the new main context, because store and main have just been
        // replaced and the mediators must work on this case's store.
        MediatorFactory::instance().configure(main);
    }
    // saveContext returns an error only on failure. The ASSERT ends only this helper, not the
    // calling test.
    void save(ObjectContext& ctx) { ASSERT_EQ(MediatorFactory::instance().taskMediator().saveContext(ctx), std::nullopt); }

    // The replica follows the list and agrees with a fresh fetch.
    void expectInStep(LiveList& list, const ListReplica& replica)
    {
        auto fault = checkList(list, replica, *main);
        // Google Test streams the message only when the expectation fails, so *fault is read only
        // when a fault is present.
        EXPECT_FALSE(fault) << *fault;
    }
};

} // namespace

TEST_F(LiveListReportTest, RenamedSectionReportsItsRows)
{
    auto maths = course(*main, "Maths");
    auto art = course(*main, "Art");
    task(*main, "a", maths);
    task(*main, "b", maths);
    task(*main, "c", art);
    save(*main);
    ListReplica replica("tasks by course");
    // Sort 2 sections the tasks by course: art comes first, then maths.
    auto list = MediatorFactory::instance().taskMediator().fetchControllerForSort(2, &replica);
    replica.attach(*list);

    maths->setValue("name", std::string("Physics"));
    // Order follows normalizedName. Because "physics" still sorts after "art", the renamed section
    // keeps index 1.
    maths->setValue("normalizedName", std::string("physics"));
    save(*main);
    // The rows are deleted from the highest row down, the section is replaced at the same index,
    // and the rows are reinserted from the lowest row up.
    EXPECT_EQ(replica.take(), (std::vector<std::string>{"delete 1.1>-", "delete 1.0>-", "-section Maths@1", "+section Physics@1",
                                                        "insert ->1.0", "insert ->1.1"}));
    expectInStep(*list, replica);
}

TEST_F(LiveListReportTest, SectionsFollowTheListOrderEvenWithRepeatedNames)
{
    // Sorted by the folded course name, sectioned by the name: the tasks of "Delta" and "delta"
    // interleave by key.
    auto upper = course(*main, "Delta");
    auto lower = course(*main, "delta");
    task(*main, "t1", upper);
    auto t2 = task(*main, "t2", lower);
    task(*main, "t3", upper);
    save(*main);
    ListReplica replica("tasks by course");
    auto list = MediatorFactory::instance().taskMediator().fetchControllerForSort(2, &replica);
    replica.attach(*list);
    // A new section starts wherever the name differs from the previous row's name. That is why t1,
    // t2 and t3 make three sections, with "Delta" appearing twice.
    EXPECT_EQ(sectionNames(*list), (std::vector<std::string>{"Delta:1", "delta:1", "Delta:1"}));

    // The key "t4" sorts after "t3", so t4 opens a fourth section, named "delta".
    auto t4 = task(*main, "t4", lower);
    save(*main);
    EXPECT_EQ(sectionNames(*list), (std::vector<std::string>{"Delta:1", "delta:1", "Delta:1", "delta:1"}));
    expectInStep(*list, replica);

    // With t2 now under upper, t1, t2 and t3 are one run of "Delta", and their three sections
    // merge into one.
    t2->setLink("relatedProject", upper);
    save(*main);
    EXPECT_EQ(sectionNames(*list), (std::vector<std::string>{"Delta:3", "delta:1"}));
    expectInStep(*list, replica);
}

TEST_F(LiveListReportTest, SeveralRecordsChangedInOneSave)
{
    struct Case {
        const char* name;
        std::function<void(LiveListReportTest&, ObjectContext&)> seed;
        std::function<std::unique_ptr<LiveList>(ListReplica*)> open;
        std::function<void(ObjectContext&)> change; // in a worker context
    } cases[] = {
        {"two tasks renamed",
         [](LiveListReportTest& t, ObjectContext& ctx) {
             auto c = t.course(ctx, "Maths");
             for (const char* n : {"a", "b", "c", "d"})
                 t.task(ctx, n, c);
         },
         [](ListReplica* r) { return MediatorFactory::instance().taskMediator().fetchControllerForSort(0, r); },
         [](ObjectContext& ctx) {
             // Fetches tasks a and b in a single request. Renaming a to "e" and b to "c2" turns
             // a,b,c,d into c,c2,d,e, so two rows move in one save.
             auto tasks = ctx.fetchAll(FetchRequest("Task", Predicate::parse("name IN %@", {std::vector<Value>{std::string("a"), std::string("b")}})));
             for (auto& t : tasks) {
                 std::string renamed = *t->string("name") == "a" ? "e" : "c2";
                 t->setValue("name", renamed);
                 t->setValue("normalizedName", renamed);
             }
         }},
        {"two start times changed",
         [](LiveListReportTest& t, ObjectContext& ctx) {
             // Makes four entries on one day with start times 0 to 3, keyed "0" to "3".
             for (int i = 0; i < 4; ++i)
                 t.make(ctx, "TimeEntry", {{"dateUTC", day(2012, 3, 1)}, {"startTime", std::int64_t(i)}, {"key", std::to_string(i)}});
         },
         [](ListReplica* r) { return MediatorFactory::instance().timeEntryMediator().setupFetchController(r); },
         [](ObjectContext& ctx) {
             // Start times 0 and 1 become 10 and 9, so both rows move to the end in swapped order:
             // 2, 3, 9, 10.
             for (auto& e : ctx.fetchAll(FetchRequest("TimeEntry", Predicate::parse("startTime < 2"))))
                 e->setValue("startTime", std::int64_t(10 - e->intValue("startTime")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an empty store of its own, so earlier cases' records cannot affect its
        // list.
        freshStore(c.name);
        c.seed(*this, *main);
        save(*main);
        ListReplica replica(c.name);
        auto list = c.open(&replica);
        replica.attach(*list);
        // The change is made in a separate context, so the list learns of it only when that
        // context's save is merged.
        auto worker = MediatorFactory::instance().newManagedObjectContext();
        c.change(*worker);
        save(*worker);
        expectInStep(*list, replica);
    }
}

TEST_F(LiveListReportTest, UnsavedMainEditsShowWhenAMergeArrives)
{
    auto c = course(*main, "Maths");
    auto a = task(*main, "a", c);
    task(*main, "b", c);
    save(*main);
    ListReplica replica("tasks");
    auto list = MediatorFactory::instance().taskMediator().fetchControllerForSort(0, &replica);
    replica.attach(*list);

    // Sort 0 orders tasks by normalizedName. The unsaved "z" will place a after any other task
    // once the list is re-evaluated.
    a->setValue("normalizedName", std::string("z")); // not saved
    auto worker = MediatorFactory::instance().newManagedObjectContext();
    // The worker links the new task to its own copy of the course, found by the course's object
    // ID.
    task(*worker, "m", worker->existingObjectWithID(c->objectID()));
    save(*worker);
    // The merge re-places a by its unsaved "z": a's move is reported as a delete plus an insert,
    // and m lands between b and a.
    EXPECT_EQ(replica.take(), (std::vector<std::string>{"delete 0.0>-", "insert ->0.1", "insert ->0.2"}));
    expectInStep(*list, replica);

    save(*main);
    // a already sits at 0.2, so saving main reports only an update in place.
    EXPECT_EQ(replica.take(), (std::vector<std::string>{"update 0.2>0.2"}));
    expectInStep(*list, replica);
}

TEST_F(LiveListReportTest, RowsKeepTheirPrefetchedLinksWhileTheirBatchIsHeld)
{
    auto c = course(*main, "Maths");
    task(*main, "a", c);
    save(*main);
    // A new context on the same store starts with nothing loaded, so the link can only have been
    // loaded by the prefetch.
    ObjectContext fresh(store);
    FetchRequest request("Task", Predicate::parse("entityDeleted = 0"), {{"key"}});
    request.batchSize = 20;
    request.prefetch = {"relatedProject"};
    LiveList list(fresh, request);
    ASSERT_TRUE(list.performFetch());
    auto row = list.objectAt(0);
    EXPECT_FALSE(row->link("relatedProject")->isFault());
}

// Random edits over every list at once; each report applied to the previous copy must give
// what a fresh fetch gives. More edits on demand: ZORV_LIVE_LIST_EDITS.
TEST_F(LiveListReportTest, RandomEditsKeepEveryListInStep)
{
    int edits = 250;
    // std::atoi gives 0 for text that is not a number, and then the driver runs no edits.
    if (const char* env = std::getenv("ZORV_LIVE_LIST_EDITS"))
        edits = std::atoi(env);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        freshStore("seed" + std::to_string(seed));
        // Each seed runs in its own store. The driver turns a day number into a date in March
        // 2012.
        ListDriver driver(*main, seed, [](int d) { return day(2012, 3, d); });
        auto fault = driver.run(edits);
        EXPECT_FALSE(fault) << *fault;
    }
}

// Lists order their rows themselves; the order must be the store's, whatever the key types.
TEST_F(LiveListReportTest, ListOrderIsTheStoresOrder)
{
    // The rows mix absent values, an empty string, an accented letter, names differing only by
    // case, exact duplicates, -0.0 beside 0.0, 1.5 beside the next double above it, and 1e300.
    struct Row {
        std::optional<std::string> name;
        std::optional<double> effort;
        std::optional<std::int64_t> level;
    } rows[] = {{"b", 1.5, 2}, {std::nullopt, -3, std::nullopt}, {"é", std::nullopt, 1}, {"B", 1.5, 1},
                {"z", 0, -7},   {"b", 1.5, 2},                    {"", 1e300, 0},        {std::nullopt, std::nullopt, 2},
                {"long name 2", 1, 4}, {"long name 1", 2, 3}, {"b", 1.5000000000000002, 5}, {"b", -0.0, 4}, {"b", 0.0, 5}};
    for (const auto& r : rows) {
        auto t = main->insert("Task");
        if (r.name)
            t->setValue("name", *r.name);
        if (r.effort)
            t->setValue("effort", *r.effort);
        if (r.level)
            t->setValue("level", *r.level);
    }
    save(*main);
    // Each entry is a primary key with optional tie-breakers, and false means descending.
    std::vector<std::vector<SortDescriptor>> sorts = {
        {{"name"}}, {{"name", false}}, {{"effort"}, {"name", false}}, {{"level", false}, {"effort"}}, {{"effort", false}, {"level"}},
        {{"name"}, {"level", false}}, {{"effort"}, {"level"}}};
    for (const auto& sort : sorts) {
        FetchRequest request("Task", {}, sort);
        LiveList list(*main, request);
        ASSERT_TRUE(list.performFetch());
        // On failure, the message names the primary key path.
        EXPECT_EQ(list.ids(), main->fetchIDs(request)) << sort.front().keyPath;
    }
}

// A long list sorts its first key in passes over its bytes and then each run of equal first
// keys: negative, absent, repeated and nearly equal values must still come in the store's order.
TEST_F(LiveListReportTest, LongListOrderIsTheStoresOrder)
{
    const double efforts[] = {-1e9, -2.5, -0.0, 0.0, 1.5, 1.5000000000000002, 3, 1e300};
    // Row i gets no effort when i % 7 == 0 and no level when i % 11 == 0. For example, i = 1 gives
    // effort efforts[5] = 1.5000000000000002, level 13 - 20 = -7 and name "task 31". Levels span
    // -20 to 19, and names repeat every 97 rows.
    for (int i = 0; i < 1500; ++i) {
        auto t = main->insert("Task");
        if (i % 7)
            t->setValue("effort", efforts[(i * 5) % 8]);
        if (i % 11)
            t->setValue("level", static_cast<std::int64_t>((i * 13) % 40) - 20);
        t->setValue("name", "task " + std::to_string((i * 31) % 97));
    }
    save(*main);
    std::vector<std::vector<SortDescriptor>> sorts = {{{"effort"}, {"name"}}, {{"effort", false}, {"level"}},
                                                      {{"level"}, {"effort", false}}, {{"name", false}, {"level"}}};
    for (const auto& sort : sorts) {
        FetchRequest request("Task", {}, sort);
        LiveList list(*main, request);
        ASSERT_TRUE(list.performFetch());
        EXPECT_EQ(list.ids(), main->fetchIDs(request)) << sort.front().keyPath << (sort.front().ascending ? "" : " desc");
    }
}
