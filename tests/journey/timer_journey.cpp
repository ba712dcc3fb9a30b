// The running clock as a person uses it, through a crash: started in the window, it is in the
// store at once; the program killed and started again still has it running; Stop stores the time.
#include "journey.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include <cstdio>

using journey::Journey;
using journey::textOf;

namespace {

QJsonObject clockStatus(const Journey& j) { return QJsonDocument::fromJson(j.cli({"clock", "status"}).toUtf8()).object(); }

void openTimer(Journey& j)
{
    QQuickItem* button = j.find("clockButton");
    ASSERT_TRUE(button);
    j.click(button);
    ASSERT_TRUE(j.find("startStop"));
}

// Started with the clock on the course, from the wide window's toolbar.
void startClock(Journey& j)
{
    openTimer(j);
    QQuickItem* courseRow = j.find("courseRow");
    ASSERT_TRUE(courseRow);
    j.click(courseRow);
    QQuickItem* maths = j.findText("Maths");
    ASSERT_TRUE(maths);
    j.click(maths);
    const auto chosen = [&] { return courseRow->property("value").toString() == "Maths"; };
    if (!j.waitFor(chosen))
        j.shot("course-not-chosen");
    ASSERT_TRUE(chosen()) << qPrintable(courseRow->property("value").toString());
    QQuickItem* start = j.find("startStop");
    ASSERT_TRUE(start);
    ASSERT_TRUE(j.waitFor([&] { return start->isEnabled(); }));
    j.click(start);
}

// The first half, in a program of its own that the test kills: the clock started through the window.
TEST(TimerChild, StartsTheClockAndWaitsToBeKilled)
{
    const QString folder = qEnvironmentVariable("ZORV_JOURNEY_CHILD_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "run by TimerJourney";
    Journey j({1200, 800}, folder);
    ASSERT_TRUE(j.start());
    startClock(j);
    ASSERT_TRUE(j.waitFor([&] { return clockStatus(j).value("running").toBool(); }, 10000))
        << "the clock did not reach the store when it started: " << qPrintable(j.cli({"clock", "status"}))
        << qPrintable(j.cli({"settings"}));
    std::printf("CLOCK STARTED\n");
    std::fflush(stdout);
    j.waitFor([] { return false; }, 120000);
}

TEST(TimerJourney, ClockSurvivesAKillAndStopsWithTheTimeShown)
{
    QTemporaryDir folder;
    {
        Journey setup({1200, 800}, folder.path());
        setup.cli({"settings", "introScreenDisplayed", "true"});
        setup.cli({"add", "Project", "name=Maths"});
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZORV_JOURNEY_CHILD_FOLDER", folder.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=TimerChild.*"});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray out;
    while (!out.contains("CLOCK STARTED") && child.waitForReadyRead(60000))
        out += child.readAllStandardOutput();
    ASSERT_TRUE(out.contains("CLOCK STARTED")) << out.constData() << child.readAllStandardError().constData();
    child.kill(); // SIGKILL: nothing runs on the way out
    child.waitForFinished();

    Journey j({1200, 800}, folder.path());
    EXPECT_TRUE(clockStatus(j).value("running").toBool()) << "the clock was lost with the program";
    ASSERT_TRUE(j.start());
    QQuickItem* button = j.find("clockButton");
    ASSERT_TRUE(button);
    EXPECT_TRUE(j.waitFor([&] { return button->property("running").toBool(); })) << "the window shows no running clock";
    openTimer(j);
    QQuickItem* elapsed = j.find("elapsed");
    ASSERT_TRUE(elapsed);
    const QString before = textOf(elapsed);
    EXPECT_TRUE(j.waitFor([&] { return textOf(elapsed) != before; }, 3000)) << "the clock does not tick";
    j.click(j.find("startStop"));
    ASSERT_TRUE(j.waitFor([&] { return !clockStatus(j).value("running").toBool(); })) << "Stop did not reach the store";
    // The time of a short run, stored as a person reads it: whole minutes, no float noise.
    const QString entries = j.cli({"list", "TimeEntry"});
    const QJsonObject entry = QJsonDocument::fromJson(entries.split('\n').first().toUtf8()).object();
    const QString hours = QString::number(entry.value("hours").toDouble(), 'g', 17);
    EXPECT_LE(hours.size(), 8) << qPrintable(entries);
}

// The command line shares the folder with the running application: a clock it starts or stops
// shows in the window, and the application's own saves leave the command line's clock as it is.
TEST(TimerJourney, ClockOfTheCommandLineShowsInTheWindowAndOutlivesItsSaves)
{
    QTemporaryDir folder;
    Journey j({1200, 800}, folder.path());
    j.cli({"settings", "introScreenDisplayed", "true"});
    const QString course = j.cli({"add", "Project", "name=Maths"});
    ASSERT_TRUE(j.start());
    QQuickItem* button = j.find("clockButton");
    ASSERT_TRUE(button);

    int status = -1;
    j.cli({"clock", "start", "--course", course}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(j.waitFor([&] { return button->property("running").toBool(); }, 5000))
        << "the window does not show the clock the command line started";
    j.quit(); // the application saves its settings on the way out
    EXPECT_TRUE(clockStatus(j).value("running").toBool()) << "the application's save stopped the command line's clock";

    ASSERT_TRUE(j.start());
    button = j.find("clockButton");
    ASSERT_TRUE(button);
    ASSERT_TRUE(j.waitFor([&] { return button->property("running").toBool(); }));
    j.cli({"clock", "stop"}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(j.waitFor([&] { return !button->property("running").toBool(); }, 5000))
        << "the window still shows the clock the command line stopped";
}

} // namespace
