/*
 * Exercises the editor's pickers against a real store. The fixture creates courses, tasks, tags
 * and tax rates through their services, stores an entry and opens it for editing in a shared
 * EntryEditorModel. A PickerModel or TimePickerModel opened on that editor then writes its choices
 * into the editor's editing copy. Checks read that copy, the editor's worker context and, after
 * save, the main context. The helpers turn picker rows into a list of names and a "|"-joined
 * string of checked names. The photo test writes real image files and counts what lands in the
 * attachments folder.
 */
#include "../store/store_fixture.h"

#include "calendar/calendar_model.h"
#include "editors/entry_editor_model.h"
#include "editors/picker_model.h"
#include "editors/time_picker_model.h"
#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "sync/attachments.h"

#include <QImage>
#include <QUrl>
#include <filesystem>

#include <algorithm>
#include <functional>

using namespace zorv;
using namespace zorv::test;

namespace {

using Json = nlohmann::json;

// Each test has one EntryEditorModel. editEntry must run before a picker is opened, because
// pickers write into the editing copy that exists once beginEdit has succeeded.
class EditorPickerTest : public StoreFixture {
protected:
    // Stores a record through createThroughService with the given mediator, letting fill set the
    // new record's fields.
    RecordPtr create(Mediator& mediator, const std::function<void(const RecordPtr&)>& fill)
    { return createThroughService(mediator, fill); }
    // The course is looked up by object ID in the new record's own context rather than linked as
    // passed, so both ends of the link belong to one context. A null course leaves relatedProject
    // unset.
    RecordPtr named(Mediator& mediator, const std::string& name, const RecordPtr& course = nullptr)
    {
        return create(mediator, [&](const RecordPtr& r) {
            derived::setNameForUpdate(r, name);
            if (course)
                r->setLink("relatedProject", r->context()->existingObjectWithID(course->objectID()));
        });
    }
    // Each builder takes its mediator from the MediatorFactory singleton. task links the new task
    // to its owner course through named.
    RecordPtr course(const std::string& name) { return named(MediatorFactory::instance().projectMediator(), name); }
    RecordPtr task(const std::string& name, const RecordPtr& owner) { return named(MediatorFactory::instance().taskMediator(), name, owner); }
    RecordPtr tag(const std::string& name) { return named(MediatorFactory::instance().tagMediator(), name); }
    RecordPtr taxRate(const std::string& name, const char* value)
    {
        // The value string must parse, because the optional from Decimal::fromString is
        // dereferenced. An empty name is allowed; the tax-rate test uses it for the unnamed rate,
        // which is listed as a bare percentage.
        return create(MediatorFactory::instance().taxRateMediator(), [&](const RecordPtr& r) {
            derived::setNameForUpdate(r, name);
            r->setValue("value", *Decimal::fromString(value));
        });
    }
    // A time entry opened for editing on the course.
    void editEntry(const char* entity, const RecordPtr& onCourse, const std::function<void(const RecordPtr&)>& fill = {})
    {
        // The mediator is found by entity name. Every entry gets today's UTC date and the course,
        // and only TimeEntry gets 1 hour. fill runs last, so a test can override any of these.
        RecordPtr stored = create(*MediatorFactory::instance().getMediatorForEntityNamed(entity), [&](const RecordPtr& r) {
            r->setValue("dateUTC", Date{ModelFormatters::utcToday()});
            r->setLink("relatedProject", r->context()->existingObjectWithID(onCourse->objectID()));
            if (std::string(entity) == "TimeEntry")
                r->setValue("hours", 1.0);
            if (fill)
                fill(r);
        });
        // ASSERT_TRUE inside this void helper returns only from the helper, so the calling test
        // carries on after a failure here.
        ASSERT_TRUE(editor.openRecord(QString::fromStdString(stored->uri())));
        ASSERT_TRUE(editor.beginEdit());
    }
    // Tests call this afresh at each check, so assertions see what the last picker action wrote.
    RecordPtr copy() { return editor.editingCopy(); }

