// The timer screen's rules over the running clock.
#include "../shell/app_fixture.h"
#include "../store/store_fixture.h"
#include "queue_sink.h"

#include "editors/picker_model.h"
#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "shell/demo_mode.h"
#include "shell/running_clock.h"
#include "shell/settings_keys.h"
#include "shell/shell_notices.h"
#include "store/predicate.h"
#include "timer/timer_model.h"

#include <QSignalSpy>
#include <QUrlQuery>

using namespace zorv;
using namespace zorv::test;
namespace keys = zorv::settings_keys;

namespace {

// 2024-03-04 15:07:30 UTC.
const Instant T0 = instantFromUnix(1709564850);

class TimerModelTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        ensureApplication();
        physics = make(*main, "Project", {{"name", Value(std::string("Physics"))}});
        archived = make(*main, "Project", {{"name", Value(std::string("Old Course"))}, {"complete", Value(true)}});
        chemistry = make(*main, "Project", {{"name", Value(std::string("Chemistry"))}});
        labs = task("Labs", physics);
        task("Done", physics)->setValue("percentageComplete", Value(100.0));
        task("Reading", chemistry);
        ASSERT_FALSE(main->save());
        clock = std::make_unique<RunningClock>();
        clock->setClock([this] { return now; });
        model = std::make_unique<TimerModel>(clock.get(), nullptr);
    }
    void TearDown() override
    {
        model.reset();
        clock.reset();
        StoreFixture::TearDown();
    }
    RecordPtr task(const std::string& name, const RecordPtr& course)
    {
        RecordPtr t = make(*main, "Task", {{"name", Value(name)}});
        t->setLink("relatedProject", course);
        return t;
    }
    static QString uri(const RecordPtr& r) { return QString::fromStdString(r->uri()); }
    RecordPtr stored(const QString& u) { return main->existingObjectWithURI(u.toStdString()); }
    static QStringList names(const QVariantList& choices)
    {
        QStringList out;
        for (const auto& c : choices)
            out << c.toMap().value("name").toString();
        return out;
    }

    RecordPtr physics, archived, chemistry, labs;
    std::unique_ptr<RunningClock> clock;
    std::unique_ptr<TimerModel> model;
    Instant now = T0;
};

TEST_F(TimerModelTest, ButtonsFollowTheStateOfTheClock)
{
    struct Expect {
        const char* state;
        QString startStop;
        bool startStopEnabled, resetEnabled, editable, running;
    };
    const auto check = [&](const Expect& e) {
        EXPECT_EQ(model->startStopTitle(), e.startStop) << e.state;
        EXPECT_EQ(model->startStopEnabled(), e.startStopEnabled) << e.state;
        EXPECT_EQ(model->resetEnabled(), e.resetEnabled) << e.state;
        EXPECT_EQ(model->editable(), e.editable) << e.state;
        EXPECT_EQ(model->running(), e.running) << e.state;
    };
    struct Step {
        const char* state;
        std::function<bool()> act; // the action that leads there, and whether it is accepted
        Expect expect;
    };
    const Step steps[] = {
        {"new without course", [] { return true; }, {"", "Select Course", false, false, true, false}},
        {"start refused without course", [&] { return !model->startStop(); }, {"", "Select Course", false, false, true, false}},
        {"course chosen", [&] { model->chooseCourse(uri(physics)); return true; }, {"", "Start", true, true, true, false}},
        {"running", [&] { return model->startStop(); }, {"", "Stop", true, false, false, true}},
        {"reset refused while running", [&] { return !model->reset(); }, {"", "Stop", true, false, false, true}},
        {"rows fixed while running", [&] { model->chooseCourse(uri(chemistry)); return model->courseName() == "Physics"; },
         {"", "Stop", true, false, false, true}},
        {"stopped", [&] { now += 600; return model->startStop(); }, {"", "Start", true, true, false, false}},
        {"reset", [&] { return model->reset(); }, {"", "Select Course", false, false, true, false}},
    };
    for (const auto& s : steps) {
        EXPECT_TRUE(s.act()) << s.state;
        Expect e = s.expect;
        e.state = s.state;
        check(e);
    }
    // Nothing was created by the refused start; one entry by the accepted one.
    EXPECT_EQ(main->count(FetchRequest("TimeEntry")), 1u);
}

