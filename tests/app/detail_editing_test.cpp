// The course and task screens while editing: tags chosen in the tag picker, the due date and
// percentage pickers, the question before Cancel, what Start Timer hands the timer, and the chart
// under each screen.
#include "../shell/app_fixture.h"
#include "../store/store_fixture.h"

#include "details/detail_model.h"
#include "charts/entity_chart_controller.h"
#include "editors/picker_model.h"
#include "format/model_formatters.h"
#include "services/derived_lookups.h"
#include "services/derived_values.h"
#include "shell/running_clock.h"
#include "sync/operation_queue.h"
#include "store/predicate.h"
#include "sync/operation_queue.h"
#include "timer/timer_model.h"

#include <QSignalSpy>

#include <algorithm>
#include <functional>

using namespace zorv;
using namespace zorv::test;

namespace {

using Json = nlohmann::json;

// The real operation queue standing in for the sync manager; nothing is sent.
class QueueSink : public OperationSink {
public:
    // Wraps a real OperationQueueManager over the fixture's store; it only records operations, so
    // a test can read what a save queued.
    explicit QueueSink(std::shared_ptr<PersistentStore> store) : queue(std::move(store)) {}
    void queueOperation(int type, const std::optional<Json>& p, const std::optional<Json>& u, const RecordPtr& r) override
    {
        queue.queueOperation(type, p, u, r);
    }
    size_t countQueuedOperationsForEntity(const RecordPtr& r) override { return queue.countQueuedOperationsForEntity(r); }
    // Public so that tests can read getOperations() directly.
    OperationQueueManager queue;
};

// Every test starts with a course Maths and the tags exam and A, all created through the
// mediators.
class DetailEditingTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        ensureApplication();
        maths = named("Project", "Maths");
        exam = named("Tag", "exam");
        upperA = named("Tag", "A");
    }
    void TearDown() override
    {
        // Clearing the derived caches and the locale override keeps one test's cached values and
        // German formats out of the next test.
        derived::clearAllCaches();
        ModelFormatters::setLocaleForTesting(std::nullopt);
        StoreFixture::TearDown();
    }
    RecordPtr create(const char* entity, const std::function<void(const RecordPtr&)>& fill)
    {
        return createThroughService(*MediatorFactory::instance().getMediatorForEntityNamed(entity), fill);
    }
    // Sets the name, then optionally links a course and adds one tag, each fetched into the new
    // record's context first.
    RecordPtr named(const char* entity, const std::string& name, const RecordPtr& course = nullptr,
                    const RecordPtr& tag = nullptr)
    {
        return create(entity, [&](const RecordPtr& r) {
            derived::setNameForUpdate(r, name);
            if (course)
                r->setLink("relatedProject", r->context()->existingObjectWithID(course->objectID()));
            if (tag)
                r->addLinked("relatedTags", r->context()->existingObjectWithID(tag->objectID()));
        });
    }
    static QString uri(const RecordPtr& r) { return QString::fromStdString(r->uri()); }
    // Sorted case-insensitively so that expectations do not depend on link order.
    static QStringList tagNames(const RecordPtr& r)
    {
        QStringList out;
        for (const auto& t : r->linked("relatedTags"))
            out << QString::fromStdString(t->string("name").value_or(""));
        out.sort(Qt::CaseInsensitive);
        return out;
    }
    QStringList storedTagNames()
    {
        QStringList out;
        // Only tags not marked deleted are counted, so a tag removed through the picker is not
        // listed.
        for (const auto& t : MediatorFactory::instance().tagMediator().performFetchWithPredicate(Predicate::parse("entityDeleted = 0")).all())
            out << QString::fromStdString(t->string("name").value_or(""));
        out.sort(Qt::CaseInsensitive);
        return out;
    }
    RecordPtr storedNamed(const char* entity, const QString& name)
    {
        // Returns null unless exactly one live record has the name, so a duplicate made by a
        // picker fails the test just as a missing record does.
        auto found = MediatorFactory::instance().getMediatorForEntityNamed(entity)->performFetchWithPredicate(
            Predicate::parse("entityDeleted = 0 AND name = %@", {name.toStdString()})).all();
        return found.size() == 1 ? found[0] : nullptr;
    }
    // Returns an empty map when no row has the label; the due date test uses this to see that a
    // row is hidden.
    static QVariantMap rowLabelled(const DetailModel& m, const QString& label)
    {
        for (const auto& r : m.rows())
            if (r.toMap().value("label") == label)
                return r.toMap();
        return {};
    }
    // The picker's row showing that name.
    static int rowNamed(const PickerModel& p, const QString& name)
    {
        const auto rows = p.rows();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].toMap().value("name") == name)
                return i;
        return -1;
    }

    RecordPtr maths, exam, upperA;
};

} // namespace

