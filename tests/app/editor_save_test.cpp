#include "../store/store_fixture.h"

#include "editors/entry_editor_model.h"
#include "editors/picker_model.h"
#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "sync/operation_queue.h"
#include "util/notifications.h"

#include <QSignalSpy>

#include <functional>

using namespace zorv;
using namespace zorv::test;

namespace {

using Json = nlohmann::json;

// The real operation queue standing in for the sync manager; nothing is sent.
class QueueSink : public OperationSink {
public:
    explicit QueueSink(std::shared_ptr<PersistentStore> store) : queue(std::move(store)) {}
    void queueOperation(int type, const std::optional<Json>& p, const std::optional<Json>& u, const RecordPtr& r) override
    {
        queue.queueOperation(type, p, u, r);
    }
    size_t countQueuedOperationsForEntity(const RecordPtr& r) override { return queue.countQueuedOperationsForEntity(r); }
    OperationQueueManager queue;
};

class EditorSaveTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        sink = std::make_unique<QueueSink>(store);
    }
    void TearDown() override
    {
        MediatorFactory::instance().setOperationSink(nullptr);
        StoreFixture::TearDown();
    }
    // Signed in from here on: changes are queued.
    void signIn()
    {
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
            r->setLink("relatedProject", r->context()->existingObjectWithID(owner->objectID()));
        });
    }
    RecordPtr timeEntry(const RecordPtr& onCourse, const RecordPtr& onTask = nullptr)
    {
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
        ASSERT_TRUE(picker.open(&editor, code, false));
        picker.createNew(newName);
        picker.apply();
    }
    // "Create Project", ... for every queued operation, in order.
    std::vector<std::string> queued()
    {
        static const char* types[] = {"Delete", "Create", "Update"};
        std::vector<std::string> out;
        for (const auto& op : sink->queue.getOperations()) {
            auto type = std::get<std::int64_t>(op->value("operationType"));
            out.push_back(std::string(type < 3 ? types[type] : "Other") + " " + op->string("entityClass").value_or(""));
        }
        return out;
    }
    QVariantMap rowFor(int code)
    {
        for (const auto& r : editor.rows())
            if (r.toMap().value("code").toInt() == code)
                return r.toMap();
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
    struct Case {
        const char* name;
        bool adding;
        const char* entryOperation;
    } cases[] = {{"adding", true, "Create TimeEntry"}, {"editing", false, "Update TimeEntry"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordPtr maths = course(std::string("Maths ") + c.name);
        if (c.adding) {
            ASSERT_TRUE(editor.startAdd("TimeEntry", {}, QString::fromStdString(maths->uri())));
            editor.setText(EntryEditorModel::Hours, "2");
        } else {
            RecordPtr entry = timeEntry(maths);
            ASSERT_TRUE(editor.openRecord(QString::fromStdString(entry->uri())));
            ASSERT_TRUE(editor.beginEdit());
        }
        signIn();
        sink->queue.resetQueue();
        pick(EntryEditorModel::Course, QString("Chemistry ") + c.name);
        pick(EntryEditorModel::Task, QString("Titration ") + c.name);
        pick(EntryEditorModel::Tags, QString("lab-") + c.name);
        ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();

        EXPECT_EQ(queued(), (std::vector<std::string>{"Create Project", "Create Task", "Create Tag", c.entryOperation}));
        auto ops = sink->queue.getOperations();
        ASSERT_EQ(ops.size(), 4u);
        auto course = main->existingObjectWithURI(ops[0]->string("relatedEntityId").value_or(""));
        ASSERT_NE(course, nullptr);
        EXPECT_EQ(course->string("name"), std::string("Chemistry ") + c.name);
        // The entry names the new course by its temporary key, which the course's Create resolves.
        auto entryParameters = OperationQueueManager::parameterDictionary(ops[3]).value_or(Json::object());
        EXPECT_EQ(entryParameters.value("x_coredata_id-project_key", ""), course->uri()) << entryParameters.dump();
        auto taskParameters = OperationQueueManager::parameterDictionary(ops[1]).value_or(Json::object());
        EXPECT_EQ(taskParameters.value("x_coredata_id-project_key", ""), course->uri()) << taskParameters.dump();

        syncMode = false;
        MediatorFactory::instance().setOperationSink(nullptr);
        editor.cancel();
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
    ObserverHandle saved(center, center.addObserver(notifications::DataHasBeenUpdated, nullptr, [&](const Notification&) { ++updates; }));
    EXPECT_TRUE(editor.save());
    EXPECT_EQ(editor.mode(), "view");
    EXPECT_EQ(updates, 0);
    EXPECT_TRUE(queued().empty());

    // A real change still goes through.
    ASSERT_TRUE(editor.beginEdit());
    editor.setText(EntryEditorModel::Hours, "3");
    EXPECT_TRUE(editor.save());
    EXPECT_EQ(editor.mode(), "view");
    EXPECT_EQ(queued(), (std::vector<std::string>{"Update TimeEntry"}));
}

TEST_F(EditorSaveTest, CourseAndTaskRowsLeadToTheirDetailScreensInViewModeOnly)
{
    RecordPtr maths = course("Maths");
    RecordPtr proofs = task("Proofs", maths);
    RecordPtr entry = timeEntry(maths, proofs);
    ASSERT_TRUE(editor.openRecord(QString::fromStdString(entry->uri())));
    EXPECT_EQ(rowFor(EntryEditorModel::Course).value("detailKind").toString(), "courses");
    EXPECT_EQ(rowFor(EntryEditorModel::Course).value("detailUri").toString(), QString::fromStdString(maths->uri()));
    EXPECT_EQ(rowFor(EntryEditorModel::Task).value("detailKind").toString(), "tasks");
    EXPECT_EQ(rowFor(EntryEditorModel::Task).value("detailUri").toString(), QString::fromStdString(proofs->uri()));
    EXPECT_FALSE(rowFor(EntryEditorModel::Hours).contains("detailKind"));

    // While editing the rows open their pickers instead.
    ASSERT_TRUE(editor.beginEdit());
    EXPECT_FALSE(rowFor(EntryEditorModel::Course).contains("detailKind"));
    EXPECT_FALSE(rowFor(EntryEditorModel::Task).contains("detailKind"));
}

TEST_F(EditorSaveTest, RowsReloadWhenTheSettingsChange)
{
    RecordPtr entry = timeEntry(course("Maths"));
    ASSERT_TRUE(editor.openRecord(QString::fromStdString(entry->uri())));
    QSignalSpy spy(&editor, &EntryEditorModel::changed);
    NotificationCenter::defaultCenter().post(notifications::SettingsWereChanged, this);
    EXPECT_EQ(spy.count(), 1);
}
