// A new person's first minutes: the demonstration month at once, and gone again when asked.
#include "journey.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <gtest/gtest.h>

using journey::Journey;

namespace {

struct Layout {
    const char* name;
    QSize size;
};

class FirstStart : public ::testing::TestWithParam<Layout> {};

int countOf(QQuickItem* view) { return view ? view->property("count").toInt() : -1; }

bool demoLoaded(const Journey& j)
{
    const QJsonObject status = QJsonDocument::fromJson(j.cli({"demo", "status"}).toUtf8()).object();
    return status.value("demo").toBool() && status.value("counts").toObject().value("TimeEntry").toInt() > 0;
}

// The notice that the demonstration data is shown, read and closed as a person does.
void closeDemoNotice(Journey& j)
{
    QQuickItem* ok = j.find("alertAccept", 5000);
    ASSERT_TRUE(ok) << "no demo notice";
    j.click(ok);
    j.waitFor([&] { return !j.find("alertAccept", 100); }, 3000);
}

TEST_P(FirstStart, ShowsTheDemonstrationMonthWithoutBeingAsked)
{
    Journey j(GetParam().size);
    ASSERT_TRUE(j.start());
    ASSERT_TRUE(j.waitFor([&] { return demoLoaded(j); }, 30000)) << "the demonstration data was not loaded";
    const bool wide = GetParam().size.width() >= 600;
    // Today's entries (phone) or the month's (wide window), without touching anything.
    QQuickItem* entries = j.find(wide ? "monthList" : "dayList");
    ASSERT_TRUE(entries);
    EXPECT_TRUE(j.waitFor([&] { return countOf(entries) > 0; })) << "the calendar's list stayed empty";
    // The courses list as well.
    closeDemoNotice(j);
    if (wide) {
        QQuickItem* rows = j.find("rows");
        ASSERT_TRUE(rows);
        EXPECT_TRUE(j.waitFor([&] { return countOf(rows) > 0; })) << "the side list stayed empty";
    } else {
        j.click(j.findText("Courses"));
        QQuickItem* rows = j.find("rows");
        ASSERT_TRUE(rows);
        EXPECT_TRUE(j.waitFor([&] { return countOf(rows) == 4; })) << "the courses list shows " << countOf(rows);
    }
}

// "Start using Zorv" empties the store and with it every list on the screen.
TEST_P(FirstStart, RemovingTheDemonstrationDataEmptiesEveryList)
{
    Journey j(GetParam().size);
    ASSERT_TRUE(j.start());
    ASSERT_TRUE(j.waitFor([&] { return demoLoaded(j); }, 30000));
    const bool wide = GetParam().size.width() >= 600;
    QQuickItem* entries = j.find(wide ? "monthList" : "dayList");
    ASSERT_TRUE(entries);
    ASSERT_TRUE(j.waitFor([&] { return countOf(entries) > 0; }));
    closeDemoNotice(j);
    // Adding a record of one's own offers to remove the demonstration data.
    j.key(Qt::Key_N, Qt::ControlModifier);
    QQuickItem* accept = j.find("alertAccept");
    ASSERT_TRUE(accept) << "no offer to remove the demonstration data";
    j.click(accept);
    ASSERT_TRUE(j.waitFor([&] { return j.cli({"count", "TimeEntry"}) == "0"; }, 10000));
    EXPECT_TRUE(j.waitFor([&] { return countOf(j.find(wide ? "monthList" : "dayList", 200)) == 0; }))
        << "the calendar still lists removed entries";
    for (const char* tab : {"Tasks", "Courses", "Tags"}) {
        j.click(j.findText(tab));
        EXPECT_TRUE(j.waitFor([&] {
            for (QQuickItem* rows : j.findAll("rows"))
                if (countOf(rows) != 0)
                    return false;
            return true;
        })) << tab << " still lists removed records";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FirstStart, ::testing::Values(Layout{"phone", {390, 844}}, Layout{"desktop", {1200, 800}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
