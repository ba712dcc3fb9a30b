/*
 * Mirrors a live list as a flat Qt model. setList takes the list, registers the model as its
 * observer and copies its identities and section counts, resetting the views. While the list
 * reports changes, the observer methods edit that copy row by row with matching begin and end
 * calls. Row texts come from the formatter on demand, with a one-row cache that is cleared on
 * every change. After each report, the copy is compared with the list and the model is reset if
 * they differ.
 */
#include "live_list_model.h"

#include "shell/app_controller.h"
#include "shell/running_clock.h"
#include "store/context.h"

namespace zorv {

LiveListModel::LiveListModel(QObject* parent) : QAbstractListModel(parent) {}

// Detaches before list_ is destroyed with the members, so the list keeps no pointer to a model
// being torn down.
LiveListModel::~LiveListModel()
{
    if (list_)
        list_->setObserver(nullptr);
}

void LiveListModel::setList(std::unique_ptr<LiveList> list)
{
    // Read before the reset, so countChanged fires only when the number of rows actually differs.
    int before = count();
    beginResetModel();
    // The old list is detached before it is freed, so its reports cannot reach this model.
    if (list_)
        list_->setObserver(nullptr);
    list_ = std::move(list);
    if (list_)
        list_->setObserver(this);
    copyList();
    lastRow_.reset();
    endResetModel();
    if (before != count())
        emit countChanged();
    emit contentChanged();
}

// With no application controller, the model is connected to no store events at all.
void LiveListModel::followStore(std::function<void()> rebuild)
{
    auto* controller = AppController::instance();
    if (!controller)
        return;
    // A reload rebuilds through the subclass's function, while a change made elsewhere or the
    // running clock only re-reads texts and keeps the fetched rows.
    connect(controller, &AppController::localDataReloaded, this, std::move(rebuild));
    connect(controller, &AppController::localDataChanged, this, &LiveListModel::refreshRows);
    connect(controller->runningClock(), &RunningClock::runningChanged, this, &LiveListModel::refreshRows);
}

void LiveListModel::setRowFormatter(RowFormatter formatter)
{
    formatter_ = std::move(formatter);
    refreshRows();
}

void LiveListModel::setSectionTitle(SectionTitle title)
{
    sectionTitle_ = std::move(title);
    refreshRows();
}

// The identities and the section vectors are rebuilt together, so count() and the sections agree
// after every copy.
void LiveListModel::copyList()
{
    sectionNames_.clear();
    sectionCounts_.clear();
    ids_.clear();
    if (!list_)
        return;
    ids_ = list_->ids();
    for (const auto& s : list_->sections()) {
        sectionNames_.push_back(s.name);
        sectionCounts_.push_back(s.count);
    }
}

RecordPtr LiveListModel::recordAt(int row) const
{
    if (!list_ || row < 0 || row >= count())
        return nullptr;
    if (!inReport_)
        return list_->objectAt(static_cast<size_t>(row));
    // Mid-report the list is already the new one; the views still see the old rows.
    return list_->context().objectWithID(ids_[static_cast<size_t>(row)]);
}

// An empty model emits nothing, since there is no row range to report.
void LiveListModel::refreshRows()
{
    lastRow_.reset();
    if (count() > 0)
        emit dataChanged(index(0), index(count() - 1));
}

int LiveListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

// One-row cache: reading several roles of the same row in a row formats it once; a row with no
// record or no formatter gets empty texts.
const RowTexts& LiveListModel::textsAt(int row) const
{
    if (!lastRow_ || lastRow_->first != row) {
        RecordPtr r = recordAt(row);
        lastRow_.emplace(row, r && formatter_ ? formatter_(r) : RowTexts{});
    }
    return lastRow_->second;
}

QVariant LiveListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    int row = index.row();
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole: return textsAt(row).title;
    case DetailRole: return textsAt(row).detail;
    case ValueRole: return textsAt(row).value;
    case SubValueRole: return textsAt(row).subValue;
    case IconRole: return textsAt(row).icon;
    case TagsRole: return textsAt(row).tags;
    case RunningRole: return textsAt(row).running;
    // Walks the section counts, subtracting each: with counts {2, 3}, row 3 passes section 0's two
    // rows and lands at position 1 of section 1, whose name is shown; a row past all sections
    // gives an empty value.
    case SectionRole: {
        size_t at = static_cast<size_t>(row);
        for (size_t s = 0; s < sectionCounts_.size(); ++s) {
            if (at < sectionCounts_[s]) {
                const std::string& name = sectionNames_[s];
                return sectionTitle_ ? sectionTitle_(name) : QString::fromStdString(name);
            }
            at -= sectionCounts_[s];
        }
        return {};
    }
    case UriRole: {
        RecordPtr r = recordAt(row);
        return r ? QString::fromStdString(r->uri()) : QString();
    }
    }
    return {};
}

