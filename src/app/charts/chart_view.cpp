/*
 * ChartSource holds a series and its plot options for a ChartView to paint, and gives the charts
 * one SQLite read connection per store file. ChartView repaints when its source emits
 * seriesChanged or when it is given another source.
 */
#include "chart_view.h"

#include "reports/chart_query.h"
#include "services/mediator_factory.h"
#include "store/context.h"
#include "store/database.h"

#include <QPainter>

namespace zorv {

void ChartSource::setSeries(reports::ChartSeries series)
{
    series_ = std::move(series);
    emit seriesChanged();
}

sqlite3* ChartSource::storeConnection()
{
    // Main thread only, as the screens are.
    static std::unique_ptr<reports::ChartDatabase> db;
    static std::string dbPath;
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured())
        return nullptr;
    const std::string path = f.context().store()->path();
    // A changed store path, or an earlier failed open, opens a fresh connection; if the open
    // fails, db is reset so the next call tries again.
    if (!db || path != dbPath) {
        db = std::make_unique<reports::ChartDatabase>();
        dbPath = path;
        if (!db->open(path))
            db.reset();
    }
    return db ? db->handle() : nullptr;
}

ChartView::ChartView(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setOpaquePainting(true);
    setFillColor(Qt::white);
}

void ChartView::setSource(ChartSource* source)
{
    if (source == source_)
        return;
    // Disconnects the old source so its series changes stop repainting this view.
    if (source_)
        disconnect(source_, nullptr, this, nullptr);
    source_ = source;
    if (source_)
        connect(source_, &ChartSource::seriesChanged, this, [this] { update(); });
    emit sourceChanged();
    update();
}

void ChartView::paint(QPainter* painter)
{
    // With no source, only the white fill is painted.
    if (source_)
        reports::drawChart(*painter, boundingRect(), source_->series(), source_->plotOptions());
}

} // namespace zorv
