/*
 * Keeps a model of QVariant rows in step with a new array of rows matched by one key field. It
 * emits removes, inserts, moves and data changes instead of a reset, so views keep their place,
 * and each row is exposed whole as modelData. TypedTexts holds texts typed per field code, lays
 * them over the rows' editText in applied, and hands them out once in commit.
 */
#include "row_list_model.h"

#include <QSet>

namespace zorv {

RowListModel::RowListModel(QObject* parent) : QAbstractListModel(parent) {}

// Example: old keys a, b, c and new keys c, a, d: b is removed, c moves to 0, a stays at 1, and d
// is inserted at 2.
void RowListModel::setRows(const QVariantList& rows, const QString& key)
{
    auto keyOf = [&key](const QVariant& row) { return row.toMap().value(key); };
    const int before = count();
    // Drop the rows that went, from the end, so that indexes before them stay valid.
    QList<QVariant> newKeys;
    for (const QVariant& r : rows)
        newKeys << keyOf(r);
    for (int i = count() - 1; i >= 0; --i) {
        if (!newKeys.contains(keyOf(rows_[i]))) {
            beginRemoveRows({}, i, i);
            rows_.removeAt(i);
            endRemoveRows();
        }
    }
    // Kept rows in the new order: where they are out of order, they move.
    for (int i = 0; i < rows.size(); ++i) {
        const QVariant k = newKeys[i];
        int at = -1;
        // The search starts at i because the rows before i are already in place.
        for (int j = i; j < count(); ++j)
            if (keyOf(rows_[j]) == k) {
                at = j;
                break;
            }
        if (at < 0) {
            beginInsertRows({}, i, i);
            rows_.insert(i, rows[i]);
            endInsertRows();
            continue;
        }
        if (at != i) {
            beginMoveRows({}, at, at, {}, i);
            rows_.move(at, i);
            endMoveRows();
        }
        // A kept row whose content changed is replaced and reported as changed.
        if (rows_[i] != rows[i]) {
            rows_[i] = rows[i];
            emit dataChanged(index(i), index(i));
        }
    }
    // When two old rows share a key, the search only ever places one of them, so the extras are
    // pushed past the new rows and trimmed here: old a, a with new a leaves one a.
    if (count() > rows.size()) { // rows sharing a key
        beginRemoveRows({}, static_cast<int>(rows.size()), count() - 1);
        rows_.erase(rows_.begin() + rows.size(), rows_.end());
        endRemoveRows();
    }
    if (before != count())
        emit countChanged();
}

int RowListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant RowListModel::data(const QModelIndex& index, int role) const
{
    // Only Qt::UserRole answers, and it carries the whole row.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || role != Qt::UserRole)
        return {};
    return rows_[index.row()];
}

QHash<int, QByteArray> RowListModel::roleNames() const { return {{Qt::UserRole, "modelData"}}; }

// Rows whose code has a typed text get it as editText, with the previous editText kept as
// storedText; with no typed texts the rows come back unchanged.
QVariantList TypedTexts::applied(QVariantList rows) const
{
    if (texts_.empty())
        return rows;
    for (QVariant& row : rows) {
        QVariantMap map = row.toMap();
        auto it = texts_.find(map.value("code").toInt());
        if (it != texts_.end()) {
            // The field compares with the stored text to know whether it has a value to give.
            map["storedText"] = map.value("editText");
            map["editText"] = it->second;
            row = map;
        }
    }
    return rows;
}

void TypedTexts::commit(const std::function<void(int, const QString&)>& take)
{
    // Moved out and cleared before any call to take, so text typed during take starts a new set
    // instead of changing the one being walked.
    auto texts = std::move(texts_);
    texts_.clear();
    for (const auto& [code, text] : texts)
        take(code, text);
}

} // namespace zorv