QHash<int, QByteArray> LiveListModel::roleNames() const
{
    return {{TitleRole, "title"}, {DetailRole, "detail"}, {ValueRole, "value"}, {SubValueRole, "subValue"},
            {IconRole, "iconName"}, {TagsRole, "tags"}, {RunningRole, "running"}, {SectionRole, "section"}, {UriRole, "uri"}};
}

// Adds the counts of every section before path.section: with counts {2, 3}, section 1 row 0 is
// flat row 2; sections beyond the copy add nothing.
int LiveListModel::flatIndex(const IndexPath& path) const
{
    size_t flat = path.row;
    for (size_t s = 0; s < path.section && s < sectionCounts_.size(); ++s)
        flat += sectionCounts_[s];
    return static_cast<int>(flat);
}

// Until didChangeContent, recordAt names rows from ids_, and countBefore_ keeps the count for the
// final countChanged check.
void LiveListModel::willChangeContent(LiveList&)
{
    inReport_ = true;
    countBefore_ = count();
    lastRow_.reset();
}

// Reports at indexes outside the copy are ignored, and an inserted section starts with 0 rows.
void LiveListModel::didChangeSection(LiveList&, const std::string& name, size_t index, ListChange change)
{
    // Sections start and end empty: their rows come and go as row reports.
    if (change == ListChange::Delete && index < sectionNames_.size()) {
        sectionNames_.erase(sectionNames_.begin() + static_cast<std::ptrdiff_t>(index));
        sectionCounts_.erase(sectionCounts_.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (change == ListChange::Insert && index <= sectionNames_.size()) {
        sectionNames_.insert(sectionNames_.begin() + static_cast<std::ptrdiff_t>(index), name);
        sectionCounts_.insert(sectionCounts_.begin() + static_cast<std::ptrdiff_t>(index), 0);
    }
}

// A delete is placed by its old path and an insert by its new one; each edits ids_ and one section
// count between the begin and end calls, so the views move only that row.
void LiveListModel::didChangeObject(LiveList&, const ObjectID& id, std::optional<IndexPath> oldPath,
                                    std::optional<IndexPath> newPath, ListChange change)
{
    switch (change) {
    case ListChange::Delete: {
        int row = flatIndex(*oldPath);
        beginRemoveRows({}, row, row);
        ids_.erase(ids_.begin() + row);
        --sectionCounts_[oldPath->section];
        endRemoveRows();
        break;
    }
    case ListChange::Insert: {
        int row = flatIndex(*newPath);
        beginInsertRows({}, row, row);
        ids_.insert(ids_.begin() + row, id);
        ++sectionCounts_[newPath->section];
        endInsertRows();
        break;
    }
    case ListChange::Update: {
        // An update keeps the row where it is and only marks it changed, at its new path.
        int row = flatIndex(*newPath);
        lastRow_.reset();
        emit dataChanged(index(row), index(row));
        break;
    }
    }
}

// Once the report is over, the copy is compared with the list; on any mismatch resyncs_ is raised
// and the views get a full reset.
void LiveListModel::didChangeContent(LiveList& list)
{
    inReport_ = false;
    lastRow_.reset();
    // A report that left the copy out of step would be a fault of the list; show the list as it is.
    std::vector<size_t> counts;
    for (const auto& s : list.sections())
        counts.push_back(s.count);
    if (counts != sectionCounts_ || ids_ != list.ids()) {
        ++resyncs_;
        qWarning("a list model fell out of step with its live list and was reset");
        beginResetModel();
        copyList();
        endResetModel();
    }
    // Compared with the count saved when the report began.
    if (countBefore_ != count())
        emit countChanged();
    emit contentChanged();
}

} // namespace zorv