    // Reused across the cases of a test; the tax-rate loop cancels it before editEntry opens the
    // next entry.
    EntryEditorModel editor;
};

// Rows come in display order and include the added rows such as "None" and "Create new", so
// expected lists name them too.
QStringList rowNames(const PickerModel& picker)
{
    QStringList out;
    for (const auto& r : picker.rows())
        out << r.toMap().value("name").toString();
    return out;
}

// Joins checked names with "|" in row order: "" means nothing is checked, and "Exam|b" means two
// rows are.
QString checked(const PickerModel& picker)
{
    QStringList out;
    for (const auto& r : picker.rows())
        if (r.toMap().value("checked").toBool())
            out << r.toMap().value("name").toString();
    return out.join("|");
}

// Gives the index of the first row with exactly that name, or -1 when no row has it, as
// QStringList::indexOf does.
int rowOf(const PickerModel& picker, const QString& name) { return int(rowNames(picker).indexOf(name)); }

QString nameOf(const RecordPtr& r) { return r ? QString::fromStdString(r->string("name").value_or("")) : QString("<none>"); }

} // namespace

// Table of load, act and check cases on a bare picker with no editor. Times of day are in hours,
// and starts are delivered in seconds.
TEST(TimePicker, FollowsTheHoursStartAndEndArithmetic)
{
    // hours and start are what load() receives. The expected values are what the picker delivers;
    // the shown end is an hour of day, compared within 1e-9 because fractional hours do not add
    // exactly as doubles.
    struct Case {
        const char* name;
        std::optional<double> hours;
        std::optional<int> start;
        std::function<void(TimePickerModel&)> act;
        double expectedHours;
        std::optional<int> expectedStart;
        double shownEnd;
    } cases[] = {
        {"end past midnight", std::nullopt, std::nullopt, [](auto& p) { p.pickStart(22); p.pickEnd(1.5); }, 3.5, 22 * 3600, 1.5},
        {"end without a start starts at 8:00", std::nullopt, std::nullopt, [](auto& p) { p.pickEnd(17); }, 9, 8 * 3600, 17},
        {"end equal to start", 2.0, 9 * 3600, [](auto& p) { p.pickEnd(9); }, 0, 9 * 3600, 9},
        {"end shown past midnight", 2.0, 23 * 3600, [](auto&) {}, 2, 23 * 3600, 1},
        {"new start keeps the hours", 2.0, 9 * 3600, [](auto& p) { p.pickStart(13.25); }, 2, 13 * 3600 + 900, 15.25},
        {"clearing the hours", 5.0, 9 * 3600, [](auto& p) { p.clear(TimePickerModel::HoursItem); }, 1, std::nullopt, 8},
        {"clearing the start", 5.0, 9 * 3600, [](auto& p) { p.clear(TimePickerModel::StartItem); }, 5, std::nullopt, 8},
        {"clearing the end", 5.0, 9 * 3600, [](auto& p) { p.clear(TimePickerModel::EndItem); }, 5, std::nullopt, 8},
        {"start rounds to whole seconds", 1.0, std::nullopt, [](auto& p) { p.pickStart(10.0 + 0.6 / 3600); }, 1, 36001, 11.0 + 0.6 / 3600},
        {"nothing picked starts at 0:00", std::nullopt, std::nullopt, [](auto&) {}, 0, std::nullopt, 8},
    };
    // Worked cases: start 22 and end 1.5 wrap past midnight to 24 - 22 + 1.5 = 3.5 hours. An end
    // of 17 with no start puts the start at 8:00 (28800 s) and gives 9 hours. 2 hours from 23:00
    // show an end of 1. A start of 13.25 keeps 2 hours, delivering 47700 s and ending at 15.25. A
    // start of 10 h plus 0.6 s is delivered as 36001 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh picker for each case keeps state from leaking between rows, and SCOPED_TRACE
        // tags any failure with the case name.
        TimePickerModel picker;
        picker.load(c.hours, c.start);
        c.act(picker);
        EXPECT_DOUBLE_EQ(picker.deliveredHours(), c.expectedHours);
        // In every row where no start is delivered, the table expects the shown end to be 8,
        // whatever the hours.
        EXPECT_EQ(picker.deliveredStartSeconds(), c.expectedStart);
        EXPECT_NEAR(picker.end(), c.shownEnd, 1e-9);
    }
    // An unloaded start shows the "Optional" placeholder while its numeric value reads 8.0, the
    // same 8:00 that pickEnd falls back to.
    TimePickerModel unset;
    unset.load(std::nullopt, std::nullopt);
    EXPECT_EQ(unset.startText(), "Optional");
    EXPECT_EQ(unset.start(), 8.0);
}

