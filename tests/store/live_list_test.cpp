/*
 * Exercises LiveList through the mediators' list factories. It covers day sections for time
 * entries, the section and row reports sent to an observer, the predicate and cache name of dated
 * queries, which tasks a task list keeps, a failing fetch, a fetch that stays a snapshot, and
 * commits made through a second connection to the same file. Recorder turns each observer callback
 * into a string. Tests compare those strings after every save, and sectionNames gives the layout
 * as name:count pairs.
 */
#include "store_fixture.h"

#include "services/mediator.h"

using namespace zorv;
using namespace zorv::test;

namespace {

// Each section change is recorded as "+section name@index" or "-section name@index". Each row
// change is recorded as "kind from>to", with "-" for an absent index path.
struct Recorder : LiveListObserver {
    std::vector<std::string> events;
    static std::string path(const std::optional<IndexPath>& p)
    {
        return p ? std::to_string(p->section) + "." + std::to_string(p->row) : "-";
    }
    void didChangeSection(LiveList&, const std::string& name, size_t index, ListChange t) override
    {
        // Any change other than Insert is written as a removal.
        events.push_back(std::string(t == ListChange::Insert ? "+section " : "-section ") + name + "@" + std::to_string(index));
    }
    void didChangeObject(LiveList& list, const ObjectID& id, std::optional<IndexPath> from, std::optional<IndexPath> to,
                         ListChange t) override
    {
        // The array is indexed by the change's underlying value: 0 is insert, 1 is delete, 2 is
        // update.
        const char* kind[] = {"insert", "delete", "update"};
        events.push_back(std::string(kind[static_cast<int>(t)]) + " " + path(from) + ">" + path(to));
    }
    // Returns the events and clears them, so each check sees only what happened since the previous
    // take.
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

class LiveListTest : public StoreFixture {
protected:
    // Makes a time entry on day d of March 2012, using desc as both its description and its key.
    // startTime is left unset when start is not given.
    RecordPtr entry(ObjectContext& ctx, int d, const char* desc, std::optional<int> start = std::nullopt)
    {
        auto r = ctx.insert("TimeEntry");
        r->setValue("dateUTC", day(2012, 3, d));
        r->setValue("desc", std::string(desc));
        r->setValue("key", std::string(desc));
        if (start)
            r->setValue("startTime", std::int64_t(*start));
        return r;
    }
};

} // namespace

TEST_F(LiveListTest, DatedListGroupsByDayAndReportsEveryKindOfChange)
{
    entry(*main, 1, "a", 3600);
    entry(*main, 1, "b", 60);
    auto c = entry(*main, 2, "c"); // no start time: first of its day
    // save reports an error on failure, so a falsy result means the save succeeded.
    ASSERT_FALSE(main->save());
    Recorder rec;
    auto& service = MediatorFactory::instance().timeEntryMediator();
    auto list = service.setupFetchController(&rec);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->cacheName(), "TimeEntriesCacheAll");
    EXPECT_EQ(list->request().batchSize, 40u);
    EXPECT_EQ(sectionNames(*list), (std::vector<std::string>{"2012-03-01:2", "2012-03-02:1"}));
    // Within a day, rows go by start time: b (60) comes before a (3600).
    EXPECT_EQ(list->objectAt(IndexPath{0, 0})->string("desc"), "b"); // earlier start time first

    // Insert into a new section, through a worker context merged into the main one.
    auto worker = MediatorFactory::instance().newManagedObjectContext();
    entry(*worker, 3, "d");
    ASSERT_FALSE(service.saveContext(*worker));
    // Day 3 sorts after the two existing days, so its section is inserted at index 2, with d as
    // its first row.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"+section 2012-03-03@2", "insert ->2.0"}));

    // An edit that keeps the place is an update; one that changes the day is a move.
    c->setValue("desc", std::string("c2"));
    ASSERT_FALSE(service.saveContext(*main));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"update 1.0>1.0"}));
    c->setValue("dateUTC", day(2012, 3, 1));
    ASSERT_FALSE(service.saveContext(*main));
    // Having no start time puts c first on day 1. Its old day is then empty, so that section is
    // removed between the delete and the insert.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"delete 1.0>-", "-section 2012-03-02@1", "insert ->0.0"}));

    // Marking deleted drops it from the list at once.
    c->setValue("entityDeleted", true);
    ASSERT_FALSE(service.saveContext(*main));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"delete 0.0>-"}));
    EXPECT_EQ(sectionNames(*list), (std::vector<std::string>{"2012-03-01:2", "2012-03-03:1"}));

    // A save that touches nothing in the list reports nothing.
    make(*main, "Tag", {{"name", std::string("x")}});
    ASSERT_FALSE(service.saveContext(*main));
    EXPECT_TRUE(rec.take().empty());
}

