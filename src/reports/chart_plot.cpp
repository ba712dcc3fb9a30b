/*
 * Paints report charts with Qt onto a QPainter or into a PNG: stacked bars with rotated axis
 * labels and an optional legend, pie slices, or the month timeline. drawChart fills the
 * background, picks margins and the drawing routine by the options' kind, then overlays a
 * no-values box when the series has no groups. chartImage renders into an ARGB image, which
 * chartPngBytes and writeChartPng then save. Group colours come from colorForGroup or
 * colorForBoolean, and each pass that picks them is followed by resetLastDispensedColor.
 */
#include "reports/chart_plot.h"

#include "format/model_formatters.h"
#include "reports/export.h"
#include "shell/user_settings.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zorv::reports {

namespace {

// The "Stocks" theme: a dark blue graph with light texts.
const QColor ThemeTop(44, 62, 86);
const QColor ThemeBottom(10, 16, 26);
const QColor ThemeText(235, 238, 242);
const QColor GridColor(255, 255, 255, 40);

// Points kept clear on each side of the chart rectangle before the plot area starts.
struct Margins {
    double left, top, right, bottom;
};

QColor toQColor(Rgb c) { return QColor(c.r, c.g, c.b); }

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string groupLabel(const std::string& name, int groupCriteria)
{
    // Billability groups are named "0" for billable rows; any other name reads as non billable.
    if (groupCriteria == GroupBillability)
        return localized(name == "0" ? "Billable" : "Non billable");
    return name;
}

Rgb groupColor(const std::string& name, int groupCriteria)
{
    // The same "0" rule picks the billable colour; every other criteria colours by group name.
    return groupCriteria == GroupBillability ? colorForBoolean(name == "0") : colorForGroup(name);
}

std::string yLabel(double value, int typeCriteria)
{
    // Zero gets no label, so the axis origin stays blank and the loops below skip it.
    if (value == 0)
        return {};
    // Tick values are rounded to whole numbers: 4 becomes "4:00" for time, and for amounts the
    // currency symbol, when set, goes in front.
    const std::string number = std::to_string(static_cast<long long>(std::llround(value)));
    if (typeCriteria == TypeTime)
        return number + ":00";
    return UserSettings::instance().currencySymbol().value_or("") + number;
}

void drawNoValues(QPainter& p, const QRectF& rect, bool tablet)
{
    // Never wider or taller than the chart: a narrow chart shows the whole box, its text shrunk.
    const QSizeF size = (tablet ? QSizeF(240, 100) : QSizeF(120, 50)).boundedTo(rect.size() - QSizeF(8, 8));
    // The box is centred on the chart, whatever its shrunk size.
    const QRectF box(rect.center() - QPointF(size.width() / 2, size.height() / 2), size);
    p.save();
    // Translucent grey over grey text reads poorly on the dark theme: the box is nearly opaque
    // and the text dark and opaque.
    p.setOpacity(0.85);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(211, 211, 211));
    p.drawRoundedRect(box, 10, 10);
    p.setOpacity(1);
    QFont font;
    font.setBold(true);
    font.setPointSizeF(tablet ? 30 : 15);
    const QString text = qs(localized(noValuesText()));
    // Shrunk to fit the width.
    while (font.pointSizeF() > 6 && (QFontMetricsF(font).horizontalAdvance(text) > box.width() - 8 ||
                                     QFontMetricsF(font).height() > box.height() - 4))
        font.setPointSizeF(font.pointSizeF() - 1);
    // When even 6 points overflows the box's width or height, the font stays at 6 and the text may
    // overprint the edges.
    p.setFont(font);
    p.setPen(QColor(64, 64, 64));
    p.drawText(box, Qt::AlignCenter, text);
    p.restore();
}