TEST_F(TimerModelTest, StopRecordsTheElapsedMinutesAndStartAgainTimesANewEntryLikeIt)
{
    model->chooseCourse(uri(physics));
    model->chooseTask(uri(labs));
    model->setDescription("Lab report");
    ASSERT_TRUE(model->startStop()) << model->errorText().toStdString();
    const QString first = clock->entryUri();
    EXPECT_FALSE(model->startText().isEmpty());
    now += 3600 + 20 * 60 + 50;
    ASSERT_TRUE(model->startStop());
    EXPECT_NEAR(stored(first)->real("hours").value_or(0), 80.0 / 60, 1e-6); // stored as a float
    // The stopped entry stays on the screen with its time and start.
    EXPECT_EQ(model->elapsedText(), "1:20");
    EXPECT_FALSE(model->startText().isEmpty());
    EXPECT_EQ(model->courseName(), "Physics");

    now += 60;
    ASSERT_TRUE(model->startStop());
    const QString second = clock->entryUri();
    ASSERT_NE(second, first);
    RecordPtr again = stored(second);
    EXPECT_EQ(again->link("relatedProject")->objectID(), physics->objectID());
    EXPECT_EQ(again->link("relatedTask")->objectID(), labs->objectID());
    EXPECT_EQ(derived::descForUpdate(again), "Lab report");
    EXPECT_NEAR(stored(first)->real("hours").value_or(0), 80.0 / 60, 1e-6); // stored as a float

    // Reset after stopping drops course, task, description and the times shown.
    ASSERT_TRUE(model->startStop());
    ASSERT_TRUE(model->reset());
    EXPECT_EQ(model->courseName(), "");
    EXPECT_EQ(model->taskName(), "");
    EXPECT_EQ(model->description(), "");
    EXPECT_EQ(model->startText(), "");
    EXPECT_EQ(model->elapsedText(), "0:00");
    EXPECT_TRUE(clock->entryUri().isEmpty());
}

TEST_F(TimerModelTest, ARunningEntryFromElsewhereIsShownAndItsDeleteStartsANewOne)
{
    RecordPtr entry = make(*main, "TimeEntry", {{"hours", Value(0.5)}});
    entry->setLink("relatedProject", chemistry);
    derived::setDescForUpdate(entry, std::string("Working on the final project report"));
    ASSERT_FALSE(main->save());
    clock->updateRunningTimeEntry(entry->uri(), ModelFormatters::utcTimestampString(T0));

    EXPECT_TRUE(model->running());
    EXPECT_EQ(model->courseName(), "Chemistry");
    EXPECT_EQ(model->description(), "Working on the final project report");
    EXPECT_FALSE(model->editable());
    EXPECT_FALSE(model->startText().isEmpty());

    // The clock stops elsewhere (the entry deleted from a list): the timer shows a new entry.
    clock->updateRunningTimeEntry(std::nullopt, std::nullopt);
    EXPECT_FALSE(model->running());
    EXPECT_TRUE(model->editable());
    EXPECT_EQ(model->courseName(), "");
    EXPECT_EQ(model->startStopTitle(), "Select Course");
}

TEST_F(TimerModelTest, PickersOfferOpenCoursesAndTheChosenCoursesOpenTasks)
{
    EXPECT_EQ(names(model->courseChoices()), (QStringList{"Chemistry", "Physics"}));
    EXPECT_EQ(names(model->taskChoices()), QStringList{"None"});
    model->chooseCourse(uri(physics));
    EXPECT_EQ(names(model->taskChoices()), (QStringList{"None", "Labs"}));
    model->chooseTask(uri(labs));
    EXPECT_EQ(model->taskName(), "Labs");
    // A task belongs to its course; none is no course at all for the clock.
    model->chooseCourse(uri(chemistry));
    EXPECT_EQ(model->taskName(), "");
    model->chooseCourse({});
    EXPECT_EQ(model->courseName(), "Chemistry");
    // A preset (from a course's or task's screen) replaces what was chosen.
    model->setDescription("old");
    model->preset(uri(physics), uri(labs));
    EXPECT_EQ(model->courseName(), "Physics");
    EXPECT_EQ(model->taskName(), "Labs");
    EXPECT_EQ(model->description(), "");
}

TEST_F(TimerModelTest, DemoModeInterceptsOnlyWithDemoData)
{
    DemoMode demo(nullptr);
    QSignalSpy dialog(&demo, &DemoMode::removeDialogRequested);
    struct Case {
        const char* name;
        std::optional<bool> demoData;
        bool intercepted;
    };
    const Case cases[] = {
        {"no demo key", std::nullopt, false},
        {"demo data removed", false, false},
        {"demo data loaded", true, true},
    };
    for (const auto& c : cases) {
        if (c.demoData)
            SettingsStore::shared().set(keys::DemoData, *c.demoData);
        else
            SettingsStore::shared().remove(keys::DemoData);
        dialog.clear();
        EXPECT_EQ(demo.active(), c.intercepted) << c.name;
        EXPECT_EQ(demo.interceptChange(), c.intercepted) << c.name;
        EXPECT_EQ(dialog.count(), c.intercepted ? 1 : 0) << c.name;
    }

    // While the demo data is loading nothing may be written, and no dialog is offered yet.
    SettingsStore::shared().remove(keys::DemoData);
    dialog.clear();
    demo.setProgress(50, 200);
    EXPECT_TRUE(demo.loading());
    EXPECT_DOUBLE_EQ(demo.progress(), 0.25);
    EXPECT_TRUE(demo.interceptChange());
    EXPECT_EQ(dialog.count(), 0);
}