// Opened on an editor, the time picker writes each pick straight into the editing copy, with no
// apply step.
TEST_F(EditorPickerTest, TimePickerWritesTheEntryAndTheHoursRowOpensBelow24Hours)
{
    auto maths = course("Maths");
    editEntry("TimeEntry", maths);
    TimePickerModel picker;
    picker.open(&editor, true);
    picker.pickStart(22);
    picker.pickEnd(1.5);
    EXPECT_EQ(copy()->real("hours"), 3.5);
    // The start is stored in seconds: 22 × 3600 = 79200.
    EXPECT_EQ(copy()->integer("startTime"), 22 * 3600);
    picker.clear(TimePickerModel::StartItem);
    // Clearing the start removes the attribute rather than storing 0.
    EXPECT_FALSE(copy()->has("startTime"));
    // At 3.5 hours the hours row opens its picker; after 25 hours, more than a day, it no longer
    // does.
    EXPECT_TRUE(editor.hoursPickerOpens());
    picker.pickHours(25);
    EXPECT_FALSE(editor.hoursPickerOpens());

    // A wide window shows start and end rows while editing.
    QStringList labels;
    // Width is set on the editor itself, and the rows are read again afterwards.
    editor.setWide(true);
    for (const auto& r : editor.rows())
        labels << r.toMap().value("label").toString();
    EXPECT_TRUE(labels.contains("Start time") && labels.contains("End time"));
}

TEST_F(EditorPickerTest, CoursePickerChoosesMatchesAndCreates)
{
    auto maths = course("math");
    auto physics = course("Physics");
    auto proofs = task("Proofs", maths);
    editEntry("TimeEntry", maths, [&](const RecordPtr& r) { r->setLink("relatedTask", r->context()->existingObjectWithID(proofs->objectID())); });

    PickerModel picker;
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Course, false));
    // By name, whatever the case.
    EXPECT_EQ(rowNames(picker), (QStringList{"math", "Physics", "Create new"}));
    // Rows sort by name regardless of case, so "math" comes before "Physics", and the entry's
    // current course is checked.
    EXPECT_EQ(checked(picker), "math");
    EXPECT_FALSE(picker.searchVisible());

    // A typed name that matches an offered course chooses it; nothing is created.
    picker.createNew(" Math ");
    // The typed " Math " is trimmed and matched to the stored "math" regardless of case, so that
    // row is checked and nothing new is made.
    EXPECT_EQ(checked(picker), "math");
    picker.apply();
    EXPECT_EQ(nameOf(copy()->link("relatedTask")), "Proofs") << "the same course keeps the task";
    // The worker context still holds only the two stored courses, so no third course was created.
    EXPECT_EQ(editor.workerContext()->count(FetchRequest("Project")), 2u);

    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Course, false));
    // choose returns true for an existing course. Moving to another course clears the task, which
    // belonged to the old one.
    EXPECT_TRUE(picker.choose(rowOf(picker, "Physics")));
    EXPECT_EQ(nameOf(copy()->link("relatedProject")), "Physics");
    EXPECT_EQ(copy()->link("relatedTask"), nullptr);

    // A new name creates one course in the editing context; a second visit shows it in the field.
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Course, false));
    // Choosing "Create new" returns false. The second typed name replaces the first, so only
    // "Chemistry" is made.
    EXPECT_FALSE(picker.choose(rowOf(picker, "Create new")));
    picker.createNew("Chem");
    picker.createNew("Chemistry");
    picker.apply();
    RecordPtr made = copy()->link("relatedProject");
    EXPECT_EQ(nameOf(made), "Chemistry");
    // The created course is inserted in the editing context and not yet saved.
    EXPECT_TRUE(made->isInserted());
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Course, false));
    // On reopening, the created course appears as the typed text with "Create new" checked, not as
    // a course row.
    EXPECT_EQ(picker.createText(), "Chemistry");
    EXPECT_EQ(checked(picker), "Create new");

    // Choosing an existing course then drops the created one.
    EXPECT_TRUE(picker.choose(rowOf(picker, "math")));
    // Switching to a stored course deletes the inserted one, so saving leaves the main context
    // with the original two courses.
    EXPECT_TRUE(made->isDeleted());
    EXPECT_EQ(nameOf(copy()->link("relatedProject")), "math");
    ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    EXPECT_EQ(main->count(FetchRequest("Project")), 2u);
}

