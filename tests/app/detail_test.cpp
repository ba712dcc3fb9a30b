#include "../store/store_fixture.h"

#include "details/detail_model.h"
#include "details/detail_totals.h"
#include "lists/drill_down_list_model.h"
#include "editors/entry_editor_model.h"
#include "format/model_formatters.h"
#include "services/derived_lookups.h"
#include "services/derived_values.h"
#include "store/predicate.h"

#include <QCoreApplication>
#include <QSignalSpy>

using namespace zorv;
using namespace zorv::test;

namespace {

QStringList labels(const QVariantList& rows)
{
    QStringList out;
    for (const auto& r : rows)
        out << r.toMap().value("label").toString();
    return out;
}

QString valueOf(const QVariantList& rows, const QString& label)
{
    for (const auto& r : rows)
        if (r.toMap().value("label") == label)
            return r.toMap().value("value").toString();
    return "<absent>";
}

QString hours(double h) { return QString::fromStdString(ModelFormatters::hoursForDisplay(h)); }
QString money(const char* d) { return QString::fromStdString(ModelFormatters::amountForDisplay(*Decimal::fromString(d))); }

class DetailTest : public StoreFixture {
protected:
    void TearDown() override
    {
        derived::clearAllCaches();
        StoreFixture::TearDown();
    }

    RecordPtr create(const char* entity, const std::function<void(const RecordPtr&)>& fill)
    {
        return createThroughService(*MediatorFactory::instance().getMediatorForEntityNamed(entity), fill);
    }
    RecordPtr named(const char* entity, const std::string& name, const RecordPtr& course = nullptr)
    {
        return create(entity, [&](const RecordPtr& r) {
            derived::setNameForUpdate(r, name);
            if (course)
                r->setLink("relatedProject", r->context()->existingObjectWithID(course->objectID()));
        });
    }
    // A time entry (hours) or an expense (amount) of the course, optionally of a task and a tag.
    void entry(const char* entity, const RecordPtr& course, const char* value, bool nonBillable,
               const RecordPtr& task = nullptr, const RecordPtr& tag = nullptr)
    {
        create(entity, [&](const RecordPtr& r) {
            auto in = [&](const RecordPtr& x) { return r->context()->existingObjectWithID(x->objectID()); };
            r->setValue("dateUTC", day(2024, 3, 4));
            r->setLink("relatedProject", in(course));
            if (task)
                r->setLink("relatedTask", in(task));
            if (tag)
                r->addLinked("relatedTags", in(tag));
            if (std::string(entity) == "TimeEntry")
                r->setValue("hours", std::stod(value));
            else
                r->setValue("amount", *Decimal::fromString(value));
            r->setValue("nonBillable", nonBillable);
        });
    }
};

} // namespace

