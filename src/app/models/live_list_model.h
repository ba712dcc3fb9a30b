#pragma once

#include "models/row_texts.h"
#include "store/live_list.h"

#include <QAbstractListModel>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zorv {

// A flat list model over a live list, sections as a role. The list's change reports are applied
// as they come (row deletes, section deletes, section inserts, row inserts, updates), so views
// keep their place; while a report runs, rows are named from the model's own copy of the
// identities, which is what the views last saw.
class LiveListModel : public QAbstractListModel, public LiveListObserver {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role { TitleRole = Qt::UserRole + 1, DetailRole, ValueRole, SubValueRole, IconRole, TagsRole,
                RunningRole, SectionRole, UriRole };
    using RowFormatter = std::function<RowTexts(const RecordPtr&)>;
    using SectionTitle = std::function<QString(const std::string&)>;

    explicit LiveListModel(QObject* parent = nullptr);
    ~LiveListModel() override;

    // Takes the list (already fetched) and shows it; nullptr shows nothing.
    void setList(std::unique_ptr<LiveList> list);
    LiveList* list() const { return list_.get(); }
    void setRowFormatter(RowFormatter formatter);
    void setSectionTitle(SectionTitle title);

    int count() const { return static_cast<int>(ids_.size()); }
    RecordPtr recordAt(int row) const;
    // How often a report left the model out of step with its list, which was then reset.
    int resyncs() const { return resyncs_; }
    // Every row's texts read again (linked names or settings changed).
    void refreshRows();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void willChangeContent(LiveList&) override;
    void didChangeSection(LiveList&, const std::string& name, size_t index, ListChange change) override;
    void didChangeObject(LiveList&, const ObjectID& id, std::optional<IndexPath> oldPath,
                         std::optional<IndexPath> newPath, ListChange change) override;
    void didChangeContent(LiveList&) override;

signals:
    void countChanged();
    // After each report of the list, once the rows are in step.
    void contentChanged();

protected:
    // Follows the store through the application controller, when there is one: a store reset
    // calls `rebuild` (the list must be fetched on the new main context), and records changed by
    // another program or the clock started or stopped read the rows' texts again.
    void followStore(std::function<void()> rebuild);

private:
    int flatIndex(const IndexPath& path) const;
    void copyList();
    const RowTexts& textsAt(int row) const;

    std::unique_ptr<LiveList> list_;
    RowFormatter formatter_;
    SectionTitle sectionTitle_;
    std::vector<std::string> sectionNames_;
    std::vector<size_t> sectionCounts_;
    std::vector<ObjectID> ids_;
    bool inReport_ = false;
    int resyncs_ = 0;
    int countBefore_ = 0;
    mutable std::optional<std::pair<int, RowTexts>> lastRow_;
};

} // namespace zorv
