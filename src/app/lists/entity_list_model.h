#pragma once

#include "models/live_list_model.h"
#include "util/notifications.h"

#include <QtQml/qqmlregistration.h>

namespace zorv {

class Mediator;

// A top-level list (courses, tasks, tags, clients): the live query of the chosen sort segment,
// the search, the count line, and the reactions to "dataHasBeenUpdated".
class EntityListModel : public zorv::LiveListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged)
    Q_PROPERTY(QString title READ title NOTIFY kindChanged)
    Q_PROPERTY(QStringList sortTitles READ sortTitles NOTIFY kindChanged)
    Q_PROPERTY(int sortIndex READ sortIndex WRITE setSortIndex NOTIFY sortIndexChanged)
    Q_PROPERTY(int sortType READ sortType NOTIFY sortIndexChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString countText READ countText NOTIFY countTextChanged)
public:
    explicit EntityListModel(QObject* parent = nullptr);

    QString kind() const { return kind_; }
    void setKind(const QString& kind);
    QString title() const;
    QStringList sortTitles() const;
    int sortIndex() const { return sortIndex_; }
    void setSortIndex(int index);
    int sortType() const;
    QString searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    QString countText() const { return countText_; }

    // Rebuilds the query (after a store reset or the demo data).
    Q_INVOKABLE void reloadLocalData();
    Q_INVOKABLE QString uriAt(int row) const;

    // "No entries", "1 entry", "%d entries".
    static QString countLine(int rows);

    struct Kind;

signals:
    void kindChanged();
    void sortIndexChanged();
    void searchTextChanged();
    void countTextChanged();

private:
    const Kind* currentKind() const;
    void updateCount();

    QString kind_;
    int sortIndex_ = 0;
    int sortType_ = 0;
    QString searchText_;
    QString countText_;
    ObserverHandle dataObserver_;
};

} // namespace zorv