// The legend's labels flowing in lines; returns the block's height.
double drawLegend(QPainter& p, const QRectF& rect, const ChartSeries& s, int groupCriteria, bool measureOnly)
{
    QFont font;
    font.setBold(true);
    font.setPointSizeF(12);
    struct Item {
        QString text;
        QColor color;
        QSizeF size;
        QFont font;
    };
    // The flow starts with one empty line, so the first item never wraps even when it is wider
    // than maxLine.
    std::vector<std::vector<Item>> lines(1);
    double lineWidth = 0;
    const double maxLine = rect.width() - 20;
    for (const auto& name : s.groupNames) {
        Item item{qs(groupLabel(name, groupCriteria)), toQColor(groupColor(name, groupCriteria)), {}, font};
        // Each label shrinks one point at a time until it is at most 200 points wide or reaches 6
        // points; text still wider is elided when drawn.
        while (item.font.pointSizeF() > 6 && QFontMetricsF(item.font).horizontalAdvance(item.text) > 200)
            item.font.setPointSizeF(item.font.pointSizeF() - 1);
        QFontMetricsF m(item.font);
        item.size = QSizeF(std::min(200.0, m.horizontalAdvance(item.text)), m.height());
        // Items stand 10 points apart, and a new line starts when the next item would pass the
        // rect width less 20: in a rect 300 wide, items of 150 and 140 need 300 > 280, so the
        // second item wraps.
        if (!lines.back().empty() && lineWidth + 10 + item.size.width() > maxLine) {
            lines.emplace_back();
            lineWidth = 0;
        }
        lineWidth += (lines.back().empty() ? 0 : 10) + item.size.width();
        lines.back().push_back(item);
    }
    // groupColor may have dispensed colours above, so the dispenser is reset before the caller
    // picks colours again.
    resetLastDispensedColor();
    double height = 0, width = 0;
    std::vector<double> widths, heights;
    for (const auto& line : lines) {
        double w = 0, h = 0;
        for (const auto& item : line) {
            w += (w > 0 ? 10 : 0) + item.size.width();
            h = std::max(h, item.size.height());
        }
        widths.push_back(w);
        heights.push_back(h);
        width = std::max(width, w);
        height += h;
    }
    // Lines stand 5 points apart; lines always holds at least one entry, so the count never goes
    // below zero.
    height += 5 * (lines.size() - 1);
    // With no groups the block takes no room, whether the call only measures or also draws.
    if (measureOnly || s.groupNames.empty())
        return s.groupNames.empty() ? 0 : height;
    // Every line starts at the left edge of the widest line, centred in rect, and the whole block
    // ends 15 points above the rect's bottom.
    const double left = rect.left() + (rect.width() - width) / 2;
    double y = rect.bottom() - 15 - height;
    p.save();
    for (size_t l = 0; l < lines.size(); ++l) {
        double x = left;
        for (const auto& item : lines[l]) {
            p.setFont(item.font);
            p.setPen(item.color);
            p.drawText(QRectF(x, y, item.size.width(), item.size.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(item.font).elidedText(item.text, Qt::ElideRight, item.size.width()));
            x += item.size.width() + 10;
        }
        y += heights[l] + 5;
    }
    p.restore();
    return height;
}

void drawBars(QPainter& p, const QRectF& rect, const ChartSeries& s, const ChartPlotOptions& o, Margins m)
{
    // On a tablet the legend's height first joins the bottom margin, so the plot stops above the
    // place where the legend is drawn at the end.
    if (o.tablet && !s.groupNames.empty())
        m.bottom += drawLegend(p, rect, s, o.groupCriteria, true);
    const QRectF plot(rect.left() + m.left, rect.top() + m.top, rect.width() - m.left - m.right,
                      rect.height() - m.top - m.bottom);
    if (plot.width() <= 0 || plot.height() <= 0)
        return;
    // One unit more than there are dates leaves half a column free on each side: with 3 dates, bar
    // i stands at i/4 of the plot width.
    const double xUnits = static_cast<double>(s.dates.size() + 1);
    // 5% headroom is left above the tallest stack; an empty series still gets a range of 1, so py
    // never divides by zero.
    const double yMax = s.maxValue > 0 ? 1.05 * s.maxValue : 1.0;
    auto px = [&](double x) { return plot.left() + x / xUnits * plot.width(); };
    auto py = [&](double y) { return plot.bottom() - y / yMax * plot.height(); };

    const QColor text = o.entityLook ? QColor(Qt::black) : ThemeText;
    QFont labelFont;
    labelFont.setPointSizeF(o.entityLook ? 10 : 11);

    // Y axis: major ticks every ceil(max / 10), labels rotated by π/4, faint grid lines.
    double interval = std::ceil(s.maxValue / 10.0);
    if (interval <= 0)
        interval = 1;
    const double labelHeight = QFontMetricsF(labelFont).height();
    // The tick spacing in points decides how many intervals to skip: a maxValue of 37 gives
    // interval 4 and yMax 38.85, and if 4 units span fewer points than a rotated label needs, the
    // interval doubles or grows further.
    interval *= static_cast<double>(rotatedLabelStride(interval / yMax * plot.height(), labelHeight));
    p.save();
    p.setFont(labelFont);
    // An empty range (no values) has no ticks.
    for (double v = 0; s.maxValue > 0 && v <= yMax; v += interval) {
        const double y = py(v);
        p.setPen(QPen(GridColor, 0));
        // The entity look draws no grid lines, and the zero line is drawn later as the x axis.
        if (!o.entityLook && v > 0)
            p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        const std::string label = yLabel(v, o.typeCriteria);
        if (label.empty())
            continue;
        p.save();
        // Each label ends at its tick, 4 points left of the plot, and turns 45° counter-clockwise
        // around that point.
        p.translate(plot.left() - 4, y);
        p.rotate(-45);
        p.setPen(text);
        const QString t = qs(label);
        const double w = QFontMetricsF(labelFont).horizontalAdvance(t);
        p.drawText(QRectF(-w, -8, w, 16), Qt::AlignRight | Qt::AlignVCenter, t);
        p.restore();
    }
    p.restore();

    // Bars: one plot per group in order, each from 0 to its stacked value.
    // Bars never wider than most of their column, so that neighbours stay apart on small pictures.
    const double columnWidth = plot.width() / xUnits;
    // An explicit barWidth wins over barWidthForStep, and either one is capped at 80% of a column;
    // only half is kept because bars are centred on px(i).
    const double half =
        std::min(o.barWidth > 0 ? o.barWidth : barWidthForStep(o.step, o.tablet, o.entityLook), 0.8 * columnWidth) / 2;
    // Each group's bar starts at zero and later groups paint over earlier ones at the same date,
    // so what shows as a stack depends on the order of their tips.
    for (const auto& name : s.groupNames) {
        const QColor color = toQColor(groupColor(name, o.groupCriteria));
        for (size_t i = 1; i <= s.dates.size(); ++i) {
            auto tip = barTip(s, name, i);
            // Dates with no value, or a non-positive value, for the group draw nothing.
            if (!tip || *tip <= 0)
                continue;
            const QRectF bar(QPointF(px(static_cast<double>(i)) - half, py(*tip)),
                             QPointF(px(static_cast<double>(i)) + half, py(0)));
            // The gradient runs across the bar, from the group colour at its left edge to black at
            // its right edge.
            QLinearGradient fill(bar.topLeft(), bar.topRight());
            fill.setColorAt(0, color);
            fill.setColorAt(1, Qt::black);
            p.fillRect(bar, fill);
        }
    }
    resetLastDispensedColor();

    // X axis: a hairline and one rotated custom label per date at i + 1; "*" labels in red.
    p.save();
    p.setPen(QPen(Qt::black, 0));
    p.drawLine(QPointF(plot.left(), py(0)), QPointF(plot.right(), py(0)));
    p.setFont(labelFont);
    const auto labels = xLabelsForStep(s.dates, o.step);
    // Labels start 6 points below the axis line.
    const double offset = 2 + 4;
    // The column width serves as the label spacing: with columns 10 points apart and labels 14
    // points high, every second date is labelled.
    const size_t stride = rotatedLabelStride(columnWidth, labelHeight);
    for (size_t i = 0; i < labels.size(); i += stride) {
        std::string label = labels[i];
        QColor color = text;
        // A leading '*' from xLabelsForStep turns the label red and is not drawn itself.
        if (!label.empty() && label[0] == '*') {
            label.erase(0, 1);
            color = Qt::red;
        }
        const QString t = qs(label);
        const double w = QFontMetricsF(labelFont).horizontalAdvance(t);
        p.save();
        p.translate(px(static_cast<double>(i + 1)), py(0) + offset);
        p.rotate(-45);
        p.setPen(color);
        p.drawText(QRectF(-w, -8, w, 16), Qt::AlignRight | Qt::AlignVCenter, t);
        p.restore();
    }
    p.restore();

    // This is the real legend pass, drawn after the bars and axes, in the room measured at the
    // start.
    if (o.tablet)
        drawLegend(p, rect, s, o.groupCriteria, false);
}

void drawPie(QPainter& p, const QRectF& rect, const ChartSeries& s, const ChartPlotOptions& o, Margins m)
{
    const QRectF plot(rect.left() + m.left, rect.top() + m.top, rect.width() - m.left - m.right,
                      rect.height() - m.top - m.bottom);
    // The radius follows the whole rect, not the plot, so the margins only move the centre.
    const double radius = 0.8 * std::min(rect.width(), rect.height()) / 2;
    const QRectF pie(plot.center() - QPointF(radius, radius), QSizeF(2 * radius, 2 * radius));
    double total = 0;
    // Negative and missing values count as zero, and when nothing is left no pie is drawn.
    for (size_t i = 0; i < numberOfPieRecords(s); ++i)
        total += std::max(0.0f, pieValue(s, i).value_or(0));
    if (total <= 0)
        return;
    // From the top, clockwise.
    double angle = 90;
    p.save();
    p.setPen(Qt::NoPen);
    for (size_t i = 0; i < numberOfPieRecords(s); ++i) {
        const double value = std::max(0.0f, pieValue(s, i).value_or(0));
        if (value <= 0)
            continue;
        // Qt measures angles counter-clockwise in degrees, so a negative span turns clockwise: a
        // value of 25 out of 100 takes -90 degrees.
        const double span = -360.0 * value / total;
        QPainterPath slice(pie.center());
        slice.arcTo(pie, angle, span);
        slice.closeSubpath();
        // Each slice shades diagonally from its colour at the lower left of the pie's box to black
        // at the upper right.
        QLinearGradient fill(pie.bottomLeft(), pie.topRight());
        fill.setColorAt(0, toQColor(sliceColor(s, o.groupCriteria, i)));
        fill.setColorAt(1, Qt::black);
        p.fillPath(slice, fill);
        angle += span;
    }
    p.restore();
    resetLastDispensedColor();
}

// Weekday (1 = Sunday) of the instant in the device's time zone.
int localWeekday(Instant instant)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(ModelFormatters::timeZoneName())), status);
    calendar.setTime(unixFromInstant(instant) * 1000.0, status);
    const int weekday = calendar.get(UCAL_DAY_OF_WEEK, status);
    // On any ICU failure the weekday is taken in UTC instead, on the same 1 = Sunday scale.
    return U_FAILURE(status) ? utcWeekday(instant) : weekday;
}

