/*
 * Builds the calendar's entry list from the calendar model: the selected day's entries, or, in
 * month mode, the displayed month's entries filtered by a search term. Setting the calendar, month
 * mode or search term, the calendar's selection and revision signals, updates from five mediators
 * and any settings change all go through reload, which rebuilds the rows, the selected row and the
 * summary. Clock and local-data signals go through refreshTexts instead, which keeps the rows but
 * drops their cached texts. Row texts are built lazily by textsOf when data asks for them, and
 * while a running time entry is listed a single-shot timer refreshes them at each minute boundary.
 */
#include "entry_list_model.h"

#include "calendar/calendar_model.h"
#include "format/datetime.h"
#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "shell/app_controller.h"
#include "shell/running_clock.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "store/normalize.h"

#include <cmath>

namespace zorv {

EntryListModel::EntryListModel(QObject* parent) : QAbstractListModel(parent)
{
    // Single-shot, because scheduleMinuteRefresh aims it anew at the next minute boundary after
    // every reload or refresh.
    minuteTimer_.setSingleShot(true);
    connect(&minuteTimer_, &QTimer::timeout, this, &EntryListModel::refreshTexts);
    // With no AppController instance, only the notifications and calendar signals below keep the
    // list current.
    if (auto* controller = AppController::instance()) {
        // The running entry's row shows the clock's time and mark from the moment it starts
        // until it stops, and linked names changed by another program.
        RunningClock* clock = controller->runningClock();
        connect(clock, &RunningClock::runningChanged, this, &EntryListModel::refreshTexts);
        connect(clock, &RunningClock::entryUriChanged, this, &EntryListModel::refreshTexts);
        connect(controller, &AppController::localDataChanged, this, &EntryListModel::refreshTexts);
    }
    auto& center = NotificationCenter::defaultCenter();
    // Updates from any other sender are ignored, and nothing happens before the factory is
    // configured.
    dataObserver_ = ObserverHandle(center, center.addObserver(notifications::DataHasBeenUpdated, nullptr, [this](const Notification& n) {
        auto& f = MediatorFactory::instance();
        if (!f.isConfigured())
            return;
        const Mediator* senders[] = {&f.timeEntryMediator(), &f.expenseMediator(), &f.logEventMediator(),
                                     &f.projectMediator(), &f.taskMediator()};
        for (const Mediator* m : senders)
            if (n.sender == m) {
                reload();
                return;
            }
    }));
    // Any settings change rebuilds the rows, whatever key changed.
    settingsObserver_ = ObserverHandle(center, center.addObserver(notifications::SettingsWereChanged, nullptr,
                                                                  [this](const Notification&) { reload(); }));
}

void EntryListModel::setCalendar(CalendarModel* calendar)
{
    // The same calendar again emits nothing and does not reload.
    if (calendar == calendar_)
        return;
    // Drops every connection from the old calendar to this model, so its later selection and
    // revision changes no longer reload this list.
    if (calendar_)
        disconnect(calendar_, nullptr, this, nullptr);
    calendar_ = calendar;
    if (calendar_) {
        connect(calendar_, &CalendarModel::selectedDateChanged, this, &EntryListModel::reload);
        connect(calendar_, &CalendarModel::revisionChanged, this, &EntryListModel::reload);
    }
    emit calendarChanged();
    reload();
}

void EntryListModel::setMonthMode(bool on)
{
    if (on == monthMode_)
        return;
    monthMode_ = on;
    emit monthModeChanged();
    reload();
}

void EntryListModel::setSearchTerm(const QString& term)
{
    if (term == searchTerm_)
        return;
    searchTerm_ = term;
    emit searchTermChanged();
    reload();
}

void EntryListModel::reload()
{
    // The reset makes views drop every row; cached texts and the linked records go with the old
    // rows.
    beginResetModel();
    rows_.clear();
    linked_.clear();
    selectedRow_ = -1;
    if (calendar_) {
        QString selected = calendar_->selectedKey();
        if (monthMode_) {
            for (auto& [day, entries] : calendar_->entriesOfMonth()) {
                for (const auto& e : entries) {
                    if (!searchTerm_.isEmpty() && !matchesSearch(e, searchTerm_))
                        continue;
                    // ISO day keys compare as strings in date order, so the first row on the
                    // selected day or later becomes the selected row: with the 14th selected and
                    // rows on the 10th and 20th, that is the first row of the 20th. Only rows that
                    // pass the search count.
                    if (selectedRow_ < 0 && day >= selected)
                        selectedRow_ = static_cast<int>(rows_.size());
                    rows_.push_back({day, e, std::nullopt});
                }
            }
            if (selectedRow_ < 0 && !rows_.empty()) {
                // Every day is earlier than the selected one: the last group.
                QString last = rows_.back().day;
                selectedRow_ = static_cast<int>(rows_.size()) - 1;
                // Walks back while the previous row has the same day: with rows 0-1 on the 10th
                // and rows 2-4 on the 12th, it stops at row 2.
                while (selectedRow_ > 0 && rows_[static_cast<size_t>(selectedRow_) - 1].day == last)
                    --selectedRow_;
            }
        } else {
            // Day mode ignores the search term, and every row takes the selected key as its
            // section.
            for (const auto& e : calendar_->entriesOfDay(calendar_->selectedDate())) {
                rows_.push_back({selected, e, std::nullopt});
            }
            selectedRow_ = rows_.empty() ? -1 : 0;
        }
    }
    endResetModel();
    // The summary is computed from the new rows; summaryChanged then carries the count, empty flag
    // and selected row as well.
    updateSummary();
    ++textRevision_;
    emit summaryChanged();
    emit textsChanged();
    // Starts or stops the minute timer depending on whether the new rows include a running entry.
    scheduleMinuteRefresh();
}

void EntryListModel::updateSummary()
{
    summary_ = summarizeEntries(records());
    // In month mode with a search, a second line names the term; with no search, only the summary
    // shows.
    if (monthMode_ && !searchTerm_.isEmpty())
        summary_ = QStringLiteral("%1\n%2 %3").arg(summary_, QStringLiteral("Filtering by:"), searchTerm_);
}

void EntryListModel::refreshTexts()
{
    // Clearing the optional makes textsOf rebuild each row on its next read; clearing linked_
    // releases the cached records so they are loaded again.
    for (auto& row : rows_)
        row.texts.reset();
    linked_.clear();
    // One dataChanged over all rows keeps their count and positions, so views keep their place;
    // with no rows, index(count() - 1) would be invalid.
    if (!rows_.empty())
        emit dataChanged(index(0), index(count() - 1));
    updateSummary();
    ++textRevision_;
    emit textsChanged();
    scheduleMinuteRefresh();
}

void EntryListModel::scheduleMinuteRefresh()
{
    minuteTimer_.stop();
    // Only a running time entry needs the timer; otherwise it stays stopped.
    bool running = std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return derived::isCurrentTimeEntry(r.record); });
    if (!running)
        return;
    // The running entry grows by a minute at each whole minute since the clock started.
    auto startText = SettingsStore::shared().string(settings_keys::RunningTimerStartDate);
    auto start = startText ? ModelFormatters::parseUtcTimestamp(*startText) : std::nullopt;
    double elapsed = start ? ModelFormatters::now() - *start : 0;
    double seconds = std::fmod(std::max(elapsed, 0.0), 60.0);
    minuteTimer_.start(static_cast<int>(std::ceil((60.0 - seconds) * 1000.0)));
}

