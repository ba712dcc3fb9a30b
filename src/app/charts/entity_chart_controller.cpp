/*
 * Drives the bar chart of one project, task or tag record. The uri picks the entity and primary
 * key, the page, offset and base date pick the period, and type and tag switch pick the figures.
 * Each setter emits criteriaChanged and calls reload, which runs a SQL query on the shared store
 * connection and passes the series to setSeries for the ChartView. The type and tag choices are
 * saved to the settings and read back by the constructor.
 */
#include "entity_chart_controller.h"

#include "reports/chart_page.h"
#include "reports/chart_plot.h"
#include "services/derived_lookups.h"
#include "services/mediator_factory.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"

#include <QDateTime>

namespace zorv {

namespace {

namespace keys = settings_keys;

// The entity name in an object URI ("x-coredata://STORE/Project/p12" -> "Project").
std::string entityOfURI(const QString& uri)
{
    const QStringList parts = uri.split('/');
    // A URI without '/' has a single part, which gives an empty name, and reload then charts
    // nothing.
    return parts.size() >= 2 ? parts[parts.size() - 2].toStdString() : std::string();
}

// A stored choice of a segmented control; out of range gives the default, except the tag
// switch's "on" (1), which a one-segment control keeps.
int storedSegment(std::string_view key, int segments)
{
    const auto v = static_cast<int>(SettingsStore::shared().integer(key));
    // With two segments, a stored 2 or -1 gives 0 while 1 stays; with one segment, 1 stays 1,
    // which is how the tag switch reads back on.
    return v < 0 || (v >= segments && v != 1) ? 0 : v;
}

QStringList typeTitlesNow()
{
    QStringList out{QStringLiteral("Time"), QStringLiteral("Money")};
    // The third choice exists only while cost data is configured.
    if (derived::isCostDataConfigured())
        out << QStringLiteral("Time & Money");
    return out;
}

} // namespace

EntityChartController::EntityChartController(QObject* parent) : ChartSource(parent)
{
    // The base date is fixed at construction; dateOffset counts periods back from it.
    baseDate_ = instantFromUnix(static_cast<double>(QDateTime::currentSecsSinceEpoch()));
    typeTitles_ = typeTitlesNow();
    type_ = storedSegment(keys::EntityChartTypeCriteria, int(typeTitles_.size()));
    // The tag split is on only when the stored value is exactly 1.
    tags_ = storedSegment(keys::EntityChartTagCriteria, 1) == 1;
}

EntityChartController::~EntityChartController() = default;

std::string EntityChartController::entityName() const { return entityOfURI(uri_); }

void EntityChartController::setUri(const QString& uri)
{
    if (uri == uri_)
        return;
    uri_ = uri;
    // A new record starts again at the current period.
    dateOffset_ = 0;
    emit criteriaChanged();
    reload();
}

void EntityChartController::setTablet(bool tablet)
{
    if (tablet == tablet_)
        return;
    tablet_ = tablet;
    emit criteriaChanged();
    reload();
}

void EntityChartController::setPage(int page)
{
    // Only pages 0 to 3 exist, matching pageTitles and the column tables; other values are
    // ignored.
    if (page == page_ || page < 0 || page > 3)
        return;
    page_ = page;
    emit criteriaChanged();
    reload();
}

void EntityChartController::setType(int type)
{
    // Bounded by the current titles, so type 2 is rejected while no cost data is configured.
    if (type == type_ || type < 0 || type >= typeTitles().size())
        return;
    type_ = type;
    SettingsStore::shared().set(keys::EntityChartTypeCriteria, type);
    emit criteriaChanged();
    reload();
}

void EntityChartController::setTags(bool on)
{
    if (on == tags_)
        return;
    tags_ = on;
    SettingsStore::shared().set(keys::EntityChartTagCriteria, on ? 1 : 0);
    emit criteriaChanged();
    reload();
}

QStringList EntityChartController::pageTitles() const
{
    return {QStringLiteral("Daily"), QStringLiteral("Weekly"), QStringLiteral("Monthly"), QStringLiteral("Quarterly")};
}


bool EntityChartController::tagSwitchOffered() const { return entityName() != "Tag"; }

void EntityChartController::moveBy(int periods)
{
    // The first page shown is the current period; later ones are not offered.
    const int offset = std::max(0, dateOffset_ + periods);
    if (offset == dateOffset_)
        return;
    dateOffset_ = offset;
    emit criteriaChanged();
    reload();
}

int EntityChartController::columns() const
{
    static const int phone[] = {7, 8, 6, 4};
    static const int pad[] = {21, 12, 12, 4};
    // Columns per page index: the daily page has 7 on a phone and 21 on a tablet.
    return tablet_ ? pad[page_] : phone[page_];
}

reports::ChartCriteria EntityChartController::criteria() const
{
    reports::ChartCriteria c;
    const std::string entity = entityName();
    c.type = type_;
    // A tag chart stacks by course, every other chart by task, and a tag chart never splits by
    // tag, even with tags_ on.
    c.group = entity == "Tag" ? reports::GroupCourse : reports::GroupTask;
    c.tags = tags_ && entity != "Tag";
    c.filter = entity == "Project" ? reports::FilterCourse : entity == "Task" ? reports::FilterTask : reports::FilterTag;
    // A uri without a readable primary key filters on 0.
    c.filterPk = reports::primaryKeyOfURI(uri_.toStdString()).value_or(0);
    return c;
}

reports::PagePeriod EntityChartController::period() const { return reports::pagePeriod(baseDate_, page_, dateOffset_, columns()); }

void EntityChartController::reload()
{
    // The cost-data titles are checked again on every reload; when the third choice goes away, a
    // type of 2 falls back to 0.
    if (QStringList titles = typeTitlesNow(); titles != typeTitles_) {
        typeTitles_ = titles;
        if (type_ >= typeTitles_.size())
            type_ = 0;
        emit typeTitlesChanged();
    }
    reports::ChartSeries series;
    const std::string entity = entityName();
    // Any other entity, or no open connection, gives an empty series, so empty becomes true.
    if (entity == "Project" || entity == "Task" || entity == "Tag") {
        if (sqlite3* db = storeConnection()) {
            const reports::PagePeriod p = period();
            series = reports::prepareChartSeries(criteria(), p.from, p.end, p.step, db);
        }
    }
    setSeries(std::move(series));
}

reports::ChartPlotOptions EntityChartController::plotOptions() const
{
    reports::ChartPlotOptions options;
    options.kind = reports::ChartPlotOptions::Kind::Bars;
    options.typeCriteria = type_;
    // Taken from criteria, so the drawing groups the same way as the query.
    options.groupCriteria = criteria().group;
    options.step = reports::stepForDateCriteria(page_);
    options.tablet = tablet_;
    options.entityLook = true;
    return options;
}

} // namespace zorv