// Which totals rows show, in which order: the billable split only when both parts are there
// (expenses counted in whole units for it), planned effort only above 0, total cost only with
// cost rates.
TEST(DetailTotalsRows, ShowUnderTheirConditions)
{
    auto dec = [](const char* s) { return *Decimal::fromString(s); };
    struct Case {
        const char* name;
        DetailTotals totals;
        bool costRates;
        QStringList labels;
    } cases[] = {
        {"2 h billable, 0 h non-billable", {0, 2, 2, 0, dec("0"), dec("0"), dec("0"), dec("0")}, false,
         {"Actual time", "Expenses"}},
        {"billable and non-billable time", {0, 3, 2, 1, dec("0"), dec("0"), dec("0"), dec("0")}, false,
         {"Billable time", "Non billable time", "Actual time", "Expenses"}},
        {"planned effort", {4, 0, 0, 0, dec("0"), dec("0"), dec("0"), dec("0")}, false,
         {"Planned effort", "Actual time", "Expenses"}},
        {"non-billable expenses under one unit", {0, 0, 0, 0, dec("13.1"), dec("12.5"), dec("0.6"), dec("13.1")}, false,
         {"Actual time", "Expenses"}},
        {"both expense parts of a whole unit", {0, 0, 0, 0, dec("13.5"), dec("12.5"), dec("1"), dec("13.5")}, false,
         {"Actual time", "Billable expenses", "Non billable expenses", "Expenses"}},
        {"cost rates", {0, 2, 2, 0, dec("0"), dec("0"), dec("0"), dec("20")}, true, {"Actual time", "Expenses", "Total cost"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(labels(DetailModel::totalsRows(c.totals, c.costRates)), c.labels);
    }
}

// The five queries of a course, a task and a tag: billable split, expenses, planned effort of the
// course's tasks, and the cost of each hour at the rate of its day plus the expenses.
TEST_F(DetailTest, TotalsOfACourseATaskAndATag)
{
    auto course = named("Project", "Maths");
    auto other = named("Project", "Physics");
    auto proofs = create("Task", [&](const RecordPtr& r) {
        derived::setNameForUpdate(r, "Proofs");
        r->setLink("relatedProject", r->context()->existingObjectWithID(course->objectID()));
        r->setValue("effort", 3.0);
    });
    auto exam = named("Tag", "exam");
    entry("TimeEntry", course, "2", false, proofs, exam);
    entry("TimeEntry", course, "1.5", true);
    entry("TimeEntry", other, "4", false, nullptr, exam);
    entry("Expense", course, "12.5", false, proofs);
    entry("Expense", course, "0.6", true, nullptr, exam);

    DetailModel model;
    model.setUri(QString::fromStdString(course->uri()));
    EXPECT_EQ(model.kind(), "course");
    EXPECT_EQ(model.title(), "Maths");
    QVariantList t = model.totals();
    EXPECT_EQ(labels(t), QStringList({"Planned effort", "Billable time", "Non billable time", "Actual time", "Expenses"}));
    EXPECT_EQ(valueOf(t, "Planned effort"), hours(3));
    EXPECT_EQ(valueOf(t, "Billable time"), hours(2));
    EXPECT_EQ(valueOf(t, "Non billable time"), hours(1.5));
    EXPECT_EQ(valueOf(t, "Actual time"), hours(3.5));
    EXPECT_EQ(valueOf(t, "Expenses"), money("13.1"));

    model.setUri(QString::fromStdString(proofs->uri()));
    EXPECT_EQ(labels(model.totals()), QStringList({"Actual time", "Expenses"}));
    EXPECT_EQ(valueOf(model.totals(), "Actual time"), hours(2));
    EXPECT_EQ(valueOf(model.totals(), "Expenses"), money("12.5"));

    model.setUri(QString::fromStdString(exam->uri()));
    EXPECT_EQ(valueOf(model.totals(), "Actual time"), hours(6));
    EXPECT_EQ(valueOf(model.totals(), "Expenses"), money("0.6"));
    EXPECT_EQ(valueOf(model.rows(), "Time"), "2");
    EXPECT_EQ(valueOf(model.rows(), "Courses"), "0");

    // A cost rate from 2024 on; its service's change report recomputes the shown totals.
    QSignalSpy changed(&model, &DetailModel::changed);
    model.setUri(QString::fromStdString(course->uri()));
    create("PersonCost", [&](const RecordPtr& r) {
        r->setValue("amountPerHour", *Decimal::fromString("10"));
        r->setValue("startDateUTC", day(2024, 1, 1));
    });
    QCoreApplication::processEvents();
    EXPECT_GT(changed.count(), 1);
    EXPECT_EQ(valueOf(model.totals(), "Total cost"), money("48.1"));
}

// The rows each screen shows in view mode, and where they lead.
TEST_F(DetailTest, RowsOfTheThreeScreens)
{
    auto course = named("Project", "Maths");
    auto task = named("Task", "Proofs", course);
    auto tag = named("Tag", "exam");
    entry("TimeEntry", course, "1", false, task, tag);

    DetailModel model;
    model.setUri(QString::fromStdString(course->uri()));
    // No code, notes or tags: only the name and the task list.
    EXPECT_EQ(labels(model.rows()), QStringList({"Course", "Tasks"}));
    QVariantMap tasks = model.rows().last().toMap();
    EXPECT_EQ(tasks["drillKind"], "tasks");
    EXPECT_EQ(DrillDownListModel::queryFor("Project", tasks["drillKind"].toString()), "entityDeleted = 0 and relatedProject=%@");
    EXPECT_TRUE(tasks["allowAdd"].toBool());
    EXPECT_TRUE(model.canReport());

    model.setUri(QString::fromStdString(task->uri()));
    EXPECT_EQ(labels(model.rows()), QStringList({"Course", "Task", "% complete"}));
    EXPECT_EQ(model.rows().first().toMap()["openUri"].toString(), QString::fromStdString(course->uri()));
    EXPECT_EQ(model.courseUri(), QString::fromStdString(course->uri()));
    EXPECT_EQ(model.taskUri(), QString::fromStdString(task->uri()));

    // Only the kinds that carry the tag lead to a list.
    model.setUri(QString::fromStdString(tag->uri()));
    EXPECT_EQ(labels(model.rows()), QStringList({"Tasks", "Courses", "Time", "Expenses", "Events"}));
    QStringList leads;
    for (const auto& r : model.rows())
        if (!r.toMap()["drillKind"].toString().isEmpty())
            leads << r.toMap()["drillKind"].toString();
    EXPECT_EQ(leads, QStringList({"timeEntries"}));
    EXPECT_FALSE(model.canReport());
}

// "+" in a task's time or expense list starts a new entry for that task and its course.
TEST_F(DetailTest, AddingFromATaskFillsCourseAndTask)
{
    auto course = named("Project", "Maths");
    auto task = named("Task", "Proofs", course);
    EntryEditorModel editor;
    ASSERT_TRUE(editor.startAdd("Expense", "2024-03-04", {}, QString::fromStdString(task->uri())));
    QStringList values;
    for (const auto& r : editor.rows())
        if (r.toMap()["label"] == "Course" || r.toMap()["label"] == "Task")
            values << r.toMap()["value"].toString();
    EXPECT_EQ(values, QStringList({"Maths", "Proofs"}));
}

// Edit and add modes of the course and task screens: the rows they offer, a save without changes,
// a refused save, a task added from its course's list, archiving and deleting.
TEST_F(DetailTest, EditingAddingArchivingAndDeleting)
{
    auto course = named("Project", "Maths");
    DetailModel model;
    QSignalSpy finished(&model, &DetailModel::finished);
    model.setUri(QString::fromStdString(course->uri()));
    ASSERT_TRUE(model.beginEdit());
    EXPECT_EQ(labels(model.rows()), QStringList({"Course", "Code", "Notes", "Tags"}));
    EXPECT_TRUE(model.totals().isEmpty());
    // Nothing changed: view mode again.
    EXPECT_TRUE(model.save());
    EXPECT_EQ(model.mode(), "view");

    ASSERT_TRUE(model.beginEdit());
    model.setText(0, "");
    EXPECT_FALSE(model.save());
    EXPECT_FALSE(model.errorText().isEmpty());
    EXPECT_EQ(model.mode(), "edit");
    model.setText(0, "Calculus");
    model.setText(1, "MA101");
    EXPECT_TRUE(model.save());
    EXPECT_EQ(model.mode(), "view");
    EXPECT_EQ(model.title(), "Calculus");
    EXPECT_EQ(valueOf(model.rows(), "Code"), "MA101");

    // A task added from the course's task list keeps its course; an effort of 0 shows an empty
    // field whose placeholder names the unit.
    DetailModel task;
    QSignalSpy taskFinished(&task, &DetailModel::finished);
    ASSERT_TRUE(task.startAdd("task", QString::fromStdString(course->uri())));
    EXPECT_EQ(task.title(), "Add Task");
    QVariantMap courseRow = task.rows().first().toMap();
    EXPECT_EQ(courseRow["value"], "Calculus");
    EXPECT_EQ(courseRow["editor"], "none");
    for (const auto& r : task.rows()) {
        QVariantMap m = r.toMap();
        if (m["label"] == "Planned effort") {
            EXPECT_EQ(m["editText"], "");
            EXPECT_EQ(m["placeholder"], "Planned effort (" + hours(0) + ")");
        }
    }
    task.setText(1, "Limits");
    task.setText(4, "2:30");
    task.setPercentage(40);
    EXPECT_TRUE(task.save());
    EXPECT_EQ(taskFinished.count(), 1);
    auto stored = MediatorFactory::instance().taskMediator().performFetchWithPredicate(Predicate::parse("name = 'Limits'")).all();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->link("relatedProject")->objectID(), course->objectID());
    EXPECT_DOUBLE_EQ(stored[0]->doubleValue("effort"), 2.5);
    EXPECT_DOUBLE_EQ(stored[0]->doubleValue("percentageComplete"), 40);

    // On a wide window the new task stays open as its view screen.
    task.setProperty("keepOpenAfterCreation", true);
    ASSERT_TRUE(task.startAdd("task", QString::fromStdString(course->uri())));
    task.setText(1, "Series");
    EXPECT_TRUE(task.save());
    EXPECT_EQ(task.mode(), "view");
    EXPECT_EQ(task.title(), "Series");
    EXPECT_EQ(taskFinished.count(), 1);
    ASSERT_TRUE(task.beginEdit());
    EXPECT_EQ(task.deleteRefusal(), "");
    EXPECT_TRUE(task.deleteRecord());
    EXPECT_EQ(taskFinished.count(), 2);

    ASSERT_TRUE(model.beginEdit());
    EXPECT_TRUE(model.setArchived(true));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(main->existingObjectWithID(course->objectID())->boolValue("complete"));
}
