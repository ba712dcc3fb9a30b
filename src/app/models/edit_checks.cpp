/*
 * Turns a validator's error object into the lines of an alert. Each entry is matched against fixed
 * tables of English messages, compared after localization. A known message gives a plain
 * instruction ranked by its table position, and any other gives a "Label: reason" line ranked
 * after all known ones. The lines are then stably sorted by rank and repeated texts dropped.
 * deleteRefusalOf asks a mediator's validator and formats its refusal the same way.
 */
#include "models/edit_checks.h"

#include "format/model_formatters.h"
#include "services/mediator.h"

#include <QStringList>
#include <QVariantMap>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace zorv {

namespace {

QString localized(const char* english) { return QString::fromStdString(ModelFormatters::localized(english)); }

// A field key of the validators with one of their messages, and what the person reads instead. The
// order is the order of the fields on the screens.
struct FieldWords {
    const char* key;
    const char* message; // the validator's English message
    const char* words;
};
// An entry's index is the rank its line sorts by, so reordering entries reorders the alert;
// start_date and end_date share one text, which validatorMessage then shows once.
const FieldWords fieldWords[] = {
    {"project_key", "Mandatory", "Choose a course."},
    {"key", "Mandatory", "Choose a course, a task or a client."},
    {"name", "Mandatory", "Enter a name."},
    {"name", "Duplicate", "This name is taken already."},
    {"hours", "Mandatory", "Enter the time spent."},
    {"amount", "Mandatory", "Enter an amount above 0."},
    {"amount_per_unit", "Mandatory", "Enter an amount per unit above 0."},
    {"amount_per_hour", "Mandatory", "Enter an hourly cost above 0."},
    {"value", "Field must be >= 0", "Enter a tax rate above 0."},
    {"description", "Mandatory", "Enter a description."},
    {"date", "Mandatory", "Choose a date."},
    {"start_date", "Start date must be earlier than the end date", "The start date must come before the end date."},
    {"end_date", "Start date must be earlier than the end date", "The start date must come before the end date."},
};

// A field's name on the screens, for a message the table above does not know.
const std::pair<const char*, const char*> fieldLabels[] = {
    {"project_key", "Course"}, {"project_name", "Course"}, {"task_key", "Task"}, {"task_name", "Task"},
    {"client_key", "Client"},  {"key", "Course"},          {"name", "Name"},     {"hours", "Hours"},
    {"amount", "Amount"},      {"description", "Description"}, {"date", "Date"}, {"value", "Tax rate"},
};

// Refusal reasons are matched whole after localization; a reason not listed is shown as given.
const std::pair<const char*, const char*> reasonWords[] = {
    {"Project is archived", "The course is archived."},
    {"Project already has actuals reported", "The course has time or expenses reported already."},
    {"Project has tasks defined", "The course still has tasks."},
    {"Task already has actuals reported", "The task has time or expenses reported already."},
    {"Task is complete", "The task is complete."},
    {"Already approved", "The entry is approved already."},
    {"Client is being used by a project", "The client still has courses."},
};

QString reasonText(const QString& reason)
{
    for (const auto& [english, words] : reasonWords)
        if (reason == localized(english))
            return localized(words);
    return reason;
}

// Rank on the screens and the text of one field's error.
std::pair<std::size_t, QString> fieldText(const std::string& key, const QString& message)
{
    // count ranks unknown messages after all known ones: the table has 13 entries, so an unknown
    // message on "hours" gets rank 13 and reads "Hours: " followed by the message.
    const std::size_t count = std::size(fieldWords);
    for (std::size_t i = 0; i < count; ++i)
        if (key == fieldWords[i].key && message == localized(fieldWords[i].message))
            return {i, localized(fieldWords[i].words)};
    // A key with no label is shown as the raw key.
    QString label = QString::fromStdString(key);
    for (const auto& [k, l] : fieldLabels)
        if (key == k)
            label = localized(l);
    return {count, QStringLiteral("%1: %2").arg(label, reasonText(message))};
}

} // namespace

QString validatorMessage(const nlohmann::json& errors)
{
    // A null, an array or a plain value gives empty text.
    if (!errors.is_object())
        return {};
    std::vector<std::pair<std::size_t, QString>> lines;
    for (auto it = errors.begin(); it != errors.end(); ++it) {
        // Non-string values are shown as their JSON text.
        const QString message = QString::fromStdString(it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
        // The refusal reason takes rank 0, tying with the first field entry; the stable sort keeps
        // tied lines in the object's iteration order.
        if (it.key() == "reason_fmt")
            lines.emplace_back(0, reasonText(message));
        else
            lines.push_back(fieldText(it.key(), message));
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList out;
    // Repeats are dropped after sorting, so the copy with the lower rank is the one kept.
    for (const auto& [rank, text] : lines)
        if (!out.contains(text))
            out << text;
    return out.join('\n');
}

QString deleteRefusalOf(Mediator& mediator, const RecordPtr& record)
{
    nlohmann::json errors = nlohmann::json::object();
    // errors starts as an empty object for the validator to fill; when deleting is allowed the
    // answer is empty text.
    if (mediator.validator().allowDeleting(record, errors))
        return {};
    return validatorMessage(errors);
}

QString unreadFieldsMessage(const QVariantList& rows)
{
    // Rows with an empty error are skipped, so a list where every field was read gives empty text.
    QStringList unread;
    for (const auto& r : rows) {
        const QVariantMap row = r.toMap();
        if (!row.value("error").toString().isEmpty())
            unread << QStringLiteral("%1: %2").arg(row.value("label").toString(), row.value("error").toString());
    }
    return unread.join('\n');
}

} // namespace zorv
