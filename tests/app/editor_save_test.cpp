/*
 * Tests what saving, cancelling and deleting in the entry editor do to the store, the operation
 * queue and the attachments folder. SetUp builds a QueueSink over the fixture's store. signIn()
 * sets syncMode and installs that sink as the MediatorFactory's operation sink; from then on
 * service calls are recorded, and queued() returns the operation names in order. Each test stores
 * records through services, starts or opens an entry in the shared EntryEditorModel, edits it with
 * setText, pickers or photo calls, and saves. Looping tests sign out and cancel or delete at the
 * end of each pass, because the editor, sink and store carry over between passes.
 */
#include "../store/store_fixture.h"
#include "queue_sink.h"

#include "details/detail_model.h"
#include "editors/entry_editor_model.h"
#include "editors/picker_model.h"
#include "format/model_formatters.h"
#include "format/number_entry.h"
#include "models/edit_checks.h"
#include "services/derived_values.h"
#include "sync/attachments.h"
#include "sync/operation_queue.h"
#include "util/notifications.h"

#include <QImage>
#include <QSignalSpy>

#include <filesystem>
#include <functional>

using namespace zorv;
using namespace zorv::test;

namespace {

using Json = nlohmann::json;

// Adds a sink for queued operations, record builders that go through the services, and one editor
// shared by each test.
class EditorSaveTest : public StoreFixture {
protected:
    void SetUp() override
    {
        // The sink is built after the base SetUp, from the fixture's store.
        StoreFixture::SetUp();
        sink = std::make_unique<QueueSink>(store);
    }
    void TearDown() override
    {
        // The factory is a singleton that outlives this fixture, so its pointer to the sink, which
        // is destroyed with the fixture, is cleared first. The test locale is also global and is
        // reset here.
        MediatorFactory::instance().setOperationSink(nullptr);
        ModelFormatters::setLocaleForTesting(std::nullopt);
        StoreFixture::TearDown();
    }
    // Signed in from here on: changes are queued.
    void signIn()
    {
        // Sets both the fixture's syncMode and the factory's sink; a pass that must end signed out
        // undoes both by hand.
        syncMode = true;
        MediatorFactory::instance().setOperationSink(sink.get());
    }
    RecordPtr stored(Mediator& mediator, const std::function<void(const RecordPtr&)>& fill)
    { return createThroughService(mediator, fill); }
    RecordPtr course(const std::string& name)
    {
        return stored(MediatorFactory::instance().projectMediator(), [&](const RecordPtr& r) { derived::setNameForUpdate(r, name); });
    }
    RecordPtr task(const std::string& name, const RecordPtr& owner)
    {
        return stored(MediatorFactory::instance().taskMediator(), [&](const RecordPtr& r) {
            derived::setNameForUpdate(r, name);
            // The owner course is looked up by object ID in the new task's context before it is
            // linked.
            r->setLink("relatedProject", r->context()->existingObjectWithID(owner->objectID()));
        });
    }
    RecordPtr timeEntry(const RecordPtr& onCourse, const RecordPtr& onTask = nullptr)
    {
        // Stores a one-hour entry dated today on the course, with a task only when one is given.
        return stored(MediatorFactory::instance().timeEntryMediator(), [&](const RecordPtr& r) {
            r->setValue("dateUTC", Date{ModelFormatters::utcToday()});
            r->setValue("hours", 1.0);
            r->setLink("relatedProject", r->context()->existingObjectWithID(onCourse->objectID()));
            if (onTask)
                r->setLink("relatedTask", r->context()->existingObjectWithID(onTask->objectID()));
        });
    }
    void pick(int code, const QString& newName)
    {
        PickerModel picker;
        // Opens the field's picker and creates a record by typing a new name. A failed ASSERT
        // returns only from this helper.
        ASSERT_TRUE(picker.open(&editor, code, false));
        picker.createNew(newName);
        picker.apply();
    }
    // Operation names in queue order, such as "Create Project".
    std::vector<std::string> queued() { return sink->queued(); }
    // A picture file to choose as a photo, with the attachments folder inside the scratch folder.
    QString samplePicture(int width, int height, Qt::GlobalColor fill)
    {
        // Every call writes the same receipt.png, replacing the previous one.
        AttachmentManager::setAttachmentsFolder(std::filesystem::path(folder()) / "Attachments");
        const QString picture = QString::fromStdString(folder()) + "/receipt.png";
        QImage source(width, height, QImage::Format_RGB32);
        source.fill(fill);
        // EXPECT_TRUE rather than ASSERT_TRUE, because ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(source.save(picture));
        return picture;
    }
    static long attachmentFiles()
    {
        namespace fs = std::filesystem;
        // Counts directory entries by walking from the store path's iterator to the end iterator.
        return std::distance(fs::directory_iterator(AttachmentManager::attachmentsStorePath()), fs::directory_iterator());
    }
    QVariantMap rowFor(int code)
    {
        for (const auto& r : editor.rows())
            if (r.toMap().value("code").toInt() == code)
                return r.toMap();
        // Returns an empty map when no row has the code, so isEmpty() shows that the row is
        // absent.
        return {};
    }