// What the tag picker leaves on the record once the screen is saved: chosen stored tags, typed
// names (an existing one selected, not duplicated), unchecked tags gone, and typed-then-unchecked
// tags never stored. On a wide window every toggle shows on the screen at once.
TEST_F(DetailEditingTest, TagsChosenInThePickerAreStoredWithTheRecord)
{
    // Physics starts tagged exam. The cases share the store and run in order, so tags made in one
    // case (Lab, b) appear in later stored lists, and case 5 finds Physics without exam after case
    // 2 unchecked it.
    auto tagged = named("Project", "Physics", nullptr, exam);
    struct Case {
        const char* name;
        std::function<void(DetailModel&)> start;
        bool wide;
        std::function<void(PickerModel&)> choose;
        const char* savedName;
        const char* entity;
        QStringList tags;
        QStringList storedTags;
    } cases[] = {
        {"a course: an existing tag and a typed new one", [&](DetailModel& m) { m.setUri(uri(maths)); m.beginEdit(); }, false,
         [](PickerModel& p) { p.createNew("exam, Lab"); }, "Maths", "Project", {"exam", "Lab"}, {"A", "exam", "Lab"}},
        {"a course: its only tag unchecked", [&](DetailModel& m) { m.setUri(uri(tagged)); m.beginEdit(); }, false,
         [](PickerModel& p) { p.choose(rowNamed(p, "exam")); }, "Physics", "Project", {}, {"A", "exam", "Lab"}},
        {"a new task of a course: a and b typed while A exists", [&](DetailModel& m) {
             // A typed "a" matches the stored A, so the task gets A and only b becomes a new tag.
             m.startAdd("task", uri(maths));
             m.setText(1, "Limits");
         }, false, [](PickerModel& p) { p.createNew("a, b"); }, "Limits", "Task", {"A", "b"}, {"A", "b", "exam", "Lab"}},
        {"a typed name unchecked again is not kept", [&](DetailModel& m) { m.setUri(uri(maths)); m.beginEdit(); }, false,
         [](PickerModel& p) {
             // Typing a name and then unchecking it leaves the record's tags unchanged and stores
             // no tag called draft.
             p.createNew("draft");
             p.choose(rowNamed(p, "draft"));
         }, "Maths", "Project", {"exam", "Lab"}, {"A", "b", "exam", "Lab"}},
        {"a wide window: each toggle at once", [&](DetailModel& m) { m.setUri(uri(tagged)); m.beginEdit(); }, true,
         [](PickerModel& p) { p.choose(rowNamed(p, "A")); }, "Physics", "Project", {"A"}, {"A", "b", "exam", "Lab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetailModel model;
        // Keeps the model on the saved record after a new task is created, so its rows can still
        // be read after save.
        model.setProperty("keepOpenAfterCreation", true);
        c.start(model);
        ASSERT_NE(model.mode(), "view");
        EXPECT_EQ(rowLabelled(model, "Tags").value("editor"), "tags");
        PickerModel picker;
        ASSERT_TRUE(model.openTagPicker(&picker, c.wide));
        c.choose(picker);
        // On a wide window a toggle reaches the screen's Tags row at once; otherwise the choices
        // land only after apply and reload.
        if (c.wide) {
            EXPECT_EQ(rowLabelled(model, "Tags").value("tags").toStringList(), c.tags);
        } else {
            picker.apply();
            model.reload();
        }
        ASSERT_TRUE(model.save()) << model.errorText().toStdString();
        EXPECT_EQ(model.mode(), "view");
        RecordPtr saved = storedNamed(c.entity, c.savedName);
        ASSERT_TRUE(saved);
        EXPECT_EQ(tagNames(saved), c.tags);
        EXPECT_EQ(rowLabelled(model, "Tags").value("tags").toStringList(), c.tags);
        // Checked after every case, so the growing list of stored tags shows which typed names
        // were kept.
        EXPECT_EQ(storedTagNames(), c.storedTags);
    }
}

// A new task's course from the course picker: a stored course, a typed name that matches one
// (not duplicated), or a typed new course created with the task. A task added from its course's
// list keeps that course and offers no picker.
TEST_F(DetailEditingTest, ANewTasksCourseFromTheCoursePicker)
{
    // Physics exists so that a typed " physics " can be matched to it instead of being stored
    // again.
    named("Project", "Physics");
    struct Case {
        const char* name;
        std::function<void(PickerModel&)> choose;
        QString course;
        int coursesNamed;
    } cases[] = {
        {"a stored course", [](PickerModel& p) { EXPECT_TRUE(p.choose(rowNamed(p, "Maths"))); }, "Maths", 1},
        {"a typed name of a stored course", [](PickerModel& p) { p.createNew(" physics "); }, "Physics", 1},
        {"a typed new course", [](PickerModel& p) { p.createNew("Geometry"); }, "Geometry", 1},
    };
    // Each case's task gets a distinct name, since storedNamed needs exactly one match and earlier
    // tasks stay in the store.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetailModel model;
        ASSERT_TRUE(model.startAdd("task"));
        const QString taskName = QStringLiteral("Task %1").arg(++n);
        model.setText(1, taskName);
        EXPECT_EQ(rowLabelled(model, "Course").value("editor"), "course");
        PickerModel picker;
        ASSERT_TRUE(model.openCoursePicker(&picker, false));
        c.choose(picker);
        picker.apply();
        model.reload();
        EXPECT_EQ(rowLabelled(model, "Course").value("value"), c.course);
        // Choosing a course counts as a change to the new task.
        EXPECT_TRUE(model.hasChanges());
        ASSERT_TRUE(model.save()) << model.errorText().toStdString();
        RecordPtr task = storedNamed("Task", taskName);
        ASSERT_TRUE(task);
        ASSERT_TRUE(task->link("relatedProject"));
        EXPECT_EQ(QString::fromStdString(task->link("relatedProject")->string("name").value_or("")), c.course);
        // Exactly one course of that name exists after saving: " physics " reused Physics, and
        // Geometry was made once along with the task.
        EXPECT_EQ(MediatorFactory::instance().projectMediator().performFetchWithPredicate(
                      Predicate::parse("entityDeleted = 0 AND name = %@", {c.course.toStdString()})).all().size(),
                  size_t(c.coursesNamed));
    }
    DetailModel fixed;
    // A task begun from its course's list has its course fixed: the picker is refused and the
    // Course row has no editor.
    ASSERT_TRUE(fixed.startAdd("task", uri(maths)));
    PickerModel picker;
    EXPECT_FALSE(fixed.openCoursePicker(&picker, false));
    EXPECT_EQ(rowLabelled(fixed, "Course").value("editor"), "none");
}

// Signed in, a tag typed in the picker travels inside the course's Update that names it.
TEST_F(DetailEditingTest, ATypedTagTravelsInsideTheRecordThatNamesIt)
{
    // Sync mode and the sink make saves queue operations; both are global, so they are reset at
    // the end for later tests.
    QueueSink sink(store);
    syncMode = true;
    MediatorFactory::instance().setOperationSink(&sink);
    DetailModel model;
    model.setUri(uri(maths));
    ASSERT_TRUE(model.beginEdit());
    PickerModel picker;
    ASSERT_TRUE(model.openTagPicker(&picker, false));
    picker.createNew("oral");
    picker.apply();
    ASSERT_TRUE(model.save()) << model.errorText().toStdString();
    std::vector<std::string> queued;
    for (const auto& op : sink.queue.getOperations())
        queued.push_back(std::to_string(std::get<std::int64_t>(op->value("operationType"))) + " " +
                         op->string("entityClass").value_or(""));
    // Only one operation is queued, for the Project; the new tag oral gets no operation of its own
    // and is found in that operation's parameters instead.
    EXPECT_EQ(queued, (std::vector<std::string>{"2 Project"}));
    auto ops = sink.queue.getOperations();
    ASSERT_EQ(ops.size(), 1u);
    const std::string parameters = OperationQueueManager::parameterDictionary(ops[0]).value_or(nlohmann::json::object()).dump();
    EXPECT_NE(parameters.find("oral"), std::string::npos) << parameters;
    syncMode = false;
    MediatorFactory::instance().setOperationSink(nullptr);
}

// Cancel asks before throwing work away: only when something typed or chosen differs from what
// the screen started with.
TEST_F(DetailEditingTest, CancelAsksOnlyWhenSomethingWouldBeLost)
{
    // Proofs starts at 40 percent so that setting 40 again can be told apart from a real change.
    auto proofs = create("Task", [&](const RecordPtr& r) {
        derived::setNameForUpdate(r, "Proofs");
        r->setLink("relatedProject", r->context()->existingObjectWithID(maths->objectID()));
        r->setValue("percentageComplete", 40.0);
    });
    auto editCourse = [&](DetailModel& m) { m.setUri(uri(maths)); m.beginEdit(); };
    auto editTask = [&](DetailModel& m) { m.setUri(uri(proofs)); m.beginEdit(); };
    struct Case {
        const char* name;
        std::function<void(DetailModel&)> start;
        std::function<void(DetailModel&)> change;
        bool asks;
    } cases[] = {
        {"view mode", [&](DetailModel& m) { m.setUri(uri(maths)); }, [](DetailModel&) {}, false},
        {"a new course untouched", [](DetailModel& m) { m.startAdd("course"); }, [](DetailModel&) {}, false},
        {"a new course named", [](DetailModel& m) { m.startAdd("course"); }, [](DetailModel& m) { m.setText(0, "Art"); }, true},
        {"a new task of its course untouched", [&](DetailModel& m) { m.startAdd("task", uri(maths)); }, [](DetailModel&) {}, false},
        {"a course untouched", editCourse, [](DetailModel&) {}, false},
        {"a course's name typed again unchanged", editCourse, [](DetailModel& m) { m.setText(0, "Maths"); }, false},
        {"a course renamed", editCourse, [](DetailModel& m) { m.setText(0, "Algebra"); }, true},
        {"a course's code typed", editCourse, [](DetailModel& m) { m.setText(1, "MA1"); }, true},
        {"a tag chosen", editCourse, [&](DetailModel& m) {
             PickerModel p;
             m.openTagPicker(&p, false);
             p.choose(rowNamed(p, "exam"));
             p.apply();
         }, true},
        {"a tag typed", editCourse, [&](DetailModel& m) {
             PickerModel p;
             m.openTagPicker(&p, false);
             p.createNew("new one");
             p.apply();
         }, true},
        {"the tag picker opened and closed", editCourse, [&](DetailModel& m) {
             PickerModel p;
             m.openTagPicker(&p, false);
             p.apply();
         }, false},
        {"a task's percentage set to what it was", editTask, [](DetailModel& m) { m.setPercentage(40); }, false},
        {"a task's percentage changed", editTask, [](DetailModel& m) { m.setPercentage(60); }, true},
        {"a task's due date picked", editTask, [](DetailModel& m) { m.setDueDay("2024-05-17"); }, true},
        {"a task's empty due date cleared", editTask, [](DetailModel& m) { m.setDueDay(""); }, false},
    };
    // hasChanges compares against the values the screen started with, not against whether a setter
    // ran: typing Maths again, setting 40 or clearing an empty due date is no change.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetailModel model;
        c.start(model);
        c.change(model);
        EXPECT_EQ(model.hasChanges(), c.asks);
        // Every case ends in cancel, which returns to view mode whatever was changed.
        model.cancel();
        EXPECT_EQ(model.mode(), "view");
    }
    // Nothing cancelled reached the store.
    EXPECT_EQ(storedTagNames(), QStringList({"A", "exam"}));
    EXPECT_FALSE(storedNamed("Project", "Art"));
    EXPECT_FALSE(storedNamed("Project", "Algebra"));
}

