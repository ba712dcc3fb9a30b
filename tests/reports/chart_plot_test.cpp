/*
 * Renders charts to images and checks them by pixel colour. sample builds a stacked day series,
 * chartImage and writeChartPng draw it as bars, pie or timeline, and pixelsNear counts pixels
 * close to a colour. The fixture creates the one QGuiApplication before drawing, resets the
 * dispensed colour so groups get the same colours in each test, and sets the weekend days. The
 * layout helpers barWidthForStep and rotatedLabelStride are checked directly.
 */
#include "reports/chart_plot.h"
#include "reports_fixture.h"

#include <QGuiApplication>

namespace zorv::reports_test {
using namespace zorv::reports;

namespace {

// Function-local statics build the application once for every test and keep argc and argv alive as
// long as it, since QGuiApplication holds on to them.
QGuiApplication& app()
{
    static int argc = 1;
    static char name[] = "zorv_reports_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication instance(argc, argv);
    return instance;
}

// Days run from 1 March 2012 through day days of March. Math takes 1, 2, 3, 4 repeating and Art
// takes 2 on every other day from the first, so sample(3) gives Math 1, 2, 3 and Art 2 on the 1st
// and 3rd.
ChartSeries sample(size_t days)
{
    ChartSeries s;
    s.dates = arrayWithDates(dayAt(2012, 3, 1), dayAt(2012, 3, static_cast<int>(days)), Step::day());
    s.dateStrings = datesAsPeriodKeys(s.dates, Step::day());
    ValueTable values;
    for (size_t i = 0; i < s.dateStrings.size(); ++i) {
        values["Math"][s.dateStrings[i]] = static_cast<float>(1 + i % 4);
        if (i % 2 == 0)
            values["Art"][s.dateStrings[i]] = 2.f;
    }
    s.valuesByDate = values;
    stackSeries(s, true);
    return s;
}

// How many pixels come near the colour.
int pixelsNear(const QImage& image, QColor c)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            // Each channel must lie within 5 of the target, so only pixels close to the colour
            // count.
            if (std::abs(p.red() - c.red()) < 6 && std::abs(p.green() - c.green()) < 6 && std::abs(p.blue() - c.blue()) < 6)
                ++n;
        }
    return n;
}

} // namespace

class ChartPlotTest : public ReportsFixture {
protected:
    void SetUp() override
    {
        ReportsFixture::SetUp();
        // The application must exist before chartImage draws text; resetting the colour keeps the
        // expected group colours fixed.
        app();
        resetLastDispensedColor();
        // Days 1 and 7 as weekend decide which date labels turn red.
        UserSettings::instance().setWeekendDays({1, 7});
    }
};

