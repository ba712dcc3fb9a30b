#pragma once

#include "reports/chart_series.h"

#include <QImage>
#include <QRectF>
#include <QSize>

#include <string>

class QPainter;

namespace zorv::reports {

struct ChartPlotOptions {
    // Timeline: the month summary's plain bars per day, marked "▪" below (red on non-working days).
    enum class Kind { Bars, Pie, Timeline };
    Kind kind = Kind::Bars;
    int typeCriteria = TypeTime;
    int groupCriteria = GroupCourse;
    Step step = Step::day();   // chooses the x labels
    double barWidth = 0;       // points; 0 takes the step's width (barWidthForStep)
    bool tablet = false;       // the legend and the larger no-values label
    bool entityLook = false;   // the entity charts: no background, tighter margins, small black labels
};

// The bar width in points of a bar page at this step: day 10 (tablet 15; entity charts 15), week
// 20 / 30, month 25 / 30, quarter and year 35 / 60.
double barWidthForStep(const Step& step, bool tablet, bool entityLook);
// Every how many'th label of an axis is drawn so that labels rotated by π/4, `spacing` points
// apart along the axis, do not overprint each other.
size_t rotatedLabelStride(double spacing, double labelHeight);

// Draws one chart page into the rectangle: stacked bars with their axes and labels, or a pie,
// or the no-values label when the series has no groups.
void drawChart(QPainter& painter, const QRectF& rect, const ChartSeries& series, const ChartPlotOptions& options);
QImage chartImage(const ChartSeries& series, const ChartPlotOptions& options, QSize size);
// The picture as PNG bytes; empty when it cannot be made.
std::string chartPngBytes(const ChartSeries& series, const ChartPlotOptions& options, QSize size);
// False when the picture cannot be written.
bool writeChartPng(const ChartSeries& series, const ChartPlotOptions& options, QSize size, const std::string& path);

} // namespace zorv::reports