// The count covers every entry, events included, while the parenthesis holds hours, the expense
// amount or both, joined by " - ".
QString EntryListModel::summarizeEntries(const std::vector<RecordPtr>& entries)
{
    if (entries.empty())
        return QStringLiteral("No entries.\nPress the + button to start reporting time and expenses.");
    size_t times = 0;
    double hours = 0;
    std::vector<RecordPtr> expenses;
    for (const auto& e : entries) {
        if (e->entityName() == "TimeEntry") {
            ++times;
            // A running entry counts with its elapsed time; an entry without hours adds 0.
            hours += derived::hoursIncludingTimer(e).value_or(0);
        } else if (e->entityName() == "Expense") {
            expenses.push_back(e);
        }
    }
    QString text = qstr(ModelFormatters::entriesCountForDisplay(entries.size()));
    QString hoursText = qstr(ModelFormatters::hoursForDisplay(hours));
    if (times && !expenses.empty())
        return text + QStringLiteral(" (%1 - %2)").arg(hoursText, qstr(ModelFormatters::amountForDisplay(derived::totalAmountValue(expenses))));
    if (!expenses.empty())
        return text + QStringLiteral(" (%1)").arg(qstr(ModelFormatters::amountForDisplay(derived::totalAmountValue(expenses))));
    if (times)
        return text + QStringLiteral(" (%1)").arg(hoursText);
    return text;
}