    std::unique_ptr<QueueSink> sink;
    EntryEditorModel editor;
};

} // namespace

// A course, task and tag made in the pickers exist only in the editing context until the entry is
// saved; signed in, each must reach the queue through its own service, before the entry that
// names them.
TEST_F(EditorSaveTest, PickerCreatedRecordsAreQueuedBeforeTheEntry)
{
    // Adding queues a Create for the entry; editing an existing entry queues an Update.
    struct Case {
        const char* name;
        bool adding;
        const char* entryOperation;
    } cases[] = {{"adding", true, "Create TimeEntry"}, {"editing", false, "Update TimeEntry"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Names carry the case name, so the second pass makes records distinct from the first.
        RecordPtr maths = course(std::string("Maths ") + c.name);
        if (c.adding) {
            // A new entry gets its course and hours here, the two things a save refuses without.
            ASSERT_TRUE(editor.startAdd("TimeEntry", {}, QString::fromStdString(maths->uri())));
            editor.setText(EntryEditorModel::Hours, "2");
        } else {
            RecordPtr entry = timeEntry(maths);
            ASSERT_TRUE(editor.openRecord(QString::fromStdString(entry->uri())));
            ASSERT_TRUE(editor.beginEdit());
        }
        // Signing in only after the entry exists keeps the stored course and entry out of the
        // queue, and the reset clears anything left from the previous pass.
        signIn();
        sink->queue.resetQueue();
        pick(EntryEditorModel::Course, QString("Chemistry ") + c.name);
        pick(EntryEditorModel::Task, QString("Titration ") + c.name);
        pick(EntryEditorModel::Tags, QString("lab-") + c.name);
        ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();

        // The new tag travels inside the entry that carries it.
        EXPECT_EQ(queued(), (std::vector<std::string>{"Create Project", "Create Task", c.entryOperation}));
        // ops[0] names the created course through relatedEntityId, which resolves to the stored
        // course in the main context.
        auto ops = sink->queue.getOperations();
        ASSERT_EQ(ops.size(), 3u);
        auto course = main->existingObjectWithURI(ops[0]->string("relatedEntityId").value_or(""));
        ASSERT_NE(course, nullptr);
        EXPECT_EQ(course->string("name"), std::string("Chemistry ") + c.name);
        // The entry names the new course by its temporary key, which the course's Create resolves.
        auto entryParameters = OperationQueueManager::parameterDictionary(ops[2]).value_or(Json::object());
        EXPECT_EQ(entryParameters.value("x_coredata_id-project_key", ""), course->uri()) << entryParameters.dump();
        EXPECT_NE(entryParameters.dump().find(std::string("lab-") + c.name), std::string::npos) << entryParameters.dump();
        // The task's Create refers to the new course by the same key as the entry.
        auto taskParameters = OperationQueueManager::parameterDictionary(ops[1]).value_or(Json::object());
        EXPECT_EQ(taskParameters.value("x_coredata_id-project_key", ""), course->uri()) << taskParameters.dump();

        // Sign out and cancel, so the next pass starts with a clean editor and no sink.
        syncMode = false;
        MediatorFactory::instance().setOperationSink(nullptr);
        editor.cancel();
    }
}

// A task named for one course is not kept when the entry's course changes afterwards: it is
// neither stored nor queued.
TEST_F(EditorSaveTest, TaskNamedForAnEarlierCourseIsDropped)
{
    // Signed in for the whole test, so every service call is queued, including the stored course
    // made inside a case.
    signIn();
    struct Case {
        const char* name;
        std::function<void()> changeCourse;
        std::vector<std::string> queue;
    } cases[] = {
        {"to another new course", [&] { pick(EntryEditorModel::Course, "Geology"); }, {"Create Project", "Create TimeEntry"}},
        {"to a stored course", [&] { editor.choose(EntryEditorModel::Course, QString::fromStdString(course("Maths")->uri())); },
         {"Create TimeEntry"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(editor.startAdd("TimeEntry", {}));
        editor.setText(EntryEditorModel::Hours, "1");
        pick(EntryEditorModel::Course, "Chemistry");
        pick(EntryEditorModel::Task, "Titration");
        // In the stored-course case, course("Maths") runs here, before the reset, so its Create is
        // cleared and only the entry's Create is left in the queue.
        c.changeCourse();
        sink->queue.resetQueue();
        ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
        EXPECT_EQ(queued(), c.queue);
        // In both cases, neither the task named for Chemistry nor Chemistry itself reaches the
        // main context.
        EXPECT_EQ(main->count(FetchRequest("Task")), 0u);
        EXPECT_EQ(main->count(FetchRequest("Project", Predicate::parse("name = 'Chemistry'"))), 0u);
    }
}

TEST_F(EditorSaveTest, SavingWithoutChangesReturnsToViewModeWithoutTheService)
{
    RecordPtr maths = course("Maths");
    RecordPtr entry = timeEntry(maths, task("Proofs", maths));
    signIn();
    ASSERT_TRUE(editor.openRecord(QString::fromStdString(entry->uri())));
    ASSERT_TRUE(editor.beginEdit());
    // Retyping the same value is no change either.
    editor.setText(EntryEditorModel::Hours, "1");
    int updates = 0;
    auto& center = NotificationCenter::defaultCenter();
    // Counts DataHasBeenUpdated notifications while the handle is alive.
    ObserverHandle saved(center, center.addObserver(notifications::DataHasBeenUpdated, nullptr, [&](const Notification&) { ++updates; }));
    EXPECT_TRUE(editor.save());
    EXPECT_EQ(editor.mode(), "view");
    EXPECT_EQ(updates, 0);
    // An unchanged save returns to view mode with no update notification and nothing queued.
    EXPECT_TRUE(queued().empty());

    // A real change still goes through.
    ASSERT_TRUE(editor.beginEdit());
    editor.setText(EntryEditorModel::Hours, "3");
    EXPECT_TRUE(editor.save());
    EXPECT_EQ(editor.mode(), "view");
    // Changing the hours to 3 goes through the service and queues one Update.
    EXPECT_EQ(queued(), (std::vector<std::string>{"Update TimeEntry"}));
}

TEST_F(EditorSaveTest, CourseAndTaskRowsLeadToTheirDetailScreensInViewModeOnly)
{
    RecordPtr maths = course("Maths");
    RecordPtr proofs = task("Proofs", maths);
    RecordPtr entry = timeEntry(maths, proofs);
    ASSERT_TRUE(editor.openRecord(QString::fromStdString(entry->uri())));
    // In view mode the course and task rows carry the kind and URI of the detail screen to open;
    // the hours row carries neither.
    EXPECT_EQ(rowFor(EntryEditorModel::Course).value("detailKind").toString(), "courses");
    EXPECT_EQ(rowFor(EntryEditorModel::Course).value("detailUri").toString(), QString::fromStdString(maths->uri()));
    EXPECT_EQ(rowFor(EntryEditorModel::Task).value("detailKind").toString(), "tasks");
    EXPECT_EQ(rowFor(EntryEditorModel::Task).value("detailUri").toString(), QString::fromStdString(proofs->uri()));
    EXPECT_FALSE(rowFor(EntryEditorModel::Hours).contains("detailKind"));

    // While editing the rows open their pickers instead.
    ASSERT_TRUE(editor.beginEdit());
    // In edit mode those keys are gone from both rows.
    EXPECT_FALSE(rowFor(EntryEditorModel::Course).contains("detailKind"));
    EXPECT_FALSE(rowFor(EntryEditorModel::Task).contains("detailKind"));
}

TEST_F(EditorSaveTest, RowsReloadWhenTheSettingsChange)
{
    RecordPtr entry = timeEntry(course("Maths"));
    ASSERT_TRUE(editor.openRecord(QString::fromStdString(entry->uri())));
    QSignalSpy spy(&editor, &EntryEditorModel::changed);
    // Posting SettingsWereChanged makes the open editor emit changed exactly once.
    NotificationCenter::defaultCenter().post(notifications::SettingsWereChanged, this);
    EXPECT_EQ(spy.count(), 1);
}

// A stored photo taken off an expense (replaced by another, or removed) is deleted through the
// attachment service: signed in, its Delete is queued and the file stays until the service has
// confirmed; offline the record and the file go at once.
TEST_F(EditorSaveTest, ReplacedOrRemovedStoredPhotoIsDeletedThroughItsService)
{
    namespace fs = std::filesystem;
    // The same picture serves every pass, both as the first stored photo and as the replacement.
    const QString picture = samplePicture(800, 600, Qt::darkYellow);
    RecordPtr maths = course("Maths");

    // Signed in, the old photo's Delete is queued, preceded by the new photo's Create when it is
    // replaced. Offline, nothing is queued.
    struct Case {
        const char* name;
        bool replace;
        bool signedIn;
        std::vector<std::string> queue;
    } cases[] = {
        {"replaced, signed in", true, true, {"Create AttachmentInfo", "Delete AttachmentInfo"}},
        {"removed, signed in", false, true, {"Delete AttachmentInfo"}},
        {"replaced, offline", true, false, {}},
        {"removed, offline", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass first saves a fresh expense with a photo while signed out.
        ASSERT_TRUE(editor.startAdd("Expense", "2024-03-13", QString::fromStdString(maths->uri())));
        editor.setText(EntryEditorModel::Amount, "12");
        ASSERT_TRUE(editor.setPhoto(picture));
        ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
        // Only expenses not marked entityDeleted are counted, so the check ignores any expense
        // marked deleted by an earlier pass.
        auto expenses = main->fetchAll(FetchRequest("Expense", Predicate::parse("entityDeleted = 0")));
        ASSERT_EQ(expenses.size(), 1u);
        RecordPtr expense = expenses[0];
        ASSERT_EQ(expense->linked("relatedAttachmentsInfo").size(), 1u);
        RecordPtr old = expense->linked("relatedAttachmentsInfo")[0];
        const ObjectID oldId = old->objectID();
        // A missing localFilename gives a "?" path, which the next check finds missing, ending the
        // pass.
        const fs::path oldFile = AttachmentManager::attachmentsStorePath() / old->string("localFilename").value_or("?");
        ASSERT_TRUE(fs::exists(oldFile));

        if (c.signedIn)
            signIn();
        // Starts this pass's queue empty, whether signed in or not.
        sink->queue.resetQueue();
        ASSERT_TRUE(editor.openRecord(QString::fromStdString(expense->uri())));
        ASSERT_TRUE(editor.beginEdit());
        if (c.replace)
            ASSERT_TRUE(editor.setPhoto(picture));
        else
            ASSERT_TRUE(editor.removePhoto());
        // Until the save nothing is deleted.
        EXPECT_TRUE(fs::exists(oldFile));
        ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();

        EXPECT_EQ(queued(), c.queue);
        RecordPtr after = main->existingObjectWithID(oldId);
        // Signed in, the old record remains with only its entityDeleted flag set, and the file is
        // still there. Offline, the record is gone or deleted and the file removed.
        if (c.signedIn) {
            ASSERT_NE(after, nullptr);
            EXPECT_TRUE(after->boolValue("entityDeleted"));
            EXPECT_TRUE(fs::exists(oldFile));
        } else {
            EXPECT_TRUE(after == nullptr || after->isDeleted());
            EXPECT_FALSE(fs::exists(oldFile));
        }
        // The expense shows the new photo, or none.
        EXPECT_EQ(rowFor(EntryEditorModel::Photo).isEmpty(), !c.replace);

        // Sign out, then delete the expense so that the next pass finds only its own.
        syncMode = false;
        MediatorFactory::instance().setOperationSink(nullptr);
        ASSERT_TRUE(editor.beginEdit());
        ASSERT_TRUE(editor.deleteEntry());
    }
}

// Cancelling the edit keeps the stored photo; a photo chosen and then removed in the same edit
// leaves neither a record nor a file.
TEST_F(EditorSaveTest, RemovingAPhotoIsUndoneByCancel)
{
    const QString picture = samplePicture(300, 200, Qt::gray);

    ASSERT_TRUE(editor.startAdd("Expense", "2024-03-13", QString::fromStdString(course("Maths")->uri())));
    editor.setText(EntryEditorModel::Amount, "5");
    // With no photo yet there is nothing to remove, so removePhoto returns false.
    EXPECT_FALSE(editor.removePhoto());
    ASSERT_TRUE(editor.setPhoto(picture));
    ASSERT_TRUE(editor.removePhoto());
    EXPECT_EQ(attachmentFiles(), 0);
    // The photo is set again so that the saved expense has one to remove below.
    ASSERT_TRUE(editor.setPhoto(picture));
    ASSERT_TRUE(editor.save());
    RecordPtr expense = main->fetchAll(FetchRequest("Expense"))[0];

    ASSERT_TRUE(editor.openRecord(QString::fromStdString(expense->uri())));
    ASSERT_TRUE(editor.beginEdit());
    ASSERT_TRUE(editor.removePhoto());
    EXPECT_TRUE(rowFor(EntryEditorModel::Photo).value("value").toString().isEmpty());
    // The removal shows in the edit at once, but cancelling throws it away, restoring the stored
    // photo row, record and file.
    editor.cancel();
    EXPECT_EQ(editor.mode(), "view");
    EXPECT_TRUE(rowFor(EntryEditorModel::Photo).value("value").toString().startsWith("file://"));
    EXPECT_EQ(main->count(FetchRequest("AttachmentInfo")), 1u);
    EXPECT_EQ(attachmentFiles(), 1);
}

// The screen can close over an edit without Save or Cancel; the next entry opened must not carry
// the photo taken in it, and its file goes.
TEST_F(EditorSaveTest, OpeningAnotherEntryDropsAnUnsavedPhoto)
{
    const QString picture = samplePicture(300, 200, Qt::gray);
    RecordPtr entry = timeEntry(course("Maths"));

    // Two ways of leaving an unsaved photo behind: starting another new expense, or opening the
    // stored time entry.
    const std::function<bool()> next[] = {
        [&] { return editor.startAdd("Expense", "2024-03-13"); },
        [&] { return editor.openRecord(QString::fromStdString(entry->uri())); },
    };
    for (const auto& open : next) {
        ASSERT_TRUE(editor.startAdd("Expense", "2024-03-13"));
        ASSERT_TRUE(editor.setPhoto(picture));
        EXPECT_EQ(attachmentFiles(), 1);
        ASSERT_TRUE(open());
        // The next entry shows no photo, and the file written for the abandoned one is deleted.
        EXPECT_TRUE(rowFor(EntryEditorModel::Photo).value("value").toString().isEmpty());
        EXPECT_EQ(attachmentFiles(), 0);
    }
    // Neither pass ever stored an attachment record.
    EXPECT_EQ(main->count(FetchRequest("AttachmentInfo")), 0u);
}

// The entry editor and the detail screens share one delete check: the validator's refusal is
// shown and nothing is deleted.
TEST_F(EditorSaveTest, DeleteRefusalsOfTheEditorAndTheDetailScreens)
{
    RecordPtr maths = course("Maths");
    RecordPtr proofs = task("Proofs", maths);
    RecordPtr approved = timeEntry(maths, proofs);
    // The approval is set directly on the main-context record, outside the services. The test
    // expects main->save() to return false here, yet the editor below sees the entry as approved.
    approved->setValue("approvedLevel", std::int64_t(1));
    ASSERT_FALSE(main->save());
    // A course with no entries, for which no refusal is expected.
    RecordPtr unused = course("Unused");

    ASSERT_TRUE(editor.openRecord(QString::fromStdString(approved->uri())));
    // The refusal is available before any delete attempt and is also shown as the error text;
    // deleteEntry then fails.
    EXPECT_EQ(editor.deleteRefusal(), "The entry is approved already.");
    EXPECT_EQ(editor.errorText(), "The entry is approved already.");
    EXPECT_FALSE(editor.deleteEntry());

    struct Case {
        RecordPtr record;
        QString refusal;
    } cases[] = {
        {maths, "The course has time or expenses reported already."},
        {proofs, "The task has time or expenses reported already."},
        {unused, ""},
    };
    // Detail screens refuse in the same words for a course or task that has entries. An empty
    // refusal allows deletion, but the unused course is not deleted here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record->string("name").value_or(""));
        DetailModel detail;
        detail.setUri(QString::fromStdString(c.record->uri()));
        EXPECT_EQ(detail.deleteRefusal(), c.refusal);
        EXPECT_EQ(detail.errorText(), c.refusal);
        if (!c.refusal.isEmpty())
            EXPECT_FALSE(detail.deleteRecord());
    }
    // Nothing was deleted: the entry and both courses remain.
    EXPECT_EQ(main->count(FetchRequest("TimeEntry", Predicate::parse("entityDeleted = 0"))), 1u);
    EXPECT_EQ(main->count(FetchRequest("Project", Predicate::parse("entityDeleted = 0"))), 2u);
}

// What is typed into an amount reads back as the screens show it, in English and German: grouped,
// ungrouped, with the symbol, with the other decimal sign. What cannot be read is refused at its
// field: the copy keeps its amount, the text stays for correcting, and Save says what is wrong.
TEST_F(EditorSaveTest, TypedAmountsKeepEveryDigitOrAreRefusedAtTheirField)
{
    RecordPtr maths = course("Maths");
    RecordPtr spent = stored(MediatorFactory::instance().expenseMediator(), [&](const RecordPtr& r) {
        r->setValue("dateUTC", Date{ModelFormatters::utcToday()});
        r->setValue("amount", Decimal(2500));
        r->setLink("relatedProject", r->context()->existingObjectWithID(maths->objectID()));
    });
    // stored is the amount expected after saving the typed text, as a decimal string.
    struct Case {
        const char* locale;
        const char* typed;
        const char* stored; // nullptr: refused
    } cases[] = {
        {"en_US", "2,501", "2501"},         {"en_US", "1,234.56", "1234.56"},  {"en_US", "$1,234.56", "1234.56"},
        {"en_US", "1234.5", "1234.5"},      {"en_US", "12,50", "12.5"},        {"en_US", "1 000", "1000"},
        {"de_DE", "2.501", "2501"},         {"de_DE", "1.234,56 \u20ac", "1234.56"}, {"de_DE", "3.50", "3.5"},
        {"de_DE", "3,50", "3.5"},           {"en_US", "1e5", nullptr},         {"en_US", "abc!!", nullptr},
        {"en_US", "1.234,56", nullptr},     {"de_DE", "1,234.56", nullptr},    {"en_US", "12 apples", nullptr},
    };
    // In en_US, "2,501" reads as 2501 with a group separator, while "12,50" reads as 12.5 because
    // its comma cannot group three digits. In de_DE, "3.50" reads as 3.5 and "2.501" as 2501.
    // "1.234,56" is refused in en_US and "1,234.56" in de_DE, as are an exponent and trailing
    // words.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.typed);
        ModelFormatters::setLocaleForTesting(std::string(c.locale));
        // Refreshed on each pass because every case saves, and the saved amount becomes before for
        // the next case.
        main->refresh(spent, false);
        const Decimal before = spent->decimal("amount").value();
        ASSERT_TRUE(editor.openRecord(QString::fromStdString(spent->uri())));
        ASSERT_TRUE(editor.beginEdit());
        // The field starts with the amount as the screens show it, and reads it back unchanged.
        const QString shown = rowFor(EntryEditorModel::Amount).value("editText").toString();
        EXPECT_EQ(shown.toStdString(), ModelFormatters::decimalForDisplay(before));
        ASSERT_TRUE(editor.setText(EntryEditorModel::Amount, shown));
        // The displayed text reads back to exactly the stored amount, so formatting loses no
        // digit.
        EXPECT_EQ(editor.editingCopy()->decimal("amount"), before);

        // Counts refused signals from here on.
        QSignalSpy refusals(&editor, &EntryEditorModel::refused);
        const bool read = editor.setText(EntryEditorModel::Amount, c.typed);
        const QVariantMap row = rowFor(EntryEditorModel::Amount);
        if (c.stored) {
            ASSERT_TRUE(read);
            EXPECT_EQ(row.value("error").toString(), "");
            ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
            main->refresh(spent, false);
            EXPECT_EQ(spent->decimal("amount"), Decimal::fromString(c.stored));
            continue;
        }
        EXPECT_FALSE(read);
        // Refused text leaves the copy's amount as it was and stays in the field, with the form
        // message beside it.
        EXPECT_EQ(editor.editingCopy()->decimal("amount"), before);
        EXPECT_EQ(row.value("editText").toString(), c.typed);
        EXPECT_EQ(row.value("error").toString().toStdString(), NumberEntry::formMessage(NumberEntry::Kind::Amount));
        EXPECT_FALSE(editor.save());
        // Save is refused once, and the error text puts the field's label before the same message.
        EXPECT_EQ(refusals.count(), 1);
        EXPECT_EQ(editor.errorText().toStdString(), "Amount: " + NumberEntry::formMessage(NumberEntry::Kind::Amount));
        // Corrected, the field is read and saved; its message goes.
        ASSERT_TRUE(editor.setText(EntryEditorModel::Amount, "2500"));
        EXPECT_EQ(rowFor(EntryEditorModel::Amount).value("error").toString(), "");
        ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    }
}

// Every typed row goes through the same reading: rates, quantities, odometer values, hours.
TEST_F(EditorSaveTest, EveryTypedNumberRowRefusesWhatItCannotRead)
{
    RecordPtr maths = course("Maths");
    RecordPtr trip = stored(MediatorFactory::instance().expenseMediator(), [&](const RecordPtr& r) {
        r->setValue("dateUTC", Date{ModelFormatters::utcToday()});
        r->setValue("expenseType", std::int64_t(1));
        derived::setEditValue(r, "mileageRate", Decimal::fromParts(5, -1));
        derived::setEditValue(r, "quantityForUpdate", Decimal(100));
        r->setLink("relatedProject", r->context()->existingObjectWithID(maths->objectID()));
    });
    RecordPtr worked = timeEntry(maths);
    // code is the editor row and field the attribute it writes. good is accepted text, and
    // goodValue is what the field should then hold; for example, "2:45" hours read as 2 + 45/60 =
    // 2.75.
    struct Case {
        RecordPtr entry;
        int code;
        const char* field;
        const char* good;
        const char* goodValue;
    } cases[] = {
        {trip, EntryEditorModel::Quantity, "quantity", "1,250.5 km", "1250.5"},
        {trip, EntryEditorModel::MileageRate, "baseMileageRate", "$0.45", "0.45"},
        {trip, EntryEditorModel::StartOdometer, "startValue", "12,000", "12000"},
        {worked, EntryEditorModel::Hours, "hours", "2:45", "2.75"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        ASSERT_TRUE(editor.openRecord(QString::fromStdString(c.entry->uri())));
        ASSERT_TRUE(editor.beginEdit());
        // The whole record as its mediator turns it into JSON, used to show that refused text
        // changes nothing.
        const nlohmann::json before = MediatorFactory::instance().getMediatorForEntityNamed(c.entry->entityName())->convertToDictionary(editor.editingCopy());
        // Each bad text is refused: letters, an exponent, a negative number, and single digits
        // split by commas. The text stays in the row along with an error.
        for (const char* bad : {"abc!!", "1e5", "-3", "1,2,3"}) {
            EXPECT_FALSE(editor.setText(c.code, bad)) << bad;
            EXPECT_FALSE(rowFor(c.code).value("error").toString().isEmpty()) << bad;
            EXPECT_EQ(rowFor(c.code).value("editText").toString(), bad);
        }
        EXPECT_EQ(MediatorFactory::instance().getMediatorForEntityNamed(c.entry->entityName())->convertToDictionary(editor.editingCopy()), before);
        ASSERT_TRUE(editor.setText(c.code, c.good));
        // The attribute may hold a Decimal or a double, and each is compared with the parsed
        // goodValue in its own type.
        const Value v = editor.editingCopy()->value(c.field);
        if (auto d = std::get_if<Decimal>(&v))
            EXPECT_EQ(*d, Decimal::fromString(c.goodValue));
        else
            EXPECT_DOUBLE_EQ(std::get<double>(v), Decimal::fromString(c.goodValue)->toDouble());
        // Cancel before the next case opens another entry.
        editor.cancel();
    }
}

// Without any tax rate from the service an expense is still taxed: the rate is typed, and once
// it is set the amount is split into pre-tax amount, rate and total. A new rate keeps the pre-tax
// amount. The same rows on a narrow and a wide window.
TEST_F(EditorSaveTest, ExpenseTakesATypedTaxRateKeepingThePreTaxAmount)
{
    RecordPtr maths = course("Maths");
    // Row labels in display order.
    auto labels = [this] {
        QStringList out;
        for (const auto& r : editor.rows())
            out << r.toMap().value("label").toString();
        return out;
    };
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        // The same expectations must hold for a narrow and a wide window.
        editor.setWide(wide);
        ASSERT_TRUE(editor.startAdd("Expense", "2024-03-13", QString::fromStdString(maths->uri())));
        // Before any rate is set, the expense shows one Amount row and a Tax rate row edited as a
        // decimal.
        EXPECT_EQ(labels(), (QStringList{"Course", "Task", "Amount", "Tax rate", "Description", "Date", "Tags", "Photo"}));
        EXPECT_EQ(rowFor(EntryEditorModel::TaxRate).value("editor"), "decimal");
        ASSERT_TRUE(editor.setText(EntryEditorModel::Amount, "120"));
        EXPECT_FALSE(editor.setText(EntryEditorModel::TaxRate, "twenty"));
        // "twenty" is refused. "20%" is read as 20 and splits the row: the 120 already typed
        // becomes the pre-tax amount, and the total is 120 × 1.2 = 144.
        ASSERT_TRUE(editor.setText(EntryEditorModel::TaxRate, "20%"));
        EXPECT_EQ(labels(), (QStringList{"Course", "Task", "Pre-tax amount", "Tax rate", "Total amount", "Description", "Date", "Tags", "Photo"}));
        EXPECT_EQ(rowFor(EntryEditorModel::PreTaxAmount).value("editText"), "120");
        EXPECT_EQ(rowFor(EntryEditorModel::TaxRate).value("value").toString().toStdString(), ModelFormatters::percentageForDisplay(Decimal(20)));
        EXPECT_EQ(rowFor(EntryEditorModel::Amount).value("editText"), "144");
        ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    }
    auto expenses = main->fetchAll(FetchRequest("Expense", Predicate::parse("entityDeleted = 0")));
    ASSERT_EQ(expenses.size(), 2u);
    // Both saved expenses hold the same values, so it does not matter which one the fetch returns
    // first.
    RecordPtr spent = expenses[0];
    EXPECT_EQ(spent->decimal("amount"), Decimal(144));
    EXPECT_EQ(spent->decimal("taxRate"), Decimal(20));

    ASSERT_TRUE(editor.openRecord(QString::fromStdString(spent->uri())));
    // In view mode this expense shows only these five rows; the unset task, description, tags and
    // photo rows are absent.
    EXPECT_EQ(labels(), (QStringList{"Course", "Pre-tax amount", "Tax rate", "Total amount", "Date"}));
    ASSERT_TRUE(editor.beginEdit());
    ASSERT_TRUE(editor.setText(EntryEditorModel::TaxRate, "10"));
    ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    main->refresh(spent, false);
    // A new rate of 10 keeps the pre-tax 120, so the total becomes 120 × 1.1 = 132.
    EXPECT_EQ(spent->decimal("amount"), Decimal(132));
    EXPECT_EQ(spent->decimal("taxRate"), Decimal(10));
}

// A refused Save is announced once: the alert does not come back when the screen changes for
// another reason (a picker handing back its value), and the message is in people's words.
TEST_F(EditorSaveTest, RefusalIsAnnouncedOnceInPeoplesWords)
{
    RecordPtr maths = course("Maths");
    ASSERT_TRUE(editor.startAdd("TimeEntry", "2024-03-13"));
    QSignalSpy refusals(&editor, &EntryEditorModel::refused);
    // With neither course nor hours, the save is refused with only "Choose a course.", and the
    // refused signal fires once.
    EXPECT_FALSE(editor.save());
    EXPECT_EQ(editor.errorText(), "Choose a course.");
    EXPECT_EQ(refusals.count(), 1);

    // Back from a picker without a choice, and then with one: no second alert, no stale text.
    PickerModel picker;
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Course, false));
    // Applying the picker without a choice clears the error text but raises no new refusal.
    picker.apply();
    EXPECT_EQ(refusals.count(), 1);
    EXPECT_EQ(editor.errorText(), "");
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Course, false));
    // Row 0 is Maths, the only stored course.
    ASSERT_TRUE(picker.choose(0));
    picker.apply();
    EXPECT_EQ(refusals.count(), 1);

    EXPECT_FALSE(editor.save());
    EXPECT_EQ(editor.errorText(), "Enter the time spent.");
    // Now the hours are what is missing, so a new save gives a second refusal.
    EXPECT_EQ(refusals.count(), 2);
    ASSERT_TRUE(editor.setText(EntryEditorModel::Hours, "1:30"));
    // Typing valid hours clears the message at once, and the successful save adds no refusal.
    EXPECT_EQ(editor.errorText(), "");
    ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    EXPECT_EQ(refusals.count(), 2);
}

