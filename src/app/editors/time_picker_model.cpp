/*
 * open() or load() seeds the hours and start, each pick and clear() changes them and goes through
 * update(), which signals and, in immediate mode, forwards both values to the editor through
 * deliver(). The text getters format the same values through ModelFormatters, with "Optional"
 * standing for a start or end not set.
 */
#include "time_picker_model.h"

#include "entry_editor_model.h"
#include "format/model_formatters.h"

#include <cmath>

namespace zorv {

namespace {

QString timeOfDay(double hours)
{
    // No date from the formatter gives an empty text.
    auto date = ModelFormatters::dateForStartEndTimeHours(static_cast<float>(hours));
    return date ? QString::fromStdString(ModelFormatters::localTimeForDisplay(*date)) : QString();
}

} // namespace

TimePickerModel::TimePickerModel(QObject* parent) : QObject(parent) {}

void TimePickerModel::load(std::optional<double> hours, std::optional<int> startSeconds)
{
    h_ = hours.value_or(0);
    // Seconds become decimal hours, e.g. 34200 gives 9.5.
    s_ = startSeconds ? *startSeconds / 3600.0 : -1;
    emit changed();
}

void TimePickerModel::open(EntryEditorModel* editor, bool immediate)
{
    editor_ = editor;
    immediate_ = immediate;
    auto [hours, start] = editor ? editor->times() : std::pair<std::optional<double>, std::optional<int>>{};
    load(hours, start);
}

double TimePickerModel::end() const
{
    // With no start the end wheel starts at 8:00.
    if (s_ < 0)
        return 8.0;
    double e = s_ + h_;
    // Wraps past midnight: start 22 and 3 hours gives 25, shown as 1.
    return e > 24 ? e - 24 : e;
}

QString TimePickerModel::hoursText() const { return QString::fromStdString(ModelFormatters::hoursForDisplay(h_)); }
QString TimePickerModel::startText() const { return s_ < 0 ? QStringLiteral("Optional") : timeOfDay(s_); }
QString TimePickerModel::endText() const { return s_ < 0 ? QStringLiteral("Optional") : timeOfDay(end()); }

void TimePickerModel::pickHours(double hours)
{
    h_ = hours;
    update();
}

void TimePickerModel::pickStart(double start)
{
    s_ = start;
    update();
}

void TimePickerModel::pickEnd(double end)
{
    // Picking an end with no start assumes a start of 8:00.
    if (s_ < 0)
        s_ = 8.0;
    h_ = end - s_;
    // An end before the start wraps over midnight: start 22, end 1 gives -21, then 3 hours.
    if (h_ < 0)
        h_ += 24;
    update();
}

void TimePickerModel::clear(int item)
{
    // Clearing the hours resets them to 1; clearing any item removes the start, and with it the
    // end.
    if (item == HoursItem)
        h_ = 1;
    s_ = -1;
    update();
}

std::optional<int> TimePickerModel::deliveredStartSeconds() const
{
    if (s_ < 0)
        return std::nullopt;
    // Rounds to the nearest second, e.g. 9.5 gives 34200.
    return static_cast<int>(std::lround(s_ * 3600));
}

void TimePickerModel::deliver()
{
    if (editor_)
        editor_->setTimes(h_, deliveredStartSeconds());
}

void TimePickerModel::update()
{
    emit changed();
    if (immediate_)
        deliver();
}

} // namespace zorv
