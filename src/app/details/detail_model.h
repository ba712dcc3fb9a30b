#pragma once

#include "store/record.h"
#include "util/notifications.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <string>

namespace zorv {

struct DetailTotals;
struct TotalsQueries;

// The detail screen of a course, a task or a tag in view mode: its title, its rows by section,
// the totals section and where each row leads. Recomputed when shown and whenever the services
// behind it report a change.
class DetailModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString uri READ uri WRITE setUri NOTIFY uriChanged)
    Q_PROPERTY(QString kind READ kind NOTIFY changed) // "course", "task", "tag" or ""
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QVariantList totals READ totals NOTIFY changed)
    Q_PROPERTY(bool canReport READ canReport NOTIFY changed)
    Q_PROPERTY(QString courseUri READ courseUri NOTIFY changed)
    Q_PROPERTY(QString taskUri READ taskUri NOTIFY changed)
public:
    // Row codes of the totals section.
    enum TotalsCode { PlannedEffort = 1000, ActualTime = 1001, BillableTime = 1002, NonBillableTime = 1003,
                      Expenses = 1004, BillableExpenses = 1005, NonBillableExpenses = 1006, TotalCost = 1007 };
    Q_ENUM(TotalsCode)

    explicit DetailModel(QObject* parent = nullptr);

    QString uri() const { return uri_; }
    void setUri(const QString& uri);
    QString kind() const;
    QString title() const;
    QVariantList rows() const { return rows_; }
    QVariantList totals() const { return totals_; }
    // Report Time and Report Expense: a course not archived, a task not complete.
    bool canReport() const;
    QString courseUri() const;
    QString taskUri() const;

    // Reads the record again and recomputes its rows and totals (when the screen is shown).
    Q_INVOKABLE void reload();

    static TotalsQueries queriesFor(const std::string& entityName);
    static DetailTotals calculateTotals(const RecordPtr& owner, const TotalsQueries& queries);
    // The totals rows ({"code", "label", "value"}) in their order, under their conditions.
    static QVariantList totalsRows(const DetailTotals& totals, bool costDataConfigured);

signals:
    void uriChanged();
    void changed();

private:
    void buildRows();
    void scheduleReload();

    QString uri_;
    RecordPtr record_;
    QVariantList rows_;
    QVariantList totals_;
    bool reloadPending_ = false;
    ObserverHandle dataObserver_;
};

} // namespace zorv
