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
    double barWidth = 10;      // points
    bool tablet = false;       // the legend and the larger no-values label
    bool entityLook = false;   // the entity charts: no background, tighter margins, small black labels
};

// Draws one chart page into the rectangle: stacked bars with their axes and labels, or a pie,
// or the no-values label when the series has no groups.
void drawChart(QPainter& painter, const QRectF& rect, const ChartSeries& series, const ChartPlotOptions& options);
QImage chartImage(const ChartSeries& series, const ChartPlotOptions& options, QSize size);
// False when the picture cannot be written.
bool writeChartPng(const ChartSeries& series, const ChartPlotOptions& options, QSize size, const std::string& path);

} // namespace zorv::reports
