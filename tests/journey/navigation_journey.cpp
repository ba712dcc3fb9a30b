// Getting around without a mouse, and from an entry to its course and back.
#include "journey.h"

#include <QDate>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <gtest/gtest.h>

using journey::Journey;
using journey::textOf;

namespace {

QString seedOwnStore(const Journey& j)
{
    j.cli({"settings", "introScreenDisplayed", "true"});
    const QString course = j.cli({"add", "Project", "name=Maths"});
    const QDate today = QDate::currentDate();
    for (int day : {0, 1})
        j.cli({"add", "TimeEntry", "hours=1", QString("desc=Day %1").arg(day), "dateUTC=" + today.addDays(day).toString("yyyy-MM-dd"),
               "relatedProject=" + course});
    return course;
}

QString selectedDay(const Journey& j) { return j.window()->property("calendar").value<QObject*>()->property("selectedKey").toString(); }

// Tab reaches the calendar, the arrows move the day, Tab goes on to the entries and Enter opens one.
TEST(Keyboard, CalendarAndEntriesWithoutAMouse)
{
    Journey j({1200, 800});
    seedOwnStore(j);
    ASSERT_TRUE(j.start());
    auto tabTo = [&](const QString& name) {
        for (int i = 0; i < 40; ++i) {
            // On the item, or inside it (a list gives the focus on to its current row).
            QQuickItem* target = j.find(name, 100);
            if (target && target->hasActiveFocus())
                return true;
            j.key(Qt::Key_Tab);
        }
        return false;
    };
    ASSERT_TRUE(tabTo("monthCalendar")) << "Tab never reaches the calendar";
    const QDate today = QDate::currentDate();
    EXPECT_EQ(selectedDay(j), today.toString("yyyy-MM-dd"));
    j.key(Qt::Key_Right);
    EXPECT_EQ(selectedDay(j), today.addDays(1).toString("yyyy-MM-dd"));
    j.key(Qt::Key_Down);
    EXPECT_EQ(selectedDay(j), today.addDays(8).toString("yyyy-MM-dd"));
    j.key(Qt::Key_Home);
    EXPECT_EQ(selectedDay(j), today.toString("yyyy-MM-dd"));
    const bool reached = tabTo("monthList");
    ASSERT_TRUE(reached) << "Tab never reaches the entries; it stopped at " << (j.focusItem() ? j.focusItem()->metaObject()->className() : "nothing");
    j.key(Qt::Key_Return);
    QQuickItem* edit = j.find("editorRight");
    ASSERT_TRUE(edit) << "Enter opened no entry";
    EXPECT_EQ(textOf(edit), "Edit");
}

// An entry's course row opens the course over the entry; Done comes back to the entry.
TEST(EntryDetail, CourseRowOpensTheCourseOverTheEntry)
{
    Journey j({390, 844});
    seedOwnStore(j);
    ASSERT_TRUE(j.start());
    j.click(j.findText("Day 0"));
    ASSERT_TRUE(j.find("row0"));
    j.click(j.find("row0"));
    // The course's screen, with its Done.
    QQuickItem* done = j.find("navLeft");
    ASSERT_TRUE(done) << "the course did not open";
    EXPECT_EQ(textOf(done), "Done");
    j.click(done);
    EXPECT_TRUE(j.waitFor([&] { return !j.find("navLeft", 100); })) << "the course stayed open";
    QQuickItem* edit = j.find("editorRight");
    ASSERT_TRUE(edit) << "the entry was closed under the course";
    EXPECT_EQ(textOf(edit), "Edit");
}

// The photo chooser: a folder typed, a picture chosen, then another: the one shown is the one
// chosen last.
TEST(Photo, TheChosenPictureIsTheOneAttached)
{
    Journey j({1200, 800});
    seedOwnStore(j);
    QTemporaryDir pictures;
    auto picture = [&](const QString& name, QColor color) {
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(color);
        image.save(pictures.filePath(name));
    };
    picture("receipt.png", Qt::red);
    picture("ticket.png", Qt::blue);
    ASSERT_TRUE(j.start());
    auto choose = [&](const QString& name) {
        j.click(j.find("row16"));
        // A photo already there opens in the viewer, whose Replace chooses another.
        if (QQuickItem* replace = j.find("viewerReplace", 1000))
            j.click(replace);
        if (!j.find("chooserPath"))
            j.shot("no-chooser");
        ASSERT_TRUE(j.find("chooserPath")) << "no chooser";
        j.click(j.find("chooserPath"));
        j.type(pictures.path());
        j.key(Qt::Key_Return);
        QQuickItem* row = j.findText(name);
        ASSERT_TRUE(row) << "the folder's pictures are not listed";
        j.click(row);
        j.click(j.find("chooserOpen"));
        ASSERT_TRUE(j.waitFor([&] { return !j.find("chooserPath", 100); }));
    };
    auto shownColour = [&] {
        QQuickItem* thumbnail = j.find("photoThumbnail");
        if (!thumbnail || !j.waitFor([&] { return thumbnail->property("status").toInt() == 1; }))
            return QColor();
        j.settle(300);
        const QPointF centre = thumbnail->mapToScene(QPointF(thumbnail->width() / 2, thumbnail->height() / 2));
        return j.window()->grabWindow().pixelColor(centre.toPoint());
    };
    j.key(Qt::Key_N, Qt::ControlModifier); // a time entry: switch to an expense through the menu
    QObject* sheet = j.window()->findChild<QObject*>("editorSheet");
    ASSERT_TRUE(sheet && j.waitFor([&] { return sheet->property("opened").toBool(); }));
    j.key(Qt::Key_Escape);
    // As a hand does, the next tap waits for the sheet to have gone.
    ASSERT_TRUE(j.waitFor([&] { return !sheet->property("visible").toBool(); }));
    j.click(j.find("createButton"));
    j.click(j.findText("Expense"));
    choose("receipt.png");
    EXPECT_GT(shownColour().red(), 200);
    choose("ticket.png");
    const QColor second = shownColour();
    EXPECT_GT(second.blue(), 200) << "the earlier picture is still shown";
    EXPECT_LT(second.red(), 60);
}

} // namespace
