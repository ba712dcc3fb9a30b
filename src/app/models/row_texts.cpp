/*
 * Turns one store record into the texts a list row shows. The entry, course, task and tag builders
 * each fill a fresh RowTexts from the record's fields, its links and derived display values.
 * Anything a builder does not set stays empty, and running stays false. The two helpers read
 * linked names and tag names for the builders.
 */
#include "row_texts.h"

#include "format/model_formatters.h"
#include "services/derived_values.h"

namespace zorv {

namespace {

QStringList tagList(const RecordPtr& r)
{
    QStringList out;
    for (const auto& name : derived::tagNames(r))
        out << qstr(name);
    return out;
}

// Empty when nothing is linked under that name, so a missing client or project leaves the detail
// blank rather than failing.
QString linkedName(const RecordPtr& r, const char* link)
{
    RecordPtr target = r->link(link);
    return target ? qstr(target->string("name")) : QString();
}

} // namespace

RowTexts entryRow(const RecordPtr& entry)
{
    RowTexts row;
    row.title = qstr(derived::projectTask(entry));
    row.detail = qstr(entry->string("desc"));
    row.tags = tagList(entry);
    const std::string& kind = entry->entityName();
    // The entity name picks the row's layout; any kind other than a time entry or an expense gets
    // only the messages icon and no value.
    if (kind == "TimeEntry") {
        row.running = derived::isCurrentTimeEntry(entry);
        row.icon = row.running ? QStringLiteral("chronometer-start") : QStringLiteral("chronometer");
        row.value = qstr(ModelFormatters::hoursForDisplay(derived::hoursIncludingTimer(entry)));
        // Without a start time the row shows only the hours, with no time span beneath them.
        if (entry->has("startTime"))
            row.subValue = QStringLiteral("%1 - %2").arg(qstr(derived::startTimeForDisplay(entry)), qstr(derived::endTimeForDisplay(entry)));
    } else if (kind == "Expense") {
        // Expense type 1 gets the car icon: a nonzero amount leads and the quantity goes beneath
        // it, while a missing or zero amount makes the quantity the value.
        if (entry->intValue("expenseType") == 1) {
            row.icon = QStringLiteral("car");
            auto amount = entry->decimal("amount");
            if (amount && !amount->isZero()) {
                row.value = qstr(derived::amountForDisplay(entry));
                row.subValue = qstr(derived::quantityForDisplay(entry));
            } else {
                row.value = qstr(derived::quantityForDisplay(entry));
            }
        } else {
            row.icon = QStringLiteral("wallet-open");
            row.value = qstr(derived::amountForDisplay(entry));
        }
    } else {
        row.icon = QStringLiteral("dialog-messages");
    }
    return row;
}

RowTexts courseRow(const RecordPtr& course, int sortType)
{
    RowTexts row;
    row.title = qstr(course->string("name"));
    // Only sort type 1 leaves out the client name; every other sort type shows it as the detail.
    if (sortType != 1)
        row.detail = linkedName(course, "relatedClient");
    row.tags = tagList(course);
    return row;
}

RowTexts taskRow(const RecordPtr& task, int sortType)
{
    RowTexts row;
    row.title = qstr(task->string("name"));
    // Sort type 2 shows the task's metadata instead of its project; otherwise the project name is
    // shown, and a completion above zero is appended after a comma.
    if (sortType == 2) {
        row.detail = qstr(derived::metadataForDisplay(task));
    } else {
        row.detail = linkedName(task, "relatedProject");
        if (task->doubleValue("percentageComplete") > 0)
            row.detail = QStringLiteral("%1, %2").arg(row.detail, qstr(derived::percentageCompleteForDisplay(task)));
    }
    row.tags = tagList(task);
    return row;
}

RowTexts tagRow(const RecordPtr& tag)
{
    RowTexts row;
    row.title = qstr(tag->string("name"));
    return row;
}

} // namespace zorv