TEST_F(EditorPickerTest, TaskPickerIsLimitedToTheEntrysCourse)
{
    auto maths = course("Maths");
    auto physics = course("Physics");
    task("Proofs", maths);
    task("Optics", physics);
    editEntry("Expense", maths, [](const RecordPtr& r) { r->setValue("amount", Decimal(12)); });

    PickerModel picker;
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Task, false));
    // Only tasks of the entry's course Maths appear, so Optics, on Physics, is left out. "None"
    // comes first and is checked while the entry has no task.
    EXPECT_EQ(rowNames(picker), (QStringList{"None", "Proofs", "Create new"}));
    EXPECT_EQ(checked(picker), "None");
    EXPECT_TRUE(picker.choose(rowOf(picker, "Proofs")));
    EXPECT_EQ(nameOf(copy()->link("relatedTask")), "Proofs");

    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Task, false));
    EXPECT_EQ(checked(picker), "Proofs");
    EXPECT_TRUE(picker.choose(rowOf(picker, "None")));
    // Choosing "None" removes the task link rather than pointing it at a record.
    EXPECT_EQ(copy()->link("relatedTask"), nullptr);

    // A task typed here has no course yet: it gets the entry's.
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Task, false));
    picker.createNew("Limits");
    picker.apply();
    RecordPtr limits = copy()->link("relatedTask");
    ASSERT_NE(limits, nullptr);
    // The typed task is linked to the entry's course Maths, and after the save exactly one task of
    // that name reaches the main context.
    EXPECT_EQ(nameOf(limits->link("relatedProject")), "Maths");
    ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    EXPECT_EQ(main->count(FetchRequest("Task", Predicate::parse("name = 'Limits'"))), 1u);
}

TEST_F(EditorPickerTest, TagPickerTogglesAndCreatesWithoutDuplicates)
{
    auto maths = course("Maths");
    tag("A");
    tag("Exam");
    editEntry("TimeEntry", maths);

    PickerModel picker;
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Tags, false));
    // The tag picker allows several checked rows. The entry has no tags yet, so nothing is
    // checked.
    EXPECT_TRUE(picker.multiple());
    EXPECT_EQ(rowNames(picker), (QStringList{"A", "Exam", "Create new"}));
    EXPECT_EQ(checked(picker), "");

    // "a" is the stored A; "b" is new; typing it again does not make a second one.
    picker.createNew("a, b");
    // createNew splits "a, b" at the comma. "a" matches the stored "A" regardless of case and
    // checks it, and "b" becomes a new row before "Create new". Typing "B" again matches that new
    // row instead of adding a second.
    picker.createNew("B");
    EXPECT_EQ(rowNames(picker), (QStringList{"A", "Exam", "b", "Create new"}));
    EXPECT_EQ(checked(picker), "A|b");
    // For tags, choose toggles a row and returns false: Exam goes on and A goes off.
    EXPECT_FALSE(picker.choose(rowOf(picker, "Exam")));
    EXPECT_FALSE(picker.choose(rowOf(picker, "A")));
    EXPECT_EQ(checked(picker), "Exam|b");
    picker.apply();
    auto tagged = derived::tagNames(copy());
    // Sorted before comparing, so the check does not depend on the order of the tag links.
    std::sort(tagged.begin(), tagged.end());
    EXPECT_EQ(tagged, (std::vector<std::string>{"Exam", "b"}));

    // A created tag toggled off is dropped when applied.
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Tags, true));
    EXPECT_EQ(checked(picker), "Exam|b");
    picker.choose(rowOf(picker, "b"));
    EXPECT_EQ(derived::tagNames(copy()), (std::vector<std::string>{"Exam"}));
    // Toggling the created "b" off removes it from the entry and from the worker context at once,
    // so the save stores only the two stored tags.
    EXPECT_EQ(editor.workerContext()->count(FetchRequest("Tag", Predicate::parse("name = 'b'"))), 0u);
    ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    EXPECT_EQ(main->count(FetchRequest("Tag")), 2u);
}