// Course and task named in the timer's pickers are stored only when Start is pressed, through
// their services and before the entry (signed in, each Create queued in that order); a Reset
// leaves nothing behind.
TEST_F(TimerModelTest, PickersCreateNewCourseAndTaskWhenStarting)
{
    auto pick = [&](PickerModel::Kind kind, const QString& name) {
        PickerModel picker;
        ASSERT_TRUE(model->openPicker(&picker, kind));
        picker.createNew(name);
        picker.apply();
        model->takePickerChoice();
    };
    auto count = [&](const char* entity) { return main->count(FetchRequest(entity)); };
    const size_t courses = count("Project"), tasks = count("Task");
    PickerModel picker;
    EXPECT_FALSE(model->openPicker(&picker, PickerModel::Task)); // no course yet

    // Reset drops what was named.
    pick(PickerModel::Course, "Astronomy");
    EXPECT_EQ(model->courseName(), "Astronomy");
    EXPECT_TRUE(model->hasCourse());
    EXPECT_EQ(model->startStopTitle(), "Start");
    ASSERT_TRUE(model->reset());
    EXPECT_EQ(model->courseName(), "");
    EXPECT_EQ(model->startStopTitle(), "Select Course");

    // A task named for a new course is not stored once the course changed.
    pick(PickerModel::Course, "Astronomy");
    pick(PickerModel::Task, "Orphan");
    pick(PickerModel::Course, "Botany");
    EXPECT_EQ(model->taskName(), "");
    ASSERT_TRUE(model->startStop()) << model->errorText().toStdString();
    ASSERT_TRUE(model->startStop());
    EXPECT_EQ(main->count(FetchRequest("Project", Predicate::parse("name = 'Botany'"))), 1u);
    EXPECT_EQ(count("Project"), courses + 1);
    EXPECT_EQ(count("Task"), tasks);
    ASSERT_TRUE(model->reset());

    // A name matching an existing course chooses it; nothing is created.
    pick(PickerModel::Course, " physics ");
    EXPECT_EQ(model->courseUri(), uri(physics));

    QueueSink sink(store);
    syncMode = true;
    MediatorFactory::instance().setOperationSink(&sink);
    pick(PickerModel::Course, "Astronomy");
    // The new course has no tasks to offer: only "None" and "Create new".
    ASSERT_TRUE(model->openPicker(&picker, PickerModel::Task));
    ASSERT_EQ(picker.rows().size(), 2);
    pick(PickerModel::Task, "Star charts");
    EXPECT_EQ(model->taskName(), "Star charts");
    EXPECT_EQ(count("Project"), courses + 1);
    EXPECT_EQ(count("Task"), tasks);

    ASSERT_TRUE(model->startStop()) << model->errorText().toStdString();
    EXPECT_EQ(sink.queued(), (std::vector<std::string>{"Create Project", "Create Task", "Create TimeEntry"}));
    RecordPtr entry = stored(clock->entryUri());
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->link("relatedProject"), nullptr);
    EXPECT_EQ(entry->link("relatedProject")->string("name"), "Astronomy");
    ASSERT_NE(entry->link("relatedTask"), nullptr);
    EXPECT_EQ(entry->link("relatedTask")->string("name"), "Star charts");
    EXPECT_EQ(entry->link("relatedTask")->link("relatedProject")->objectID(), entry->link("relatedProject")->objectID());
    EXPECT_EQ(count("Project"), courses + 2);
    EXPECT_EQ(count("Task"), tasks + 1);
    EXPECT_EQ(count("TimeEntry"), 2u); // the pickers' holder entry is not stored
    EXPECT_EQ(model->courseName(), "Astronomy");
    ASSERT_TRUE(model->startStop());
    MediatorFactory::instance().setOperationSink(nullptr);
    syncMode = false;
}

// Start and Stop refused by the validator leave the clock as it was and say why, in the words
// the error alert shows.
TEST_F(TimerModelTest, RefusalsGiveTheValidatorsReasonOrFieldMessage)
{
    RecordPtr done = main->fetchAll(FetchRequest("Task", Predicate::parse("name = 'Done'")))[0];
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString message;
    } cases[] = {
        {"no course", [] {}, "Choose a course."},
        {"archived course", [&] { clock->setCourseUri(uri(archived)); }, "The course is archived."},
        {"complete task", [&] { clock->setCourseUri(uri(physics)); clock->setTaskUri(uri(done)); }, "The task is complete."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(clock->reset());
        c.prepare();
        model->refresh();
        EXPECT_FALSE(model->startStop());
        EXPECT_EQ(model->errorText(), c.message);
        EXPECT_FALSE(model->running());
    }
    EXPECT_EQ(main->count(FetchRequest("TimeEntry")), 0u);

    // An entry approved while it was timed can no longer be stopped here.
    ASSERT_TRUE(clock->reset());
    model->chooseCourse(uri(physics));
    ASSERT_TRUE(model->startStop());
    RecordPtr entry = stored(clock->entryUri());
    entry->setValue("approvedLevel", std::int64_t(1));
    ASSERT_FALSE(main->save());
    now += 600;
    EXPECT_FALSE(model->startStop());
    EXPECT_EQ(model->errorText(), "The entry is approved already.");
    EXPECT_TRUE(model->running());
}

} // namespace
