// The calendar's month summary chart and today's moves, over a scratch store.
#include "../store/store_fixture.h"

#include "calendar/calendar_model.h"
#include "calendar/entry_list_model.h"
#include "charts/month_summary_controller.h"
#include "format/model_formatters.h"
#include "screenshot_walk.h"
#include "services/derived_values.h"
#include "shell/app_controller.h"

#include <QCoreApplication>
#include <QSize>
#include <QTemporaryDir>
#include <QTimer>

using namespace zorv;
using namespace zorv::test;

namespace {

// Each test creates its records through the entity mediators on the fixture's scratch store.
class CalendarTest : public StoreFixture {
protected:
    // The today override is static on CalendarModel, so it is reset here; otherwise later tests
    // would see the fixed date.
    void TearDown() override
    {
        CalendarModel::setTodayForTesting(std::nullopt);
        StoreFixture::TearDown();
    }
    RecordPtr create(const char* entity, const std::function<void(const RecordPtr&)>& fill)
    {
        return createThroughService(*MediatorFactory::instance().getMediatorForEntityNamed(entity), fill);
    }
    RecordPtr course(const std::string& name)
    {
        return create("Project", [&](const RecordPtr& r) { derived::setNameForUpdate(r, name); });
    }
    // The project is looked up in the new record's own context before linking. A TimeEntry parses
    // value as a double and an Expense as a Decimal; other entities, such as LogEvent, take no
    // value.
    void entry(const char* entity, Date d, const RecordPtr& project, const char* value = nullptr)
    {
        create(entity, [&](const RecordPtr& r) {
            r->setValue("dateUTC", d);
            r->setLink("relatedProject", r->context()->existingObjectWithID(project->objectID()));
            if (entity == std::string("TimeEntry"))
                r->setValue("hours", std::stod(value));
            else if (entity == std::string("Expense"))
                r->setValue("amount", *Decimal::fromString(value));
        });
    }
};

QString countText(size_t n) { return QString::fromStdString(ModelFormatters::entriesCountForDisplay(n)); }
QString hoursText(double h) { return QString::fromStdString(ModelFormatters::hoursForDisplay(h)); }

} // namespace

// The chart takes what the month list shows: the displayed month's days, the entries of the type
// per course and day, the search filter, and the next month when the calendar moves on.
TEST_F(CalendarTest, MonthSummaryChartFollowsTheMonthList)
{
    // Fixing today at 13 March makes the calendar open on March 2024.
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    auto maths = course("Maths");
    auto history = course("History");
    entry("TimeEntry", day(2024, 3, 5), maths, "2");
    entry("TimeEntry", day(2024, 3, 5), maths, "1.5");
    entry("TimeEntry", day(2024, 3, 31), history, "1");
    entry("TimeEntry", day(2024, 4, 1), history, "6"); // in the calendar's window, not in the month
    entry("Expense", day(2024, 3, 5), maths, "12.50");
    // A LogEvent carries neither hours nor an amount, so it appears in neither table.
    entry("LogEvent", day(2024, 3, 6), maths);

    CalendarModel calendar;
    EntryListModel list;
    list.setCalendar(&calendar);
    list.setMonthMode(true);

    // The hours table sums Maths' two entries of 5 March, 2 + 1.5 = 3.5, and the header counts the
    // three March time entries, 4.5 hours in all, leaving out the April one.
    struct Case {
        const char* name;
        QString search;
        int type;
        std::map<std::string, std::map<std::string, float>> values;
        QString header;
    } cases[] = {
        {"hours", "", reports::TypeTime, {{"History", {{"2024-03-31", 1.f}}}, {"Maths", {{"2024-03-05", 3.5f}}}},
         hoursText(4.5) + " · " + countText(3)},
        {"expenses", "", reports::TypeMoney, {{"Maths", {{"2024-03-05", 12.5f}}}},
         QString::fromStdString(ModelFormatters::amountForDisplay(*Decimal::fromString("12.50"))) + " · " + countText(1)},
        {"hours, searching a course", "histo", reports::TypeTime, {{"History", {{"2024-03-31", 1.f}}}},
         hoursText(1) + " · " + countText(1)},
        {"expenses, none found", "histo", reports::TypeMoney, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The search term narrows list.records() before both the series and the header are
        // computed; "histo" keeps only History, which has no expense, so the money table and
        // header are empty.
        list.setSearchTerm(c.search);
        auto series = MonthSummaryController::seriesFor(c.type, list.records(), calendar.monthStart());
        // The date axis spans the whole displayed month, 31 days for March, whatever the entries
        // are.
        ASSERT_EQ(series.dates.size(), 31u);
        EXPECT_EQ(series.dateStrings.front(), "2024-03-01");
        EXPECT_EQ(series.dateStrings.back(), "2024-03-31");
        ASSERT_TRUE(series.valuesByDate);
        EXPECT_EQ(*series.valuesByDate, c.values);
        EXPECT_EQ(MonthSummaryController::headerText(c.type, list.records()), c.header);
    }

    // The search is cleared first so that the April check sees every record.
    list.setSearchTerm("");
    calendar.nextMonth();
    auto april = MonthSummaryController::seriesFor(reports::TypeTime, list.records(), calendar.monthStart());
    // April gives 30 dates, and the 1 April History entry that March left out now appears.
    ASSERT_EQ(april.dates.size(), 30u);
    EXPECT_EQ(april.dateStrings.front(), "2024-04-01");
    ASSERT_TRUE(april.valuesByDate);
    EXPECT_EQ(*april.valuesByDate, (reports::ValueTable{{"History", {{"2024-04-01", 6.f}}}}));
}

// The controller reports midnight and time zone changes; the calendar goes back to the new today
// from whatever month it shows.
TEST_F(CalendarTest, TodayMovesWithTheControllersTimeChange)
{
    // The controller gets its own temporary folder, removed when the test ends.
    QTemporaryDir controllerFolder;
    AppController controller(controllerFolder.path());
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    CalendarModel calendar;
    // Showing January moves the selection to that month's first day, away from today.
    calendar.showMonth(2024, 1);
    ASSERT_EQ(calendar.selectedKey(), "2024-01-01");

    CalendarModel::setTodayForTesting(QDate(2024, 3, 14));
    // Today changes first and the controller's time change follows; the test expects the calendar
    // to return to the new day and its month.
    controller.significantTimeChange();
    EXPECT_EQ(calendar.todayKey(), "2024-03-14");
    EXPECT_EQ(calendar.selectedKey(), "2024-03-14");
    EXPECT_EQ(calendar.month(), 3);
}

