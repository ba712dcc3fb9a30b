#pragma once

#include <QDate>

namespace zorv {

// Fills an empty store through the entity services with a small student's month around `today`
// (courses, tasks, tags, time entries, expenses, a mileage claim, events) and the offline
// settings defaults. For the screenshot walk and the screen tests; the demo data proper is the
// application controller's.
void seedScratchStore(const QDate& today);

} // namespace zorv