TEST_F(ChartPlotTest, StackedBarsPiesAndTheNoValuesLabelWritePngs)
{
    const ChartSeries s = sample(14);
    ChartPlotOptions bars;
    bars.barWidth = 15;
    bars.tablet = true;
    const std::string barsPath = folder + "/bars.png";
    // The write reports success, and the file read back keeps the requested size.
    ASSERT_TRUE(writeChartPng(s, bars, QSize(640, 400), barsPath));
    QImage image(QString::fromStdString(barsPath));
    ASSERT_EQ(image.size(), QSize(640, 400));
    // Art is the first group: its colour fills the left edge of the full-height bars.
    EXPECT_GT(pixelsNear(image, QColor(209, 76, 35)), 50);
    EXPECT_GT(pixelsNear(image, QColor(247, 156, 50)), 50);
    // Weekend labels are red.
    EXPECT_GT(pixelsNear(image, QColor(255, 0, 0)), 5);

    ChartPlotOptions pie;
    pie.kind = ChartPlotOptions::Kind::Pie;
    const QImage pieImage = chartImage(s, pie, QSize(300, 300));
    // Slices shade from their colour to black: warm in the pie, the theme's blue outside it.
    const QColor inSlice = pieImage.pixelColor(110, 200), outside = pieImage.pixelColor(5, 5);
    EXPECT_GT(inSlice.red(), inSlice.blue() + 60);
    EXPECT_GT(outside.blue(), outside.red());

    ChartSeries empty;
    empty.valuesByDate.reset();
    stackSeries(empty, true);
    const QImage none = chartImage(empty, bars, QSize(400, 300));
    // An empty series draws something other than bars at the centre, so its pixel there differs
    // from a three-day chart's.
    EXPECT_NE(none.pixelColor(200, 150), chartImage(sample(3), bars, QSize(400, 300)).pixelColor(200, 150));
    ChartPlotOptions timeline;
    timeline.kind = ChartPlotOptions::Kind::Timeline;
    const QImage month = chartImage(sample(31), timeline, QSize(480, 120));
    EXPECT_GT(pixelsNear(month, QColor(209, 76, 35)), 50); // plain fills
    EXPECT_GT(pixelsNear(month, QColor(255, 0, 0)), 5);    // weekend marks
    // A zero-sized image and a path inside a folder that does not exist both make writeChartPng
    // return false.
    EXPECT_FALSE(writeChartPng(s, bars, QSize(0, 10), folder + "/x.png"));
    EXPECT_FALSE(writeChartPng(s, bars, QSize(10, 10), folder + "/missing/x.png"));

    // With ZORV_KEEP_CHART_PNG naming a folder the images, plus an entity-look money chart and a
    // timeline, are saved there; otherwise nothing is written.
    if (const char* keep = std::getenv("ZORV_KEEP_CHART_PNG")) {
        image.save(QString::fromStdString(std::string(keep) + "/bars.png"));
        pieImage.save(QString::fromStdString(std::string(keep) + "/pie.png"));
        none.save(QString::fromStdString(std::string(keep) + "/none.png"));
        ChartPlotOptions entity = bars;
        entity.entityLook = true;
        entity.tablet = false;
        entity.typeCriteria = TypeMoney;
        chartImage(sample(7), entity, QSize(480, 320)).save(QString::fromStdString(std::string(keep) + "/entity.png"));
        ChartPlotOptions timeline;
        timeline.kind = ChartPlotOptions::Kind::Timeline;
        chartImage(sample(31), timeline, QSize(480, 120)).save(QString::fromStdString(std::string(keep) + "/timeline.png"));
    }
}

// The month summary sits in a short strip: its y labels must not print over each other.
TEST_F(ChartPlotTest, TimelineYLabelsOfAShortPlotDoNotOverprint)
{
    ChartPlotOptions timeline;
    timeline.kind = ChartPlotOptions::Kind::Timeline;
    for (int height : {60, 120, 300}) {
        SCOPED_TRACE(height);
        const QImage image = chartImage(sample(31), timeline, QSize(480, height));
        // Rows of the label column with ink, grouped into runs: one run per label.
        int run = 0, tallest = 0, runs = 0;
        for (int y = 0; y < image.height(); ++y) {
            bool ink = false;
            // A row has ink when any of its first 38 pixels has lightness under 160. run counts
            // consecutive inked rows, and runs rises each time one starts.
            for (int x = 0; x < 38 && !ink; ++x)
                ink = image.pixelColor(x, y).lightness() < 160;
            run = ink ? run + 1 : 0;
            runs += run == 1;
            tallest = std::max(tallest, run);
        }
        // Labels printed over each other would merge into one tall run, so there must be at least
        // two runs and none above 22 rows.
        EXPECT_GE(runs, 2);
        EXPECT_LE(tallest, 22);
    }
}

