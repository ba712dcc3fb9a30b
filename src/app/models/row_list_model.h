#pragma once

#include <QAbstractListModel>
#include <QVariantList>

#include <functional>
#include <map>

namespace zorv {

// The rows of a form (each a map of texts) as a list model whose rows stay when their texts
// change: a delegate is made again only when the rows themselves come or go, so that a field
// being typed in or just clicked keeps its focus while another field's value is taken.
// One role, "modelData", holds the row's map, as a plain list gives it to a Repeater.
class RowListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    explicit RowListModel(QObject* parent = nullptr);

    // Rows are matched by `key` (a row's identity, such as its code); those kept get their new
    // texts in place, those gone are removed and new ones inserted.
    void setRows(const QVariantList& rows, const QString& key = QStringLiteral("code"));
    const QVariantList& rows() const { return rows_; }
    int count() const { return static_cast<int>(rows_.size()); }
    Q_INVOKABLE QVariant get(int row) const { return rows_.value(row); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    QVariantList rows_;
};

// What a person has typed into the form's fields and not yet handed over (the field still has
// the focus), kept by the form rather than the field: the rows show it, so that a layout change,
// a picker opened over the form or rows built again keep every typed character.
class TypedTexts {
public:
    void set(int code, const QString& text) { texts_[code] = text; }
    void clear(int code) { texts_.erase(code); }
    void clear() { texts_.clear(); }
    bool empty() const { return texts_.empty(); }
    // The rows with their "editText" replaced where something was typed.
    QVariantList applied(QVariantList rows) const;
    // Hands every typed text to the form (in the order of the codes), leaving none.
    void commit(const std::function<void(int, const QString&)>& take);

private:
    std::map<int, QString> texts_;
};

} // namespace zorv
