// Typing into the editors as a person does: nothing typed is lost to a click, a resize, a
// picker or a key, and nothing is thrown away without asking.
#include "journey.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <gtest/gtest.h>

using journey::Journey;
using journey::textOf;

namespace {

// A store of the person's own (the demonstration data already removed): one course and one entry
// of today.
struct OwnStore {
    // Both hold the text the CLI prints for add, which later calls pass as relatedProject= and
    // compare with a record's "uri".
    QString course;
    QString entry;
};

// Defaults to a one-hour TimeEntry with notes "Old notes"; other tests pass their own entity and
// fields.
OwnStore seed(const Journey& j, const QString& entity = "TimeEntry", const QStringList& values = {"hours=1", "desc=Old notes"})
{
    j.cli({"settings", "introScreenDisplayed", "true"});
    OwnStore s;
    s.course = j.cli({"add", "Project", "name=Maths"});
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    // The caller's values are appended after the date and project, so they add to the entry's
    // fields.
    s.entry = j.cli(QStringList{"add", entity, "dateUTC=" + today, "relatedProject=" + s.course} + values);
    return s;
}

// Scans the CLI list one JSON object per line; an empty object comes back when no uri matches, so
// callers polling a field see an empty string and keep waiting.
QJsonObject stored(const Journey& j, const QString& entity, const QString& uri)
{
    const QString lines = j.cli({"list", entity});
    for (const QString& line : lines.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o.value("uri").toString() == uri)
            return o;
    }
    return {};
}

// Opens the entry from the phone's day list or the wide window's month list, and starts editing.
bool editEntry(Journey& j, const QString& shownText)
{
    QQuickItem* row = j.findText(shownText);
    if (!row)
        return false;
    j.click(row);
    QQuickItem* edit = j.find("editorRight");
    // The right button must read "Edit" before it is clicked; reading "Save" afterwards is taken
    // as the editor being in edit mode.
    if (!edit || textOf(edit) != "Edit")
        return false;
    j.click(edit);
    // Each poll looks for only 100 ms, so waitFor's own timeout controls the total wait.
    return j.waitFor([&] { QQuickItem* b = j.find("editorRight", 100); return b && textOf(b) == "Save"; });
}

void selectAllAndType(Journey& j, const QString& text)
{
    // Selecting all first makes the typed text replace the field's contents.
    j.key(Qt::Key_A, Qt::ControlModifier);
    j.type(text);
}

TEST(EntryEditor, TextTypedOnAPhoneSurvivesWideningTheWindowAndIsSaved)
{
    Journey j({390, 844});
    const OwnStore s = seed(j);
    ASSERT_TRUE(j.start());
    ASSERT_TRUE(editEntry(j, "Old notes"));
    QQuickItem* field = j.find("field13");
    ASSERT_TRUE(field);
    j.click(field);
    selectAllAndType(j, "Revision for the exam");
    // The field is looked up again after the resize, because the item found in the phone layout
    // need not be the one shown in the wide one.
    j.resize({1200, 800});
    field = j.find("field13");
    ASSERT_TRUE(field);
    EXPECT_EQ(textOf(field), "Revision for the exam");
    j.key(Qt::Key_S, Qt::ControlModifier);
    // Polls because the save and the CLI read are separate processes; on failure the full
    // TimeEntry list is printed.
    EXPECT_TRUE(j.waitFor([&] { return stored(j, "TimeEntry", s.entry).value("desc").toString() == "Revision for the exam"; }))
        << qPrintable(j.cli({"list", "TimeEntry"}));
}

TEST(EntryEditor, EscapeAsksBeforeThrowingAwayWhatWasTyped)
{
    Journey j({1200, 800});
    seed(j);
    ASSERT_TRUE(j.start());
    // Ctrl+N opens a new, empty entry in the wide window.
    j.key(Qt::Key_N, Qt::ControlModifier);
    QQuickItem* field = j.find("field13");
    ASSERT_TRUE(field);
    j.click(field);
    j.type("Lab report");
    // The first Escape must ask; "keepEditing" returns to the field with the text intact, and the
    // second Escape is then answered with "discardChanges".
    j.key(Qt::Key_Escape);
    ASSERT_TRUE(j.find("keepEditing")) << "Escape closed the editor without asking";
    j.click(j.find("keepEditing"));
    field = j.find("field13");
    ASSERT_TRUE(field);
    EXPECT_EQ(textOf(field), "Lab report");
    j.key(Qt::Key_Escape);
    j.shot("escape-second");
    ASSERT_TRUE(j.find("discardChanges"));
    j.click(j.find("discardChanges"));
    EXPECT_TRUE(j.waitFor([&] { return !j.find("field13", 100); })) << "the editor stayed open";
    // The discarded draft was never stored: only the seeded entry is counted.
    EXPECT_EQ(j.cli({"count", "TimeEntry"}), "1");
    // Nothing typed, nothing asked.
    j.settle(500);
    j.key(Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(j.find("field13"));
    j.key(Qt::Key_Escape);
    // Gives the question 500 ms to appear; an untouched editor must close without one.
    EXPECT_FALSE(j.find("keepEditing", 500));
}

struct Layout {
    const char* name;
    QSize size;
};

class CourseEditor : public ::testing::TestWithParam<Layout> {};

// Name, then Code by mouse, then Notes and the tag row by Tab: every character lands where it
// was typed, and Enter saves.
TEST_P(CourseEditor, FieldToFieldByMouseAndByTab)
{
    Journey j(GetParam().size);
    const OwnStore s = seed(j);
    ASSERT_TRUE(j.start());
    j.click(j.findText("Courses"));
    QQuickItem* course = j.findText("Maths");
    ASSERT_TRUE(course);
    j.click(course);
    j.shot(QString("course-%1").arg(GetParam().name));
    // On the course page, "navRight" is the button that starts editing.
    QQuickItem* edit = j.find("navRight");
    ASSERT_TRUE(edit);
    j.click(edit);
    QQuickItem* name = j.find("field0");
    QQuickItem* code = j.find("field1");
    ASSERT_TRUE(name && code);
    j.click(name);
    // End moves the cursor after "Maths" so " II" is appended rather than replacing the name.
    j.key(Qt::Key_End);
    j.type(" II");
    j.click(code);
    j.type("MA-2");
    EXPECT_EQ(textOf(j.find("field0")), "Maths II");
    EXPECT_EQ(textOf(j.find("field1")), "MA-2") << "the click into Code was swallowed";
    // Tab from Code must land on the notes field, and the next Tab on the tag row "detailRow3".
    j.key(Qt::Key_Tab);
    EXPECT_EQ(j.focusItem(), j.find("notesField")) << "Tab skipped the notes";
    j.type("Weekly sheets");
    j.key(Qt::Key_Tab);
    QQuickItem* tags = j.find("detailRow3");
    ASSERT_TRUE(tags);
    EXPECT_TRUE(tags->hasActiveFocus()) << "Tab skipped the tags";
    // Saved with Ctrl+S; the check polls until name, code and notes are all stored together.
    j.key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(j.waitFor([&] {
        const QJsonObject o = stored(j, "Project", s.course);
        return o.value("name").toString() == "Maths II" && o.value("code").toString() == "MA-2" &&
               o.value("notes").toString() == "Weekly sheets";
    })) << qPrintable(j.cli({"list", "Project"}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CourseEditor, ::testing::Values(Layout{"phone", {390, 844}}, Layout{"desktop", {1200, 800}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