TEST(ChartLayout, BarWidthsFollowTheStepAndRotatedLabelsThinOut)
{
    struct Width {
        Step step;
        bool tablet, entity;
        double points;
    };
    // Widths in points: day 10, week 20, month 25, quarter 35. Tablet or entity look widens them,
    // for example a day to 15 and a quarter on a tablet to 60.
    const Width widths[] = {
        {Step::day(), false, false, 10},  {Step::day(), true, false, 15},    {Step::day(), false, true, 15},
        {Step::week(), false, false, 20}, {Step::week(), true, false, 30},   {Step::month(), false, false, 25},
        {Step::month(), true, true, 30},  {Step::quarter(), false, false, 35}, {Step::quarter(), true, false, 60},
    };
    for (const Width& w : widths)
        EXPECT_EQ(barWidthForStep(w.step, w.tablet, w.entity), w.points)
            << periodKey(0, w.step) << " tablet " << w.tablet << " entity " << w.entity;

    // Labels 12 points high, rotated by π/4, need 12√2 ≈ 17 points between their anchors.
    const std::tuple<double, double, size_t> strides[] = {
        {40, 12, 1}, {17, 12, 1}, {16.9, 12, 2}, {8, 12, 3}, {1, 12, 17}, {0, 12, 1}};
    // The stride is the fewest anchors to step so that stride × spacing reaches 12√2: 16.9 needs
    // 2, 8 needs 3 (24 points) and 1 needs 17. A spacing of 0 gives 1.
    for (const auto& [spacing, height, stride] : strides)
        EXPECT_EQ(rotatedLabelStride(spacing, height), stride) << spacing;
}

TEST_F(ChartPlotTest, BarsTakeTheStepsWidthAndTheNoValuesLabelReads)
{
    ChartSeries s;
    s.dates = arrayWithDates(dayAt(2012, 1, 1), dayAt(2012, 6, 1), Step::month());
    s.dateStrings = datesAsPeriodKeys(s.dates, Step::month());
    ValueTable values;
    for (const auto& key : s.dateStrings)
        values["Math"][key] = 5.f;
    s.valuesByDate = values;
    stackSeries(s, true);
    ChartPlotOptions monthly;
    // A month step without tablet or entity look takes 25-point bars, as the widths above show.
    monthly.step = Step::month();
    const QImage image = chartImage(s, monthly, QSize(640, 480));
    // Along a line just above the axis, the first bar is the first run of pixels unlike the background.
    const int y = 480 - 80 - 10;
    const QRgb background = image.pixel(55, y);
    int first = -1, last = -1;
    for (int x = 55; x < 640; ++x) {
        // A pixel counts as bar when its gray or red level differs from the background sampled at
        // x 55 by more than 8.
        const bool bar = std::abs(qGray(image.pixel(x, y)) - qGray(background)) > 8 ||
                         std::abs(qRed(image.pixel(x, y)) - qRed(background)) > 8;
        if (bar && first < 0)
            first = x;
        if (!bar && first >= 0) {
            last = x;
            break;
        }
    }
    ASSERT_GE(first, 0);
    // The first run's width must match the 25-point month bar within 2 pixels.
    EXPECT_NEAR(last - first, 25, 2);

    ChartSeries empty;
    empty.valuesByDate.reset();
    stackSeries(empty, true);
    const QImage none = chartImage(empty, ChartPlotOptions{}, QSize(400, 300));
    // Inside the label's box the text stands out from its background.
    int darkest = 255, lightest = 0;
    // The scan stays 12 pixels inside the box's sides and 8 inside its top and bottom, so only the
    // label's text and fill are measured.
    for (int py = 125 + 8; py < 175 - 8; ++py)
        for (int px = 140 + 12; px < 260 - 12; ++px) {
            darkest = std::min(darkest, qGray(none.pixel(px, py)));
            lightest = std::max(lightest, qGray(none.pixel(px, py)));
        }
    EXPECT_GE(lightest - darkest, 100);
    if (const char* keep = std::getenv("ZORV_KEEP_CHART_PNG")) {
        image.save(QString::fromStdString(std::string(keep) + "/monthly.png"));
        none.save(QString::fromStdString(std::string(keep) + "/none-dark.png"));
        ChartPlotOptions small;
        chartImage(sample(31), small, QSize(240, 180)).save(QString::fromStdString(std::string(keep) + "/small.png"));
    }
}

} // namespace zorv::reports_test