TEST(ValidatorMessage, FieldKeysBecomeWhatToDo)
{
    // Each case maps a validator error object, from field key to raw reason, to the text shown.
    const struct {
        Json errors;
        const char* shown;
    } cases[] = {
        {{{"project_key", "Mandatory"}}, "Choose a course."},
        {{{"amount", "Mandatory"}, {"date", "Mandatory"}, {"project_key", "Mandatory"}},
         "Choose a course.\nEnter an amount above 0.\nChoose a date."},
        {{{"name", "Duplicate"}}, "This name is taken already."},
        {{{"start_date", "Start date must be earlier than the end date"}, {"end_date", "Start date must be earlier than the end date"}},
         "The start date must come before the end date."},
        {{{"reason_fmt", "Project is archived"}}, "The course is archived."},
        {{{"reason_fmt", "The entry could not be saved."}}, "The entry could not be saved."},
        {{{"task_key", "Unknown"}}, "Task: Unknown"},
    };
    // nlohmann::json objects keep keys sorted, so the three mandatory fields arrive as amount,
    // date and project_key, yet the message lists course, amount and date. Both date keys with the
    // same reason give one line. A known reason_fmt is reworded and an unknown one passes through.
    // An unrecognised reason shows the field label and the raw text, as in "Task: Unknown".
    for (const auto& c : cases)
        EXPECT_EQ(validatorMessage(c.errors).toStdString(), c.shown) << c.errors.dump();
}
