#pragma once

#include "reports/chart_plot.h"
#include "reports/chart_series.h"

#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <string>

struct sqlite3;

namespace zorv {

namespace reports {
class ChartDatabase;
}

// What a chart view draws: a series and how to draw it. The controllers of the charts own their
// criteria and their figures; the view only paints what its source holds.
class ChartSource : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool empty READ empty NOTIFY seriesChanged)
public:
    using QObject::QObject;

    const reports::ChartSeries& series() const { return series_; }
    bool empty() const { return series_.groupNames.empty(); }
    virtual reports::ChartPlotOptions plotOptions() const { return {}; }

    // The read connection the charts of the current store share; nothing while no store is open.
    // The store may be rebuilt under another file, which opens a new one.
    static sqlite3* storeConnection();

signals:
    void seriesChanged();

protected:
    void setSeries(reports::ChartSeries series);

private:
    reports::ChartSeries series_;
};

// Paints its source's series; repaints when the series or the source changes.
class ChartView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zorv::ChartSource* source READ source WRITE setSource NOTIFY sourceChanged)
public:
    explicit ChartView(QQuickItem* parent = nullptr);

    ChartSource* source() const { return source_; }
    void setSource(ChartSource* source);

    void paint(QPainter* painter) override;

signals:
    void sourceChanged();

private:
    QPointer<ChartSource> source_;
};

} // namespace zorv
