// One edit, from opening to saving or deleting, as every editor and the command line run it.
#include "model_fixture.h"

#include "services/derived_values.h"
#include "services/edit_session.h"
#include "store/predicate.h"

using namespace zorv;
using namespace zorv::model_test;

namespace {

class EditSessionTest : public ModelFixture {
protected:
    // Counts records of the entity in the main context that match the predicate; the default
    // leaves out records marked deleted, so a removed record stops counting.
    std::size_t stored(const std::string& entity, const char* predicate = "entityDeleted = 0")
    {
        return main->count(FetchRequest(entity, Predicate::parse(predicate)));
    }
    RecordPtr newCourse(ObjectContext& ctx, const std::string& name)
    {
        // Creates the course as a draft inside the given context, so it stays unsaved until that
        // context's session saves it.
        RecordPtr course = MediatorFactory::instance().projectMediator().createDraftLocalStoredObjectInContext(ctx);
        derived::setNameForUpdate(course, name);
        return course;
    }
};

// A new entry naming a course and a task typed in its pickers: nothing is stored until Save,
// which stores all three linked as they were chosen.
TEST_F(EditSessionTest, RecordsMadeInPickersAreStoredWithTheEntry)
{
    auto& f = MediatorFactory::instance();
    auto session = EditSession::add(f.timeEntryMediator());
    RecordPtr entry = session->draft();
    entry->setValue("dateUTC", Value(day(2026, 12, 14)));
    // The snapshot is taken after the date is set, so the date is part of the starting state and
    // hasChanges stays false until the pickers make records.
    session->takeSnapshot();
    EXPECT_FALSE(session->hasChanges());

    RecordPtr course = newCourse(session->context(), "Physics");
    RecordPtr task = f.taskMediator().createDraftLocalStoredObjectInContext(session->context());
    derived::setNameForUpdate(task, "Lab");
    task->setLink("relatedProject", course);
    entry->setLink("relatedProject", course);
    entry->setLink("relatedTask", task);
    entry->setValue("hours", Value(1.5));
    EXPECT_TRUE(session->hasChanges());
    // Both records made in the session context are listed in creation order, and the course was
    // made before the task that links to it.
    ASSERT_EQ(session->createdLinks().size(), 2u);
    EXPECT_EQ(session->createdLinks()[0].second, course) << "the course before the task naming it";
    // Nothing reaches the main store before the save, so the new course is not counted yet.
    EXPECT_EQ(stored("Project"), 0u);

    const EditResult result = session->save("not saved");
    ASSERT_EQ(result.outcome, EditResult::Outcome::Saved) << result.errors.dump();
    auto entries = main->fetchAll(FetchRequest("TimeEntry"));
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0]->link("relatedTask"));
    EXPECT_EQ(entries[0]->link("relatedTask")->string("name"), "Lab");
    EXPECT_EQ(entries[0]->link("relatedProject")->string("name"), "Physics");
    // The task's course and the entry's course must be the same stored record, which shows that
    // the link made in the session survived the save.
    EXPECT_EQ(entries[0]->link("relatedTask")->link("relatedProject"), entries[0]->link("relatedProject"));
}

// Refusals say why by field or by reason, and store nothing; an unchanged edit writes nothing.
TEST_F(EditSessionTest, RefusedAndUnchangedEditsStoreNothing)
{
    auto& f = MediatorFactory::instance();
    auto adding = EditSession::add(f.timeEntryMediator());
    adding->draft()->setValue("dateUTC", Value(day(2026, 12, 14)));
    adding->draft()->setValue("hours", Value(1.0));
    // The draft has a date and hours but no course, so the refusal names the project_key field and
    // no entry is stored.
    EditResult refused = adding->save("not saved");
    EXPECT_EQ(refused.outcome, EditResult::Outcome::Refused);
    EXPECT_TRUE(refused.errors.contains("project_key")) << refused.errors.dump();
    EXPECT_EQ(stored("TimeEntry"), 0u);

    {
        auto s = EditSession::add(f.projectMediator());
        derived::setNameForUpdate(s->draft(), "Maths");
        ASSERT_TRUE(s->save("not saved").ok());
    }
    // Fetches the only live course, which the previous save stored in the main context.
    RecordPtr maths = f.projectMediator().performFetchByName(Predicate::parse("entityDeleted = 0")).all().at(0);
    nlohmann::json errors = nlohmann::json::object();
    auto edit = EditSession::edit(f.projectMediator(), maths, errors);
    ASSERT_TRUE(edit) << errors.dump();
    EXPECT_FALSE(edit->hasChanges());
    // An edit opened on a stored record starts with no changes, so saving it reports Unchanged.
    EXPECT_EQ(edit->save("not saved").outcome, EditResult::Outcome::Unchanged);

    derived::setNameForUpdate(edit->draft(), "");
    EditResult emptyName = edit->save("not saved");
    EXPECT_EQ(emptyName.outcome, EditResult::Outcome::Refused);
    EXPECT_TRUE(emptyName.errors.contains("name")) << emptyName.errors.dump();
    // The refused empty name leaves the main context's record untouched.
    EXPECT_EQ(maths->string("name"), "Maths");

    derived::setNameForUpdate(edit->draft(), "Mathematics");
    ASSERT_EQ(edit->save("not saved").outcome, EditResult::Outcome::Saved);
    EXPECT_EQ(maths->string("name"), "Mathematics") << "the main context follows the session's save";

    ASSERT_TRUE(EditSession::remove(f.projectMediator(), maths, "not deleted").ok());
    // Removal takes the course out of the count of records not marked deleted.
    EXPECT_EQ(stored("Project"), 0u);
}

} // namespace