// Two stored rates: "Standard" at 20 and an unnamed one at 5.
TEST_F(EditorPickerTest, TaxRatePickerOffersTheFieldsOwnValue)
{
    auto maths = course("Maths");
    taxRate("Standard", "20");
    taxRate("", "5");
    // Each case stores an expense of 100 with the given tax rate, then checks the rows offered and
    // the one checked.
    struct Case {
        const char* name;
        const char* field;
        QStringList rows;
        QString checked;
    } cases[] = {
        {"empty field", "0", {"None", "5%", "Standard - 20%"}, "None"},
        {"stored rate", "20", {"None", "5%", "Standard - 20%"}, "Standard - 20%"},
        {"a rate no record has", "7.5", {"None", "5%", "Standard - 20%", "7.5%"}, "7.5%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        editEntry("Expense", maths, [&](const RecordPtr& r) {
            r->setValue("amount", Decimal(100));
            derived::setTaxRateForUpdate(r, *Decimal::fromString(c.field));
        });
        PickerModel picker;
        ASSERT_TRUE(picker.open(&editor, EntryEditorModel::TaxRate, false));
        EXPECT_FALSE(picker.searchVisible());
        // Stored rates come by name, the unnamed one first.
        QStringList shown = rowNames(picker);
        // "None" comes first, the unnamed rate shows as a bare "5%" and the named one as "Standard
        // - 20%". A rate of 0 checks "None", and 7.5, which no record has, is appended as its own
        // checked row.
        EXPECT_EQ(shown, c.rows);
        EXPECT_EQ(checked(picker), c.checked);
        // Cancelling ends the edit so that the next editEntry can open a new entry in the same
        // editor.
        editor.cancel();
    }

    editEntry("Expense", maths, [](const RecordPtr& r) { derived::setTaxRateForUpdate(r, *Decimal::fromString("7.5")); });
    PickerModel picker;
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::TaxRate, false));
    EXPECT_TRUE(picker.choose(rowOf(picker, "Standard - 20%")));
    // Picking a stored rate writes its value, 20, to the entry.
    EXPECT_EQ(derived::taxRateForUpdate(copy()), Decimal(20));
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::TaxRate, false));
    EXPECT_TRUE(picker.choose(rowOf(picker, "None")));
    // After "None" the rate may be either unset or zero; the check accepts both.
    EXPECT_TRUE(!derived::taxRateForUpdate(copy()) || derived::taxRateForUpdate(copy())->isZero());
}

TEST_F(EditorPickerTest, SearchShowsForMoreThanSixRecordsAndCreateNewSeesAllOfThem)
{
    // Seven courses, one more than six, so the picker shows its search field.
    for (const char* name : {"Art", "Biology", "Chemistry", "Drama", "Economics", "French", "Geography"})
        course(name);
    // The entry takes whichever course the fetch returns first; nothing below depends on which
    // one.
    editEntry("LogEvent", main->fetchAll(FetchRequest("Project"))[0]);
    PickerModel picker;
    ASSERT_TRUE(picker.open(&editor, EntryEditorModel::Course, true));
    EXPECT_TRUE(picker.searchVisible());
    picker.setSearchText("bio");
    // The search "bio" matches "Biology" regardless of case, and "Create new" stays in the list.
    EXPECT_EQ(rowNames(picker), (QStringList{"Biology", "Create new"}));
    picker.createNew("drama");
    picker.apply();
    // Typing "drama" while the list is filtered to Biology still finds the stored "Drama", so the
    // course count stays at 7.
    EXPECT_EQ(nameOf(copy()->link("relatedProject")), "Drama");
    EXPECT_EQ(editor.workerContext()->count(FetchRequest("Project")), 7u);
}