// The due date and the percentage come from their pickers; the view shows them in their display
// forms, and a cleared due date hides its row again.
TEST_F(DetailEditingTest, DueDateAndPercentageFromTheirPickers)
{
    DetailModel model;
    ASSERT_TRUE(model.startAdd("task", uri(maths)));
    model.setText(1, "Limits");
    // A new task's due date starts empty and is edited through a date editor.
    EXPECT_EQ(rowLabelled(model, "Due date").value("editor"), "date");
    EXPECT_EQ(rowLabelled(model, "Due date").value("editText"), "");
    model.setDueDay("2024-05-17");
    EXPECT_EQ(rowLabelled(model, "Due date").value("editText"), "2024-05-17");
    EXPECT_EQ(rowLabelled(model, "% complete").value("editor"), "percentage");
    // The percentage is clamped: 130 shows as 100.
    model.setPercentage(130);
    EXPECT_EQ(rowLabelled(model, "% complete").value("editText"), "100");
    model.setPercentage(35);
    model.setProperty("keepOpenAfterCreation", true);
    ASSERT_TRUE(model.save()) << model.errorText().toStdString();

    RecordPtr limits = storedNamed("Task", "Limits");
    ASSERT_TRUE(limits);
    ASSERT_TRUE(limits->date("dueDateUTC"));
    // Stored as the UTC midnight instant of the picked day, the same value parseUtcDayString
    // gives.
    EXPECT_EQ(limits->date("dueDateUTC")->seconds, *parseUtcDayString("2024-05-17"));
    EXPECT_DOUBLE_EQ(limits->doubleValue("percentageComplete"), 35);
    // The view rows are compared with the derived display functions applied to the stored task.
    EXPECT_EQ(rowLabelled(model, "Due date").value("value").toString().toStdString(), derived::dueDateForDisplay(limits));
    EXPECT_EQ(rowLabelled(model, "% complete").value("value").toString().toStdString(),
              derived::percentageCompleteForDisplay(limits));

    ASSERT_TRUE(model.beginEdit());
    // Clearing the date removes the stored value, and in view mode the Due date row disappears.
    model.setDueDay("");
    ASSERT_TRUE(model.save());
    EXPECT_FALSE(storedNamed("Task", "Limits")->date("dueDateUTC"));
    EXPECT_TRUE(rowLabelled(model, "Due date").isEmpty());
}

