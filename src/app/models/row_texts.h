#pragma once

#include "store/record.h"

#include <QString>
#include <QStringList>

namespace zorv {

// What one list row shows; every list of the screens fills these and the delegates bind to them.
struct RowTexts {
    QString title;
    QString detail;
    QString value;
    QString subValue;
    QString icon; // a theme icon name
    QStringList tags;
    bool running = false;
};

// Rows of the entry lists (day, month, drill-down): time entries, expenses, mileage, events.
RowTexts entryRow(const RecordPtr& entry);
// Tagged rows of the top-level lists, by the list's sort type.
RowTexts courseRow(const RecordPtr& course, int sortType);
RowTexts taskRow(const RecordPtr& task, int sortType);
RowTexts tagRow(const RecordPtr& tag);

inline QString qstr(const std::string& s) { return QString::fromStdString(s); }
inline QString qstr(const std::optional<std::string>& s) { return s ? QString::fromStdString(*s) : QString(); }

} // namespace zorv