TEST_F(EditorPickerTest, ExpensePhotoIsScaledStoredReplacedAndRemoved)
{
    auto maths = course("Maths");
    // Attachments go inside the test's scratch folder, so files() sees only the files made here.
    AttachmentManager::setAttachmentsFolder(std::filesystem::path(folder()) / "Attachments");
    const QString picture = QString::fromStdString(folder()) + "/wide.png";
    // A 1600×900 picture. The stored copy is expected at 640×360: the same shape at 0.4 of the
    // size.
    QImage source(1600, 900, QImage::Format_RGB32);
    source.fill(Qt::darkCyan);
    ASSERT_TRUE(source.save(picture));
    // Lists attachment file names. Directory order is unspecified, so checks use only the count or
    // a single file.
    auto files = [] {
        std::vector<std::string> out;
        for (const auto& f : std::filesystem::directory_iterator(AttachmentManager::attachmentsStorePath()))
            out.push_back(f.path().filename().string());
        return out;
    };
    // Returns the photo row's value, or "<no row>" so that a missing row is told apart from an
    // empty value.
    auto photoRow = [&] {
        for (const auto& r : editor.rows())
            if (r.toMap().value("code").toInt() == EntryEditorModel::Photo)
                return r.toMap().value("value").toString();
        return QString("<no row>");
    };

    // Cancelling a new expense removes the picture it took.
    ASSERT_TRUE(editor.startAdd("Expense", "2024-03-13"));
    EXPECT_EQ(photoRow(), "");
    EXPECT_FALSE(editor.setPhoto(QString::fromStdString(folder()) + "/missing.png"));
    ASSERT_TRUE(editor.setPhoto(QUrl::fromLocalFile(picture).toString()));
    EXPECT_EQ(files().size(), 1u);
    editor.cancel();
    // Cancelling a new expense deletes the file its photo wrote.
    EXPECT_TRUE(files().empty());

    // What is see-through in a picture is stored white, not black (JPEG has no transparency).
    {
        const QString clear = QString::fromStdString(folder()) + "/clear.png";
        QImage seeThrough(40, 30, QImage::Format_ARGB32);
        seeThrough.fill(Qt::transparent);
        ASSERT_TRUE(seeThrough.save(clear));
        ASSERT_TRUE(editor.startAdd("Expense", "2024-03-13"));
        ASSERT_TRUE(editor.setPhoto(clear));
        ASSERT_EQ(files().size(), 1u);
        QImage stored(QString::fromStdString((AttachmentManager::attachmentsStorePath() / files()[0]).string()));
        // Checked at a corner and at the centre; a gray level above 240 is near white.
        EXPECT_GT(qGray(stored.pixel(0, 0)), 240);
        EXPECT_GT(qGray(stored.pixel(stored.width() / 2, stored.height() / 2)), 240);
        editor.cancel();
    }

    // A second picture replaces the first; saving stores the expense and its photo.
    ASSERT_TRUE(editor.startAdd("Expense", "2024-03-13"));
    editor.choose(EntryEditorModel::Course, QString::fromStdString(maths->uri()));
    editor.setText(EntryEditorModel::Amount, "12");
    ASSERT_TRUE(editor.setPhoto(picture));
    // Setting a photo twice leaves one file, the second replacing the first.
    ASSERT_TRUE(editor.setPhoto(picture));
    ASSERT_EQ(files().size(), 1u);
    QImage written(QString::fromStdString((AttachmentManager::attachmentsStorePath() / files()[0]).string()));
    EXPECT_EQ(written.size(), QSize(640, 360));
    ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    auto expense = main->fetchAll(FetchRequest("Expense"))[0];
    ASSERT_EQ(expense->linked("relatedAttachmentsInfo").size(), 1u);
    // The saved photo is stored as a JPEG attachment record linked to the expense.
    EXPECT_EQ(expense->linked("relatedAttachmentsInfo")[0]->string("contentType"), "image/jpeg");

    ASSERT_TRUE(editor.openRecord(QString::fromStdString(expense->uri())));
    EXPECT_TRUE(photoRow().startsWith("file://")) << photoRow().toStdString();

    // Deleting the expense deletes its photo record and file.
    ASSERT_TRUE(editor.beginEdit());
    ASSERT_TRUE(editor.deleteEntry());
    EXPECT_EQ(main->count(FetchRequest("AttachmentInfo", Predicate::parse("entityDeleted = 0"))), 0u);
    // Deleting the entry leaves no live AttachmentInfo record and no file.
    EXPECT_TRUE(files().empty());
}

TEST_F(EditorPickerTest, MileageOdometerFillsQuantityAndAmount)
{
    auto maths = course("Maths");
    editEntry("Expense", maths, [](const RecordPtr& r) {
        // With expenseType 1 and a mileage rate of 0.5, the odometer readings set the quantity and
        // the amount.
        r->setValue("expenseType", std::int64_t(1));
        derived::setMileageRate(r, *Decimal::fromString("0.5"));
        r->setValue("amount", Decimal(1));
    });
    editor.setText(EntryEditorModel::StartOdometer, "1200");
    editor.setText(EntryEditorModel::EndOdometer, "1260");
    // 1260 - 1200 = 60 for the quantity, and 60 × 0.5 = 30 for the amount, replacing the 1 set
    // when the entry was stored.
    EXPECT_EQ(derived::quantityForUpdate(copy()), Decimal(60));
    EXPECT_EQ(copy()->decimal("amount"), Decimal(30));
    QString amountEditor;
    for (const auto& r : editor.rows())
        if (r.toMap().value("code").toInt() == EntryEditorModel::Amount)
            amountEditor = r.toMap().value("editor").toString();
    // The amount row offers no editor here, and text typed into it is ignored, so the computed 30
    // stays.
    EXPECT_EQ(amountEditor, "none");
    editor.setText(EntryEditorModel::Amount, "99");
    EXPECT_EQ(copy()->decimal("amount"), Decimal(30));
}