// Start Timer hands the timer the screen's course, and on a task's screen its course and the task;
// the clock then starts on exactly those. An archived course and a complete task offer no timer.
TEST_F(DetailEditingTest, StartTimerPresetsTheTimerWithTheScreensRecords)
{
    auto proofs = named("Task", "Proofs", maths);
    // A task at 100 percent is complete and a Project with complete set is archived; neither
    // screen offers the timer.
    auto done = create("Task", [&](const RecordPtr& r) {
        derived::setNameForUpdate(r, "Done");
        r->setLink("relatedProject", r->context()->existingObjectWithID(maths->objectID()));
        r->setValue("percentageComplete", 100.0);
    });
    auto old = create("Project", [&](const RecordPtr& r) {
        derived::setNameForUpdate(r, "Old");
        r->setValue("complete", true);
    });
    struct Case {
        const char* name;
        RecordPtr screen;
        bool offered;
        RecordPtr course, task;
    } cases[] = {
        {"a course", maths, true, maths, nullptr},
        {"a task", proofs, true, maths, proofs},
        {"a complete task", done, false, nullptr, nullptr},
        {"an archived course", old, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetailModel model;
        model.setUri(uri(c.screen));
        EXPECT_EQ(model.canReport(), c.offered);
        if (!c.offered)
            continue;
        RunningClock clock;
        TimerModel timer(&clock, nullptr);
        // The screen's course and task uris preset the timer; on a course screen the timer's task
        // name stays empty.
        timer.preset(model.courseUri(), model.taskUri());
        EXPECT_EQ(timer.courseName().toStdString(), c.course->string("name").value_or(""));
        EXPECT_EQ(timer.taskName().toStdString(), c.task ? c.task->string("name").value_or("") : "");
        // The first startStop starts a running time entry, read back from the main context; the
        // second stops it, so the next case starts with no clock running.
        ASSERT_TRUE(timer.startStop()) << timer.errorText().toStdString();
        RecordPtr entry = clock.getRunningTimeEntryInContext(*main);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->link("relatedProject")->objectID(), c.course->objectID());
        RecordPtr task = entry->link("relatedTask");
        // The entry's task is compared by name, with no task on either side for a course screen.
        EXPECT_EQ(task ? task->string("name").value_or("") : "", c.task ? c.task->string("name").value_or("") : "");
        ASSERT_TRUE(timer.startStop());
    }
}