void drawTimeline(QPainter& p, const QRectF& rect, const ChartSeries& s, const ChartPlotOptions& o)
{
    // A fixed 40-point column on the left holds the values, with 5 points above and a 15-point row
    // below for the day marks.
    const QRectF plot(rect.left() + 40, rect.top() + 5, rect.width() - 40, rect.height() - 5 - 15);
    if (plot.width() <= 0 || plot.height() <= 0)
        return;
    const double xUnits = static_cast<double>(s.dates.size() + 1);
    const double yMax = s.maxValue > 0 ? 1.05 * s.maxValue : 1.0;
    auto px = [&](double x) { return plot.left() + x / xUnits * plot.width(); };
    auto py = [&](double y) { return plot.bottom() - y / yMax * plot.height(); };
    QFont font("HelveticaNeue");
    font.setBold(true);
    font.setPointSizeF(11);
    p.save();
    p.setFont(font);
    double interval = std::ceil(s.maxValue / 10.0);
    if (interval <= 0)
        interval = 1;
    p.setPen(QColor(64, 64, 64));
    // A short plot has no room for every step's label: the ones that would overprint are left out.
    const double labelHeight = QFontMetricsF(font).height();
    // The start value lies far beyond any label, so the first non-empty label always draws; each
    // later one draws only when it sits at least a line height above the last one drawn.
    double lastLabelY = 1e300;
    for (double v = 0; s.maxValue > 0 && v <= yMax; v += interval) {
        const std::string label = yLabel(v, o.typeCriteria);
        if (label.empty() || lastLabelY - py(v) < labelHeight)
            continue;
        p.drawText(QRectF(rect.left(), py(v) - 8, 36, 16), Qt::AlignRight | Qt::AlignVCenter, qs(label));
        lastLabelY = py(v);
    }
    for (const auto& name : s.groupNames) {
        // Unlike drawBars, the timeline colours every group with colorForGroup, billability
        // included, and draws flat bars 11 points wide.
        const QColor color = toQColor(colorForGroup(name));
        for (size_t i = 1; i <= s.dates.size(); ++i)
            if (auto tip = barTip(s, name, i); tip && *tip > 0)
                p.fillRect(QRectF(QPointF(px(static_cast<double>(i)) - 5.5, py(*tip)),
                                  QPointF(px(static_cast<double>(i)) + 5.5, py(0))),
                           color);
    }
    resetLastDispensedColor();
    for (size_t i = 0; i < s.dates.size(); ++i) {
        // Dates are judged by their weekday in the device's time zone against the user's
        // non-working days.
        const bool nonWorking = UserSettings::instance().isNonWorkingDay(localWeekday(s.dates[i]));
        p.setPen(nonWorking ? QColor(Qt::red) : QColor(64, 64, 64));
        p.drawText(QRectF(px(static_cast<double>(i + 1)) - 8, plot.bottom(), 16, 15), Qt::AlignCenter,
                   QString::fromUtf8("\u25AA"));
    }
    p.restore();
}

} // namespace

