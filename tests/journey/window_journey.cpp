// The window as it opens and as it is resized: inside the screen, nothing drawn over anything.
#include "journey.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <gtest/gtest.h>

using journey::Journey;

namespace {

// The bottom of one item and the top of the next in the window.
qreal bottomOf(QQuickItem* item) { return item->mapToScene(QPointF(0, item->height())).y(); }
qreal topOf(QQuickItem* item) { return item->mapToScene(QPointF(0, 0)).y(); }

void expectCalendarClearOfItsList(Journey& j, const char* where)
{
    QQuickItem* grid = j.find("grid");
    QQuickItem* list = j.find("dayList", 500);
    if (!list)
        list = j.find("monthSummary", 500);
    ASSERT_TRUE(grid && list) << where;
    EXPECT_LE(bottomOf(grid), topOf(list) + 1) << where << ": the calendar's rows run into what is under them";
}

// At a scale factor of 2 a 1400 x 900 screen is 700 x 450: the window opens inside it, without
// a remembered size.
TEST(WindowScale2, OpensInsideTheScreen)
{
    Journey j{QSize()}; // the size the program chooses
    j.cli({"settings", "introScreenDisplayed", "true"});
    ASSERT_TRUE(j.start());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(available.height(), 450);
    EXPECT_LE(j.window()->height(), available.height());
    EXPECT_LE(j.window()->width(), available.width());
    expectCalendarClearOfItsList(j, "at the size it opened");
}

// A size remembered on a bigger screen is cut to this one.
TEST(WindowScale2, RememberedSizeLargerThanTheScreenIsCut)
{
    Journey j{QSize()};
    j.cli({"settings", "introScreenDisplayed", "true"});
    QSettings("zorv", "zorv").setValue("window/geometry", QRect(100, 100, 390, 844));
    ASSERT_TRUE(j.start());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.contains(j.window()->geometry())) << j.window()->geometry().height();
    expectCalendarClearOfItsList(j, "at the remembered size");
}

// Between the phone's width and a desktop's, the toolbar's title gives way to its buttons.
TEST(Window, TitleNeverCoversTheToolbarBetweenTheLayouts)
{
    Journey j({1200, 800});
    j.cli({"settings", "introScreenDisplayed", "true"});
    ASSERT_TRUE(j.start());
    for (int width : {1200, 800, 700, 630, 600}) {
        j.resize({width, 800});
        j.shot(QString("toolbar-%1").arg(width));
        QQuickItem* add = j.find("createButton");
        ASSERT_TRUE(add) << width;
        // Given no room at all, the title is not drawn.
        QQuickItem* title = j.find("toolbarMonthTitle", 200);
        if (!title)
            continue;
        const qreal titleRight = title->mapToScene(QPointF(title->width(), 0)).x();
        EXPECT_LE(title->property("paintedWidth").toReal(), title->width() + 1) << "title cut off at " << width;
        EXPECT_LE(titleRight, add->mapToScene(QPointF(0, 0)).x() + 1) << "title over the buttons at " << width;
    }
}

} // namespace