// The chart under each screen: a course's and a task's figures by task, a tag's by course, each
// limited to its record; the page's periods end at the base date and move back by the arrows.
TEST_F(DetailEditingTest, TheChartOfEachScreen)
{
    auto physics = named("Project", "Physics");
    auto proofs = named("Task", "Proofs", maths, exam);
    auto series = named("Task", "Series", maths);
    auto waves = named("Task", "Waves", physics);
    // Each entry is dated at UTC midnight in March 2024, linked to the task's course and to the
    // task, and optionally tagged.
    auto hours = [&](const RecordPtr& task, double h, int dayOfMonth, const RecordPtr& tag) {
        create("TimeEntry", [&](const RecordPtr& r) {
            auto in = [&](const RecordPtr& x) { return r->context()->existingObjectWithID(x->objectID()); };
            r->setValue("dateUTC", Date{utcDayInstant({2024, 3, dayOfMonth})});
            r->setLink("relatedProject", in(task->link("relatedProject")));
            r->setLink("relatedTask", in(task));
            if (tag)
                r->addLinked("relatedTags", in(tag));
            r->setValue("hours", h);
        });
    };
    // Proofs has 2 h on the 4th tagged exam, Series 1.5 h on the 5th, Waves 3 h on the 5th tagged
    // exam; so Maths peaks at 2 (Proofs), and exam splits into Maths 2 and Physics 3, peaking at
    // 3.
    hours(proofs, 2, 4, exam);
    hours(series, 1.5, 5, nullptr);
    hours(waves, 3, 5, exam);

    struct Case {
        const char* name;
        RecordPtr record;
        std::vector<std::string> groups;
        float max;
    } cases[] = {
        {"a course, by task", maths, {"Proofs", "Series"}, 2},
        {"a task", proofs, {"Proofs"}, 2},
        {"a tag, by course", exam, {"Maths", "Physics"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EntityChartController chart;
        // With 6 March as base, the daily page's seven columns run from 29 February to 6 March and
        // hold every entry.
        chart.setBaseDate(utcDayInstant({2024, 3, 6}));
        chart.setType(0);
        chart.setTags(false);
        chart.setUri(uri(c.record));
        EXPECT_EQ(chart.columns(), 7);
        ASSERT_EQ(chart.series().dates.size(), 7u);
        EXPECT_EQ(chart.series().dates.back(), utcDayInstant({2024, 3, 6}));
        EXPECT_EQ(chart.series().groupNames, c.groups);
        EXPECT_FLOAT_EQ(chart.series().maxValue, c.max);
        EXPECT_FALSE(chart.empty());
        // The tag switch is offered on course and task screens, not on a tag's screen.
        EXPECT_EQ(chart.tagSwitchOffered(), c.record != exam);

        // A week of days back the daily page has nothing; forward again it has; never past the base date.
        chart.moveBy(7);
        // An offset of 7 moves the window back to 22-28 February, before any entry.
        EXPECT_EQ(chart.dateOffset(), 7);
        EXPECT_TRUE(chart.empty());
        chart.moveBy(-7);
        // Moving forward past the base date stops at offset 0 instead of going negative.
        chart.moveBy(-1);
        EXPECT_EQ(chart.dateOffset(), 0);
        EXPECT_FALSE(chart.empty());

        // The tablet layout shows 21 columns on its first page and 12 on page 2, with one date per
        // column.
        chart.setTablet(true);
        EXPECT_EQ(chart.columns(), 21);
        chart.setPage(2);
        EXPECT_EQ(chart.columns(), 12);
        EXPECT_EQ(chart.series().dates.size(), 12u);
    }
    // Split by tag, the groups are the tasks' tags (and those without).
    EntityChartController chart;
    chart.setBaseDate(utcDayInstant({2024, 3, 6}));
    chart.setType(0);
    chart.setTags(true);
    chart.setUri(uri(maths));
    // Maths' entries give two groups: exam from Proofs, and one for Series, which has no tag.
    ASSERT_EQ(chart.series().groupNames.size(), 2u);
    EXPECT_EQ(std::count(chart.series().groupNames.begin(), chart.series().groupNames.end(), "exam"), 1);
    chart.setTags(false);
}

// Planned effort is read as the screens show hours, in English and German; what cannot be read
// stays in its field with what to type, the copy keeps its effort and Save is refused until it
// is corrected. An unreadable due date is refused the same way instead of clearing the date.
TEST_F(DetailEditingTest, TypedEffortAndDueDateAreReadWholeOrRefusedAtTheirField)
{
    RecordPtr proofs = named("Task", "Proofs", maths);
    DetailModel model;
    model.setUri(uri(proofs));
    QSignalSpy refusals(&model, &DetailModel::refused);
    ASSERT_TRUE(model.beginEdit());
    // Each bad text is refused by setText but kept in the field together with an error.
    for (const char* bad : {"abc!!", "1e5", "2:75", "-1", "1,2,3"}) {
        EXPECT_FALSE(model.setText(4, bad)) << bad;
        EXPECT_EQ(rowLabelled(model, "Planned effort").value("editText").toString(), bad);
        EXPECT_FALSE(rowLabelled(model, "Planned effort").value("error").toString().isEmpty()) << bad;
    }
    // A pending field error refuses Save once and emits refused once; the model stays in edit mode
    // and the stored effort stays 0.
    EXPECT_FALSE(model.save());
    EXPECT_EQ(refusals.count(), 1);
    EXPECT_TRUE(model.errorText().startsWith("Planned effort: ")) << model.errorText().toStdString();
    EXPECT_EQ(model.mode(), "edit");
    EXPECT_DOUBLE_EQ(storedNamed("Task", "Proofs")->doubleValue("effort"), 0);

    // "1:30" reads as hours and minutes, is stored as 1.5 hours and clears the field's error.
    ASSERT_TRUE(model.setText(4, "1:30"));
    EXPECT_EQ(rowLabelled(model, "Planned effort").value("error").toString(), "");
    model.setDueDay("2024-05-17");
    // An unreadable due date is refused at its field instead of clearing the date set just before;
    // picking the day again clears the error.
    EXPECT_FALSE(model.setText(3, "someday"));
    EXPECT_EQ(rowLabelled(model, "Due date").value("editText").toString(), "someday");
    model.setDueDay("2024-05-17");
    EXPECT_EQ(rowLabelled(model, "Due date").value("error").toString(), "");
    ASSERT_TRUE(model.save()) << model.errorText().toStdString();
    EXPECT_DOUBLE_EQ(storedNamed("Task", "Proofs")->doubleValue("effort"), 1.5);
    EXPECT_TRUE(storedNamed("Task", "Proofs")->date("dueDateUTC"));

    // Under de_DE the stored 1.5 shows as "1:30" again, and a comma is read as the decimal mark,
    // so "2,5" stores 2.5.
    ModelFormatters::setLocaleForTesting(std::string("de_DE"));
    ASSERT_TRUE(model.beginEdit());
    EXPECT_EQ(rowLabelled(model, "Planned effort").value("editText"), "1:30");
    ASSERT_TRUE(model.setText(4, "2,5"));
    ASSERT_TRUE(model.save()) << model.errorText().toStdString();
    EXPECT_DOUBLE_EQ(storedNamed("Task", "Proofs")->doubleValue("effort"), 2.5);
}

// A task needs its course: the new task's course row asks for one instead of showing "None",
// the choices hold no empty course, and Save without one says what to do.
TEST_F(DetailEditingTest, NewTaskAsksForItsCourse)
{
    DetailModel model;
    ASSERT_TRUE(model.startAdd("task"));
    const QVariantMap course = rowLabelled(model, "Course");
    EXPECT_EQ(course.value("editor"), "course");
    EXPECT_EQ(course.value("value"), "");
    EXPECT_EQ(course.value("placeholder"), "Choose a course");
    // No choice has an empty uri, so the list cannot leave a task without a course.
    for (const auto& c : model.courseChoices())
        EXPECT_FALSE(c.toMap().value("uri").toString().isEmpty());
    model.setText(1, "Limits");
    QSignalSpy refusals(&model, &DetailModel::refused);
    // Without a course, Save is refused with this message and one refused signal; after
    // chooseCourse the save passes and the count stays at 1.
    EXPECT_FALSE(model.save());
    EXPECT_EQ(model.errorText(), "Choose a course.");
    EXPECT_EQ(refusals.count(), 1);
    model.chooseCourse(uri(maths));
    ASSERT_TRUE(model.save()) << model.errorText().toStdString();
    EXPECT_EQ(refusals.count(), 1);
}