bool EntryListModel::matchesSearch(const RecordPtr& entry, const QString& term)
{
    // The term is folded once per call, and each searched text is folded the same way before the
    // substring test.
    std::string folded = normalize(term.toStdString());
    auto contains = [&](const std::string& text) { return normalize(text).find(folded) != std::string::npos; };
    if (contains(entry->string("desc").value_or("")))
        return true;
    if (contains(derived::projectTask(entry)))
        return true;
    // The tag names are joined with ", ", so a term that spans two adjacent tags, such as "a, b",
    // can match.
    std::string tags;
    for (const auto& name : derived::tagNames(entry))
        tags += (tags.empty() ? "" : ", ") + name;
    return contains(tags);
}

QString EntryListModel::dayTitle(const QString& dayKey) const
{
    // A key that does not parse as a day is shown as it is.
    auto day = parseUtcDayString(dayKey.toStdString());
    return day ? qstr(ModelFormatters::dateForDetailledDisplay(*day)) : dayKey;
}

QString EntryListModel::daySummary(const QString& dayKey) const
{
    // Only the selected day's header gets a summary, built from its visible rows, so the search
    // filter applies; other days, or no calendar, give empty text.
    if (!calendar_ || dayKey != calendar_->selectedKey())
        return {};
    std::vector<RecordPtr> day;
    for (const auto& r : rows_)
        if (r.day == dayKey)
            day.push_back(r.record);
    return day.empty() ? QString() : summarizeEntries(day);
}

std::vector<RecordPtr> EntryListModel::records() const
{
    std::vector<RecordPtr> out;
    out.reserve(rows_.size());
    for (const auto& r : rows_)
        out.push_back(r.record);
    return out;
}

QString EntryListModel::uriAt(int row) const
{
    // An out-of-range row gives an empty string.
    if (row < 0 || row >= count())
        return {};
    return qstr(rows_[static_cast<size_t>(row)].record->uri());
}

const RowTexts& EntryListModel::textsOf(const Row& row) const
{
    // Built once per row until reload or refreshTexts drops it.
    if (!row.texts) {
        row.texts = entryRow(row.record);
        // The rows share a few courses, tasks and tags; held until the next reload, each is read
        // from the store once instead of once a row.
        for (const char* link : {"relatedProject", "relatedTask"})
            if (RecordPtr r = row.record->link(link))
                linked_.insert(std::move(r));
        // linked_ is a set, so a course, task or tag shared by many rows is held only once.
        for (RecordPtr& tag : row.record->linked("relatedTags"))
            linked_.insert(std::move(tag));
    }
    return *row.texts;
}

// Child indexes have no rows: the list is flat.
int EntryListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant EntryListModel::data(const QModelIndex& index, int role) const
{
    // An invalid index, or one from another model, gives an empty variant.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
    // DisplayRole falls through to the title.
    case Qt::DisplayRole:
    case TitleRole: return textsOf(row).title;
    case DetailRole: return textsOf(row).detail;
    case ValueRole: return textsOf(row).value;
    case SubValueRole: return textsOf(row).subValue;
    case IconRole: return textsOf(row).icon;
    case TagsRole: return textsOf(row).tags;
    case RunningRole: return textsOf(row).running;
    // The day key, which dayTitle and daySummary turn into the section header.
    case SectionRole: return row.day;
    case UriRole: return qstr(row.record->uri());
    }
    return {};
}

QHash<int, QByteArray> EntryListModel::roleNames() const
{
    // These are the names that QML delegates bind to; IconRole is exposed as iconName.
    return {{TitleRole, "title"}, {DetailRole, "detail"}, {ValueRole, "value"}, {SubValueRole, "subValue"},
            {IconRole, "iconName"}, {TagsRole, "tags"}, {RunningRole, "running"}, {SectionRole, "section"}, {UriRole, "uri"}};
}

} // namespace zorv
