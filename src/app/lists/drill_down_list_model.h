#pragma once

#include "models/live_list_model.h"
#include "util/notifications.h"

#include <QtQml/qqmlregistration.h>

namespace zorv {

class Mediator;

// The records that belong to one record: the courses of a tag, the tasks of a course or a tag,
// the time entries, expenses and events of a course, task or tag. The opener names the kind and
// the owning record; the query follows from the two. Dated lists are grouped by day.
class DrillDownListModel : public zorv::LiveListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged)
    Q_PROPERTY(QString query READ query NOTIFY queryChanged)
    Q_PROPERTY(QString ownerUri READ ownerUri WRITE setOwnerUri NOTIFY ownerUriChanged)
    Q_PROPERTY(bool allowAdd READ allowAdd WRITE setAllowAdd NOTIFY allowAddChanged)
    Q_PROPERTY(QString title READ title NOTIFY kindChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString countText READ countText NOTIFY countTextChanged)
public:
    explicit DrillDownListModel(QObject* parent = nullptr);

    // "courses", "tasks", "timeEntries", "expenses" or "events".
    QString kind() const { return kind_; }
    void setKind(const QString& kind);
    // The predicate of the list, with one %@ for the owner; empty when the owner has no such list.
    QString query() const { return query_; }
    static QString queryFor(const std::string& ownerEntity, const QString& kind);
    QString ownerUri() const { return ownerUri_; }
    void setOwnerUri(const QString& uri);
    bool allowAdd() const { return allowAdd_; }
    void setAllowAdd(bool on);
    QString title() const;
    QString searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    QString countText() const { return countText_; }

    // Fetches again (when the list appears, and after a detail screen opened from it changed a record).
    Q_INVOKABLE void reload();
    Q_INVOKABLE QString uriAt(int row) const;

signals:
    void kindChanged();
    void queryChanged();
    void ownerUriChanged();
    void allowAddChanged();
    void searchTextChanged();
    void countTextChanged();

private:
    Mediator* mediator() const;
    void updateCount();

    QString kind_;
    QString query_;
    QString ownerUri_;
    bool allowAdd_ = false;
    QString searchText_;
    QString countText_;
    ObserverHandle dataObserver_;
};

} // namespace zorv