// Bar widths per period; the final 10 is reached only by a Period value outside the switch.
double barWidthForStep(const Step& step, bool tablet, bool entityLook)
{
    switch (periodOf(step)) {
    case Period::Day: return tablet || entityLook ? 15 : 10;
    case Period::Week: return tablet ? 30 : 20;
    case Period::Month: return tablet ? 30 : 25;
    case Period::Quarter:
    case Period::Year: return tablet ? 60 : 35;
    }
    return 10;
}

size_t rotatedLabelStride(double spacing, double labelHeight)
{
    // Parallel lines at π/4 whose anchors are `spacing` apart lie spacing / √2 apart.
    if (!(spacing > 0))
        return 1;
    // A label 14 high needs 19.8 points between anchors; the small epsilon keeps an exact ratio of
    // 1 at stride 1 rather than 2.
    const double needed = labelHeight * std::numbers::sqrt2;
    return std::max<size_t>(1, static_cast<size_t>(std::ceil(needed / spacing - 1e-9)));
}

void drawChart(QPainter& p, const QRectF& rect, const ChartSeries& s, const ChartPlotOptions& o)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The entity charts and the timeline have no theme fill; white stands for the page behind them.
    if (o.entityLook || o.kind == ChartPlotOptions::Kind::Timeline) {
        p.fillRect(rect, Qt::white);
    } else {
        QLinearGradient background(rect.topLeft(), rect.bottomLeft());
        background.setColorAt(0, ThemeTop);
        background.setColorAt(1, ThemeBottom);
        p.fillRect(rect, background);
    }
    // Entity charts leave no top margin and 30 points on each side; for pies, below, the right
    // margin is reused on the left and the top margin at the bottom, so the pie sits centred.
    Margins m = o.entityLook ? Margins{30, 0, 30, 60} : Margins{50, 20, 20, 80};
    if (o.kind == ChartPlotOptions::Kind::Timeline) {
        drawTimeline(p, rect, s, o);
    } else if (o.kind == ChartPlotOptions::Kind::Pie) {
        m.left = m.right;
        m.bottom = m.top;
        drawPie(p, rect, s, o, m);
    } else {
        drawBars(p, rect, s, o, m);
    }
    // The no-values box is drawn on top of whatever the kind drew, only when the series has no
    // groups and the rect has an area.
    if (s.groupNames.empty() && rect.width() > 0 && rect.height() > 0)
        drawNoValues(p, rect, o.tablet);
    p.restore();
}

QImage chartImage(const ChartSeries& series, const ChartPlotOptions& options, QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // The image starts transparent; drawChart then covers the whole rect with white or the theme
    // gradient.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawChart(painter, QRectF(QPointF(0, 0), QSizeF(size)), series, options);
    // Painting ends here, before the image is returned.
    painter.end();
    return image;
}

std::string chartPngBytes(const ChartSeries& series, const ChartPlotOptions& options, QSize size)
{
    // An empty size gives no bytes rather than an image with no pixels.
    if (size.width() <= 0 || size.height() <= 0)
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer writes into bytes, which hold the PNG once save succeeds.
    buffer.open(QIODevice::WriteOnly);
    if (!chartImage(series, options, size).save(&buffer, "PNG"))
        return {};
    return bytes.toStdString();
}

bool writeChartPng(const ChartSeries& series, const ChartPlotOptions& options, QSize size, const std::string& path)
{
    if (size.width() <= 0 || size.height() <= 0)
        return false;
    return chartImage(series, options, size).save(QString::fromStdString(path), "PNG");
}

} // namespace zorv::reports
