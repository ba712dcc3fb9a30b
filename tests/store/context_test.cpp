/*
 * Tests ObjectContext over the SQLite store that StoreFixture opens, using its main context,
 * store, path and the helpers make and names. The common pattern is to change records in one
 * context, save, then open a second ObjectContext on the same store to see what reached the
 * database. save returns an optional error that is empty on success, so ASSERT_FALSE(save())
 * asserts that the save worked. The cases cover temporary ids, which unsaved changes fetches can
 * see, URI identity, refresh, inverse links, deletion, atomic failed saves, save notices, merging,
 * reset and batched lazy fetches.
 */
#include "store_fixture.h"

#include <sqlite3.h>

using namespace zorv;
using namespace zorv::test;

namespace {

using ContextTest = StoreFixture;

// A missing name reads as "", and the sort makes the result independent of link order.
std::vector<std::string> tagNames(const RecordPtr& r)
{
    std::vector<std::string> out;
    for (const auto& t : r->linked("relatedTags"))
        out.push_back(t->string("name").value_or(""));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// A new record has a temporary id; its flag fields read false, an unset scalar reads as zero
// though has() says false, and an unknown field or a value of the wrong type throws
// invalid_argument.
TEST_F(ContextTest, NewRecordsHaveOnlyTheirFlagsSetAndScalarsReadAsZero)
{
    auto task = main->insert("Task");
    EXPECT_TRUE(task->objectID().isTemporary());
    EXPECT_EQ(task->value("entityDeleted"), Value(false));
    EXPECT_EQ(main->insert("TimeEntry")->value("nonBillable"), Value(false));
    EXPECT_EQ(main->insert("Expense")->value("nonBillable"), Value(false));
    EXPECT_FALSE(task->has("percentageComplete"));
    EXPECT_EQ(task->doubleValue("percentageComplete"), 0.0);
    EXPECT_FALSE(task->boolValue("entityDeleted"));
    EXPECT_THROW(task->value("nosuchfield"), std::invalid_argument);
    EXPECT_THROW(task->setValue("effort", std::string("lots")), std::invalid_argument);
}

// Main's project is saved before the draft context exists, so the draft sees it and can rename it
// without saving.
TEST_F(ContextTest, FetchSeesUnsavedChangesOfItsOwnContextOnly)
{
    make(*main, "Project", {{"name", std::string("Saved")}});
    ASSERT_FALSE(main->save());
    auto draft = MediatorFactory::instance().newManagedObjectContext();
    make(*draft, "Project", {{"name", std::string("Draft")}});
    auto saved = draft->fetchAll(FetchRequest("Project", Predicate::parse("name = %@", {"Saved"})));
    ASSERT_EQ(saved.size(), 1u);
    saved[0]->setValue("name", std::string("Renamed"));

    FetchRequest byName("Project", {}, {{"name"}});
    // The draft fetch merges the store's rows with its own unsaved insert and rename, while the
    // count by the old name finds nothing.
    EXPECT_EQ(names(draft->fetchAll(byName)), (std::vector<std::string>{"Draft", "Renamed"}));
    EXPECT_EQ(draft->count(FetchRequest("Project", Predicate::parse("name == %@", {"Saved"}))), 0u);
    // Main sees only what was saved, not the draft's unsaved work.
    EXPECT_EQ(names(main->fetchAll(byName)), (std::vector<std::string>{"Saved"}));
    EXPECT_EQ(main->count(FetchRequest("Project")), 1u);

    // A deletion not yet saved hides the record from its own context's fetches.
    auto doomed = draft->fetchAll(FetchRequest("Project", Predicate::parse("name = %@", {"Renamed"})));
    draft->deleteObject(doomed.at(0));
    EXPECT_EQ(names(draft->fetchAll(byName)), (std::vector<std::string>{"Draft"}));
}

TEST_F(ContextTest, UnsavedChangeToALinkedRecordChangesKeyPathMatches)
{
    auto course = make(*main, "Project", {{"name", std::string("C")}});
    auto task = make(*main, "Task", {{"name", std::string("T")}});
    task->setLink("relatedProject", course);
    ASSERT_FALSE(main->save());
    // The NULL branch matches the project while complete has never been set.
    Predicate open = Predicate::parse("relatedProject.complete == 0 OR relatedProject.complete == NULL");
    EXPECT_EQ(main->count(FetchRequest("Task", open)), 1u);
    course->setValue("complete", true);
    // The key path is checked against the linked record's unsaved value, so the count drops
    // without a save.
    EXPECT_EQ(main->count(FetchRequest("Task", open)), 0u);
}

TEST_F(ContextTest, ObjectsByIdentity)
{
    auto tag = make(*main, "Tag", {{"name", std::string("work")}});
    ASSERT_FALSE(main->save());
    std::string uri = tag->uri();
    // A URI is the store identifier, entity name and "p" plus the primary key; the first saved Tag
    // gets key 1.
    EXPECT_EQ(uri, "x-coredata://" + store->identifier() + "/Tag/p1");

    ObjectContext other(store);
    EXPECT_EQ(other.existingObjectWithURI(uri)->string("name"), "work");
    EXPECT_EQ(other.objectWithURI(uri), other.existingObjectWithURI(uri)); // one record per identity
    std::string missing = "x-coredata://" + store->identifier() + "/Tag/p42";
    // objectWithURI returns a record for a key with no row, while existingObjectWithURI returns
    // null for it.
    EXPECT_NE(other.objectWithURI(missing), nullptr);
    EXPECT_EQ(other.existingObjectWithURI(missing), nullptr);
    // Another store, an unknown entity, a key that is not a number, text that is not a URI and the
    // empty string all give null.
    for (std::string bad : {std::string("x-coredata://other-store/Tag/p1"), "x-coredata://" + store->identifier() + "/Nope/p1",
                            "x-coredata://" + store->identifier() + "/Tag/pX", std::string("tag 1"), std::string()})
        EXPECT_EQ(other.existingObjectWithURI(bad), nullptr) << bad;
}

TEST_F(ContextTest, RefreshTakesTheStoresValuesButKeepsUnsavedOnes)
{
    auto c = make(*main, "Client", {{"name", std::string("Old")}, {"phone", std::string("1")}});
    ASSERT_FALSE(main->save());
    ObjectContext other(store);
    auto copy = other.existingObjectWithID(c->objectID());
    copy->setValue("phone", std::string("2"));
    copy->setValue("email", std::string("a@b"));
    ASSERT_FALSE(other.save());

    c->setValue("email", std::string("mine@b"));
    // Merging refresh takes the store's phone but keeps this context's unsaved email.
    main->refresh(c, true);
    EXPECT_EQ(c->string("phone"), "2");
    EXPECT_EQ(c->string("email"), "mine@b");
    // Refreshing without merge drops the unsaved email, leaving no changes in the context.
    main->refresh(c, false);
    EXPECT_EQ(c->string("email"), "a@b");
    EXPECT_FALSE(main->hasChanges());
}

TEST_F(ContextTest, SettingALinkKeepsBothInverseSetsInStep)
{
    auto a = make(*main, "Project", {{"name", std::string("A")}});
    auto b = make(*main, "Project", {{"name", std::string("B")}});
    auto task = make(*main, "Task", {{"name", std::string("T")}});
    // The inverse set on the project is updated in memory, before any save.
    task->setLink("relatedProject", a);
    EXPECT_EQ(a->linked("relatedTasks").size(), 1u);
    ASSERT_FALSE(main->save());

    ObjectContext other(store);
    auto t2 = other.existingObjectWithID(task->objectID());
    auto a2 = other.existingObjectWithID(a->objectID());
    auto b2 = other.existingObjectWithID(b->objectID());
    ASSERT_EQ(a2->linked("relatedTasks").size(), 1u); // loaded before the move
    // Moving the task removes it from the old project's loaded inverse set and adds it to the new
    // one.
    t2->setLink("relatedProject", b2);
    EXPECT_TRUE(a2->linked("relatedTasks").empty());
    ASSERT_EQ(b2->linked("relatedTasks").size(), 1u);
    EXPECT_EQ(b2->linked("relatedTasks")[0], t2);
    ASSERT_FALSE(other.save());
    // This change list names the task and both projects, so main reloads them and their links
    // match what the other context saved.
    main->mergeChanges({{}, {task->objectID(), a->objectID(), b->objectID()}, {}, store->identifier()});
    EXPECT_EQ(task->link("relatedProject"), b);
    EXPECT_TRUE(a->linked("relatedTasks").empty());
    EXPECT_EQ(b->linked("relatedTasks").size(), 1u);

    // The direct parent has no inverse; setting it touches nothing else.
    auto parent = make(*main, "Task", {{"name", std::string("P")}});
    task->setLink("directParent", parent);
    EXPECT_EQ(task->link("directParent"), parent);
    // A Task cannot be a task's project, so the setter throws.
    EXPECT_THROW(task->setLink("relatedProject", parent), std::invalid_argument);
}

TEST_F(ContextTest, TagsLinkBothWaysAndDeletedTagsStillLink)
{
    auto entry = main->insert("TimeEntry");
    auto work = make(*main, "Tag", {{"name", std::string("work")}});
    auto home = make(*main, "Tag", {{"name", std::string("home")}});
    // Each addLinked also adds the entry to the tag's relatedTimeEntries.
    entry->addLinked("relatedTags", work);
    entry->addLinked("relatedTags", home);
    EXPECT_EQ(work->linked("relatedTimeEntries").size(), 1u);
    ASSERT_FALSE(main->save());

    ObjectContext other(store);
    auto e2 = other.existingObjectWithID(entry->objectID());
    EXPECT_EQ(tagNames(e2), (std::vector<std::string>{"home", "work"}));
    auto home2 = other.existingObjectWithID(home->objectID());
    // Removing the link also clears the tag's inverse set before the save.
    e2->removeLinked("relatedTags", home2);
    EXPECT_TRUE(home2->linked("relatedTimeEntries").empty());
    ASSERT_FALSE(other.save());
    ObjectContext third(store);
    EXPECT_EQ(tagNames(third.existingObjectWithID(entry->objectID())), (std::vector<std::string>{"work"}));
    // ANY matches an entry if one of its tags is the record passed as the argument.
    EXPECT_EQ(third.count(FetchRequest("TimeEntry", Predicate::parse("ANY relatedTags = %@", {work}))), 1u);
    EXPECT_EQ(third.count(FetchRequest("TimeEntry", Predicate::parse("ANY relatedTags = %@", {home}))), 0u);
}

TEST_F(ContextTest, DeletingARecordClearsLinksToItWithoutCascading)
{
    auto course = make(*main, "Project", {{"name", std::string("C")}});
    auto entry = main->insert("TimeEntry");
    entry->setLink("relatedProject", course);
    auto tag = make(*main, "Tag", {{"name", std::string("t")}});
    course->addLinked("relatedTags", tag);
    ASSERT_FALSE(main->save());
    // Deleting the project nullifies the entry's link and clears the tag's inverse, but deletes
    // neither of them.
    main->deleteObject(course);
    ASSERT_FALSE(main->save());
    EXPECT_FALSE(course->isValid());
    EXPECT_EQ(main->count(FetchRequest("TimeEntry")), 1u);
    EXPECT_EQ(entry->link("relatedProject"), nullptr);
    ObjectContext other(store);
    EXPECT_EQ(other.count(FetchRequest("TimeEntry", Predicate::parse("relatedProject == NULL"))), 1u);
    EXPECT_TRUE(other.existingObjectWithID(tag->objectID())->linked("relatedProjects").empty());
}

TEST_F(ContextTest, AFailedSaveWritesNothingAndKeepsTheContextsChanges)
{
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // The trigger is installed straight into the database file, so a later insert of a tag
        // named 'boom' fails inside the save.
        sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON ZTAG WHEN NEW.ZNAME = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    auto keep = make(*main, "Client", {{"name", std::string("kept")}});
    ASSERT_FALSE(main->save());
    keep->setValue("name", std::string("changed"));
    auto ok = make(*main, "Project", {{"name", std::string("fine")}});
    auto bad = make(*main, "Tag", {{"name", std::string("boom")}});

    auto error = main->save();
    ASSERT_TRUE(error.has_value());
    // The error text carries both SQLite's message and the database path.
    EXPECT_NE(error->message.find("refused"), std::string::npos) << error->message;
    EXPECT_NE(error->message.find(path), std::string::npos) << error->message;
    ObjectContext other(store);
    // The project insert from the same save is absent, and the client keeps its saved name:
    // nothing from the failed save was written.
    EXPECT_EQ(other.count(FetchRequest("Project")), 0u);
    EXPECT_EQ(names(other.fetchAll(FetchRequest("Client"))), (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(main->hasChanges());
    // After the failure the context still holds its changes and the new project keeps its
    // temporary id.
    EXPECT_TRUE(ok->objectID().isTemporary());
    EXPECT_EQ(keep->string("name"), "changed");

    // Once the cause is gone the same changes save, and no key was burnt by the failure.
    bad->setValue("name", std::string("fine now"));
    ASSERT_FALSE(main->save());
    EXPECT_EQ(ok->objectID().pk, 1);
    EXPECT_EQ(other.count(FetchRequest("Project")), 1u);
}

TEST_F(ContextTest, SaveReportsWhatChangedToObservers)
{
    auto a = make(*main, "Tag", {{"name", std::string("a")}});
    auto b = make(*main, "Tag", {{"name", std::string("b")}});
    ASSERT_FALSE(main->save());
    ChangeList seen;
    // The observer is added after the first save, so it sees only the second one.
    main->addDidSaveObserver([&](const ChangeList& c) { seen = c; });
    a->setValue("name", std::string("a2"));
    main->deleteObject(b);
    auto c = make(*main, "Tag", {{"name", std::string("c")}});
    ASSERT_FALSE(main->save());
    EXPECT_EQ(seen.inserted, std::vector<ObjectID>{c->objectID()});
    EXPECT_EQ(seen.updated, std::vector<ObjectID>{a->objectID()});
    EXPECT_EQ(seen.deleted, std::vector<ObjectID>{b->objectID()});
    EXPECT_EQ(seen.storeIdentifier, store->identifier());
}

TEST_F(ContextTest, MergeBringsAnotherContextsSaveIn)
{
    auto mine = make(*main, "Client", {{"name", std::string("x")}});
    ASSERT_FALSE(main->save());
    mine->setValue("notes", std::string("unsaved here"));
    auto worker = MediatorFactory::instance().newManagedObjectContext();
    ChangeList changes;
    // Captured by reference, so each later save of the worker overwrites changes with that save's
    // list.
    worker->addDidSaveObserver([&](const ChangeList& c) { changes = c; });
    auto theirs = worker->existingObjectWithID(mine->objectID());
    theirs->setValue("name", std::string("renamed"));
    auto gone = make(*worker, "Client", {{"name", std::string("temp")}});
    ASSERT_FALSE(worker->save());
    // The merge takes the worker's rename but keeps main's unsaved notes on the same record.
    main->mergeChanges(changes);
    EXPECT_EQ(mine->string("name"), "renamed");
    EXPECT_EQ(mine->string("notes"), "unsaved here");
    auto goneHere = main->existingObjectWithID(gone->objectID());
    ASSERT_NE(goneHere, nullptr);
    worker->deleteObject(gone);
    ASSERT_FALSE(worker->save());
    // changes now holds the deletion, so merging it invalidates main's copy and makes the id
    // unknown there.
    main->mergeChanges(changes);
    EXPECT_FALSE(goneHere->isValid());
    EXPECT_EQ(main->existingObjectWithID(gone->objectID()), nullptr);
}

TEST_F(ContextTest, ResetForgetsUnsavedWork)
{
    auto r = make(*main, "Tag", {{"name", std::string("never")}});
    // reset discards the unsaved insert; a save with nothing to do returns no error, and the
    // dropped record throws logic_error on any read.
    main->reset();
    EXPECT_FALSE(main->hasChanges());
    EXPECT_FALSE(main->save());
    EXPECT_EQ(main->count(FetchRequest("Tag")), 0u);
    EXPECT_THROW(r->value("name"), std::logic_error);
}

TEST_F(ContextTest, LazyFetchLoadsInBatchesAndHoldsOnlyWhatIsRead)
{
    for (int i = 0; i < 250; ++i)
        make(*main, "Tag", {{"name", std::string("t") + std::to_string(1000 + i)}});
    ASSERT_FALSE(main->save());
    ObjectContext ctx(store);
    // Sorted by name in descending order: offset 10 skips t1249 to t1240, so index 0 is t1239 and
    // index 199 is t1040.
    FetchRequest request("Tag", Predicate::parse("name LIKE 't1*'"), {{"name", false}});
    request.batchSize = 100;
    request.offset = 10;
    request.limit = 200;
    auto result = ctx.fetch(request);
    ASSERT_EQ(result.size(), 200u);
    EXPECT_EQ(result.at(0)->string("name"), "t1239");
    EXPECT_EQ(result.at(199)->string("name"), "t1040");
    std::weak_ptr<Record> first = result.at(0);
    // Index 150 lies in the second batch of 100; reading it loads that batch and releases the
    // first, and only the weak pointer refers to index 0.
    result.at(150);
    EXPECT_TRUE(first.expired()); // the first batch was released
}

TEST_F(ContextTest, ChangingALinkOfRecordsNeverLoadedSaves)
{
    std::string entryUri, tagUri;
    {
        // The records are made in a context that ends with this block, so the next context must
        // load them from the store.
        ObjectContext c(store);
        auto p = c.insert("Project");
        auto t = c.insert("TimeEntry");
        auto tag = c.insert("Tag");
        t->setLink("relatedProject", p);
        t->addLinked("relatedTags", tag);
        ASSERT_FALSE(c.save());
        entryUri = t->uri();
    }
    ObjectContext c(store);
    auto entry = c.existingObjectWithURI(entryUri);
    entry->setLink("relatedProject", nullptr); // the course is only a fault here
    for (const auto& tag : entry->linked("relatedTags"))
        entry->removeLinked("relatedTags", tag);
    // Clearing the link and removing the tags works on targets that were never loaded, and the
    // save succeeds.
    EXPECT_FALSE(c.save());
    ObjectContext fresh(store);
    EXPECT_EQ(fresh.count(FetchRequest("TimeEntry", Predicate::parse("relatedProject == NULL"))), 1u);
    // The predicate argument may be an ObjectID, not just a record.
    EXPECT_EQ(fresh.count(FetchRequest("Tag", Predicate::parse("ANY relatedTimeEntries = %@", {entry->objectID()}))), 0u);
}
