#pragma once

#include "chart_view.h"
#include "reports/chart_page.h"
#include "reports/chart_query.h"

#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace zorv {

// The chart of one course, task or tag under its detail screen: four bar pages (daily, weekly,
// monthly, quarterly) of hours, amounts or both, stacked by task (by course for a tag), optionally
// split by tag, read by SQL from the store file. The base date is the moment the chart is made;
// the arrows move the page back and forth by whole periods. The kind of figures and the tag split
// are kept in the settings for every entity chart. A ChartView draws it.
class EntityChartController : public zorv::ChartSource {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString uri READ uri WRITE setUri NOTIFY criteriaChanged)
    Q_PROPERTY(bool tablet READ tablet WRITE setTablet NOTIFY criteriaChanged)
    Q_PROPERTY(int page READ page WRITE setPage NOTIFY criteriaChanged)
    // 0 time, 1 money, 2 both (only while cost rates exist); stored for every entity chart.
    Q_PROPERTY(int type READ type WRITE setType NOTIFY criteriaChanged)
    Q_PROPERTY(bool tags READ tags WRITE setTags NOTIFY criteriaChanged)
    Q_PROPERTY(int dateOffset READ dateOffset NOTIFY criteriaChanged)
    Q_PROPERTY(QStringList pageTitles READ pageTitles CONSTANT)
    Q_PROPERTY(QStringList typeTitles READ typeTitles NOTIFY typeTitlesChanged)
    // A tag's chart offers no tag split.
    Q_PROPERTY(bool tagSwitchOffered READ tagSwitchOffered NOTIFY criteriaChanged)
public:
    explicit EntityChartController(QObject* parent = nullptr);
    ~EntityChartController() override;

    QString uri() const { return uri_; }
    void setUri(const QString& uri);
    bool tablet() const { return tablet_; }
    void setTablet(bool tablet);
    int page() const { return page_; }
    void setPage(int page);
    int type() const { return type_; }
    void setType(int type);
    bool tags() const { return tags_; }
    void setTags(bool on);
    int dateOffset() const { return dateOffset_; }
    QStringList pageTitles() const;
    QStringList typeTitles() const { return typeTitles_; }
    bool tagSwitchOffered() const;

    // One period back (+1) or forth (-1).
    Q_INVOKABLE void moveBy(int periods);
    // Runs the page's query again (the screen shows changed data).
    Q_INVOKABLE void reload();

    // The criteria of the shown page and its period, for the record at uri.
    reports::ChartCriteria criteria() const;
    reports::PagePeriod period() const;
    int columns() const;
    Instant baseDate() const { return baseDate_; }
    void setBaseDate(Instant baseDate) { baseDate_ = baseDate; }

    reports::ChartPlotOptions plotOptions() const override;

signals:
    void criteriaChanged();
    void typeTitlesChanged();

private:
    std::string entityName() const;

    QString uri_;
    bool tablet_ = false;
    int page_ = 0;
    int type_ = 0;
    bool tags_ = false;
    int dateOffset_ = 0;
    Instant baseDate_ = 0;
    // Changed only when cost rates come or go: the segments are not made anew on every reload.
    QStringList typeTitles_;
};

} // namespace zorv