TEST_F(LiveListTest, DatedQueriesIncludeTheirBoundDays)
{
    for (int d = 1; d <= 5; ++d)
        entry(*main, d, std::to_string(d).c_str());
    ASSERT_FALSE(main->save());
    auto& service = MediatorFactory::instance().expenseMediator();
    struct Case {
        std::optional<int> from, to;
        const char* predicate;
        const char* cache;
    } cases[] = {
        {2, 4, "entityDeleted = 0 AND dateUTC => %@ and dateUTC <= %@", "ExpensesCacheAll2012-03-022012-03-04"},
        {std::nullopt, 4, "entityDeleted = 0 AND dateUTC <= %@", "ExpensesCacheAll2012-03-04"},
        {2, std::nullopt, "entityDeleted = 0 AND dateUTC >= %@", "ExpensesCacheAll2012-03-02"},
        {std::nullopt, std::nullopt, "entityDeleted = 0", "ExpensesCacheAll"},
    };
    for (const auto& c : cases) {
        auto q = service.datedQuery(c.from ? std::optional(day(2012, 3, *c.from)) : std::nullopt,
                                    c.to ? std::optional(day(2012, 3, *c.to)) : std::nullopt);
        EXPECT_EQ(q.predicate, c.predicate);
        EXPECT_EQ(q.cacheName, c.cache);
    }
    // With only an upper bound of day 4, days 1 to 4 are kept, which shows the bound day itself is
    // included.
    auto timeEntries = MediatorFactory::instance().timeEntryMediator().setupFetchController(nullptr, std::nullopt, day(2012, 3, 4));
    EXPECT_EQ(timeEntries->count(), 4u);
}

TEST_F(LiveListTest, TaskListsShowOpenTasksOfLiveCoursesInTheirSections)
{
    auto course = make(*main, "Project", {{"name", std::string("Maths")}, {"normalizedName", std::string("maths")}});
    auto archived = make(*main, "Project", {{"name", std::string("Old")}, {"complete", true}});
    struct T {
        const char* name;
        std::optional<double> pct;
        RecordPtr project;
        std::optional<int> due;
    } tasks[] = {{"b", std::nullopt, course, 2}, {"a", 50, course, std::nullopt}, {"done", 100, course, 1}, {"old", 0, archived, 1}};
    for (const auto& t : tasks) {
        auto r = make(*main, "Task", {{"name", std::string(t.name)}, {"normalizedName", std::string(t.name)}, {"key", std::string(t.name)}});
        if (t.pct)
            r->setValue("percentageComplete", *t.pct);
        if (t.due)
            r->setValue("dueDateUTC", day(2012, 3, *t.due));
        r->setLink("relatedProject", t.project);
    }
    ASSERT_FALSE(main->save());
    auto& service = MediatorFactory::instance().taskMediator();
    auto byName = service.fetchControllerForSort(0, nullptr);
    // "done" is at 100% and "old" belongs to a completed project, so only a and b remain, sorted
    // by name.
    ASSERT_EQ(byName->count(), 2u);
    EXPECT_EQ(names({byName->objectAt(0), byName->objectAt(1)}), (std::vector<std::string>{"a", "b"}));
    // Sort 1 sections by due date: a, which has no due date, comes under "No date" before b's day.
    EXPECT_EQ(sectionNames(*service.fetchControllerForSort(1, nullptr)), (std::vector<std::string>{"No date:1", "2012-03-02:1"}));
    EXPECT_EQ(sectionNames(*service.fetchControllerForSort(2, nullptr)), (std::vector<std::string>{"Maths:2"}));
    // There is no sort 3, so the factory returns no list.
    EXPECT_EQ(service.fetchControllerForSort(3, nullptr), nullptr);
    // Of the two projects, only one appears in the project list; the complete one is not counted.
    EXPECT_EQ(MediatorFactory::instance().projectMediator().fetchControllerForSort(2, nullptr)->count(), 1u);
}

TEST_F(LiveListTest, ABadQueryLeavesTheListEmpty)
{
    FetchRequest request("Tag", Predicate::parse("name = 'x'"), {{"nosuchfield"}});
    LiveList list(*main, request);
    // The sort key names no field, so the fetch fails and the list is left with no rows.
    EXPECT_FALSE(list.performFetch());
    EXPECT_EQ(list.count(), 0u);
}

TEST_F(LiveListTest, TheGeneralFetchIsASnapshotWithSections)
{
    entry(*main, 1, "a");
    entry(*main, 2, "b");
    ASSERT_FALSE(main->save());
    auto& service = MediatorFactory::instance().timeEntryMediator();
    // The general fetch is sectioned by "dateComponent" and ordered by dateUTC.
    auto snapshot = service.performFetch(Predicate::parse("entityDeleted = 0"), {}, "dateComponent", {{"dateUTC"}});
    EXPECT_EQ(sectionNames(*snapshot), (std::vector<std::string>{"2012-03-01:1", "2012-03-02:1"}));
    entry(*main, 3, "c");
    ASSERT_FALSE(service.saveContext(*main));
    // The snapshot does not follow later saves, so it still holds two rows.
    EXPECT_EQ(snapshot->count(), 2u);
}

// Another process writes the same store file: nothing is merged into the main context, which finds
// out by asking the store. The check reports inserts, updates (fields and links) and deletes as a
// save in this process would, and nothing while nobody else has committed.
TEST_F(LiveListTest, CommitsOfAnotherConnectionReachTheListAtTheNextCheck)
{
    auto a = entry(*main, 1, "a");
    auto b = entry(*main, 2, "b");
    auto kept = entry(*main, 4, "kept");
    ASSERT_FALSE(main->save());
    Recorder rec;
    auto list = MediatorFactory::instance().timeEntryMediator().setupFetchController(&rec);
    ASSERT_EQ(list->count(), 3u);
    // Nothing has been committed elsewhere yet, so the check finds no changes.
    EXPECT_FALSE(main->mergeChangesFromStore());
    EXPECT_TRUE(b->linked("relatedTags").empty()); // the row's tags, read as a list row reads them
    // This unsaved edit must survive the merge, as checked further down.
    kept->setValue("desc", std::string("typed here, not saved"));

    auto otherStore = PersistentStore::open(path);
    ObjectContext other(otherStore);
    // Maps a record of the main context to its copy in the other context, by object ID.
    auto inOther = [&](const RecordPtr& r) { return other.existingObjectWithID(r->objectID()); };
    entry(other, 3, "c");
    inOther(b)->setValue("desc", std::string("b, edited elsewhere"));
    other.deleteObject(inOther(a));
    ASSERT_FALSE(other.save());

    // Until main checks the store, neither the reports nor the count change.
    EXPECT_TRUE(rec.take().empty()) << "reported before anything was checked";
    EXPECT_EQ(list->count(), 3u);
    EXPECT_TRUE(main->mergeChangesFromStore());
    // Row indexes are taken from the layout before the change, and target indexes from the layout
    // after it. b moves from 1.0 to 0.0 because day 1 vanished, and day 3 is inserted between days
    // 2 and 4.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"delete 0.0>-", "-section 2012-03-01@0", "+section 2012-03-03@1",
                                                    "insert ->1.0", "update 1.0>0.0"}));
    EXPECT_EQ(sectionNames(*list), (std::vector<std::string>{"2012-03-02:1", "2012-03-03:1", "2012-03-04:1"}));
    EXPECT_EQ(b->string("desc"), "b, edited elsewhere");
    EXPECT_FALSE(a->isValid());
    EXPECT_EQ(kept->string("desc"), "typed here, not saved");
    // A second check with no new commits reports nothing.
    EXPECT_FALSE(main->mergeChangesFromStore());
    EXPECT_TRUE(rec.take().empty());

    // A link added elsewhere changes the row that shows it.
    auto tag = make(other, "Tag", {{"name", std::string("lab")}});
    inOther(b)->addLinked("relatedTags", tag);
    ASSERT_FALSE(other.save());
    EXPECT_TRUE(main->mergeChangesFromStore());
    // Only the link changed, so b stays at 0.0 and is reported as updated in place.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"update 0.0>0.0"}));
    EXPECT_EQ(b->linked("relatedTags").size(), 1u);
}
