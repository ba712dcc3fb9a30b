/*
 * Seeds an empty store with a month of sample data through the entity mediators. Each record is
 * drafted in one worker context, filled by a lambda and then created, and any creation answer
 * other than "OK" throws. Clients and tags come first, then courses that link them, tasks that
 * link courses, and time entries, expenses and events that link both, so every link points at a
 * record made earlier. Last, the offline settings defaults are set and read back.
 */
#include "scratch_data.h"

#include "format/datetime.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "shell/user_settings.h"
#include "store/context.h"

#include <stdexcept>

namespace zorv {

namespace {

// A calendar day as the store's date, built from the QDate's year, month and day through the UTC
// day helper rather than from local time.
Date day(const QDate& d) { return Date{utcDayInstant(CivilDate{d.year(), d.month(), d.day()})}; }

// Creation callback: an answer whose "status" is missing or not "OK" stops the whole seeding, with
// the answer's dump in the message.
void created(const Json& answer)
{
    if (answer.value("status", "") != "OK")
        throw std::runtime_error("seeding the scratch store failed: " + answer.dump());
}

} // namespace

void seedScratchStore(const QDate& today)
{
    auto& f = MediatorFactory::instance();
    // One context holds every draft, so later records can link to the ones made before them.
    auto worker = f.newManagedObjectContext();
    // Drafts a record, lets `fill` set its fields, then creates it; the record is returned so that
    // later records can link to it.
    auto make = [&](Mediator& m, auto&& fill) {
        RecordPtr r = m.createDraftLocalStoredObjectInContext(*worker);
        fill(r);
        m.createEntity(r, created);
        return r;
    };
    auto named = [&](Mediator& m, const char* name) {
        return make(m, [&](const RecordPtr& r) { derived::setNameForUpdate(r, std::string(name)); });
    };

    RecordPtr uni = named(f.clientMediator(), "City University");
    RecordPtr exam = named(f.tagMediator(), "exam");
    RecordPtr reading = named(f.tagMediator(), "reading");
    RecordPtr lab = named(f.tagMediator(), "lab");
    named(f.tagMediator(), "group work");

    auto course = [&](const char* name, bool archived, std::vector<RecordPtr> tags) {
        return make(f.projectMediator(), [&](const RecordPtr& r) {
            derived::setNameForUpdate(r, std::string(name));
            r->setLink("relatedClient", uni);
            // An archived course is stored as complete.
            if (archived)
                r->setValue("complete", true);
            for (auto& t : tags)
                r->addLinked("relatedTags", t);
        });
    };
    RecordPtr algebra = course("Linear algebra", false, {exam});
    RecordPtr chemistry = course("Organic chemistry", false, {lab});
    RecordPtr history = course("History of art", false, {reading});
    course("Statistics I", true, {});

    // `done` is a percentage, and zero leaves percentageComplete unset; every task gets an effort
    // of 10.
    auto task = [&](const char* name, const RecordPtr& c, std::optional<QDate> due, double done) {
        return make(f.taskMediator(), [&](const RecordPtr& r) {
            derived::setNameForUpdate(r, std::string(name));
            r->setLink("relatedProject", c);
            if (due)
                r->setValue("dueDateUTC", day(*due));
            if (done > 0)
                r->setValue("percentageComplete", done);
            r->setValue("effort", 10.0);
        });
    };
    // Due dates are offsets from the month's first day, so first.addDays(9) is the 10th and
    // addDays(24) the 25th.
    QDate first(today.year(), today.month(), 1);
    RecordPtr problems = task("Problem set 3", algebra, first.addDays(9), 40);
    RecordPtr revision = task("Exam revision", algebra, first.addDays(24), 0);
    RecordPtr report = task("Lab report", chemistry, first.addDays(14), 75);
    RecordPtr essay = task("Essay on Vermeer", history, std::nullopt, 10);

    auto time = [&](const QDate& d, const RecordPtr& c, const RecordPtr& t, double hours, const char* desc,
                    std::optional<int> startMinutes, std::vector<RecordPtr> tags) {
        make(f.timeEntryMediator(), [&](const RecordPtr& r) {
            r->setValue("dateUTC", day(d));
            r->setLink("relatedProject", c);
            if (t)
                r->setLink("relatedTask", t);
            r->setValue("hours", hours);
            derived::setDescForUpdate(r, std::string(desc));
            // Start times are given in minutes after midnight and stored as seconds: 9 * 60
            // minutes becomes 32400.
            if (startMinutes)
                r->setValue("startTime", std::int64_t(*startMinutes * 60));
            for (auto& tag : tags)
                r->addLinked("relatedTags", tag);
        });
    };
    // Working days of the month: most make the 8 daily hours, some fall short.
    for (int i = 0; i < today.daysInMonth(); ++i) {
        QDate d = first.addDays(i);
        // Saturdays and Sundays (dayOfWeek 6 and 7) and days more than three days after today are
        // skipped, so entries run up to just past today.
        if (d.dayOfWeek() >= 6 || d > today.addDays(3))
            continue;
        // Every fourth day offset (i = 2, 6, 10...) is short: chemistry takes 2.5 hours instead of
        // 4, giving 6.5 hours rather than the full 3 + 4 + 1 = 8.
        bool full = (i % 4) != 2;
        // Odd day offsets log problem-set work and even ones exam revision, both on the same
        // course.
        time(d, algebra, i % 2 ? problems : revision, 3, "Exercises 4.1 to 4.12", 9 * 60, {exam});
        time(d, chemistry, report, full ? 4 : 2.5, "Titration results and write-up", 13 * 60, {lab});
        time(d, history, essay, 1, "Reading: Dutch Golden Age", std::nullopt, {reading});
    }
    auto expense = [&](const QDate& d, const RecordPtr& c, const char* desc, int type, const char* amount, const char* quantity) {
        make(f.expenseMediator(), [&](const RecordPtr& r) {
            r->setValue("dateUTC", day(d));
            r->setLink("relatedProject", c);
            r->setValue("expenseType", std::int64_t(type));
            derived::setDescForUpdate(r, std::string(desc));
            // Amounts and quantities are parsed from decimal strings, and a null pointer leaves
            // that field unset.
            if (amount)
                r->setValue("amount", *Decimal::fromString(amount));
            if (quantity)
                r->setValue("quantity", *Decimal::fromString(quantity));
        });
    };
    expense(first.addDays(2), chemistry, "Lab goggles", 0, "24.90", nullptr);
    expense(first.addDays(5), history, "Museum ticket", 0, "18.00", nullptr);
    expense(today, algebra, "Textbook, 3rd edition", 0, "59.95", nullptr);
    // The only type 1 expense carries both an amount and a quantity, so its row leads with the
    // amount.
    expense(first.addDays(5), history, "Trip to the museum", 1, "21.00", "42");
    auto event = [&](const QDate& d, const RecordPtr& c, const char* desc) {
        make(f.logEventMediator(), [&](const RecordPtr& r) {
            r->setValue("dateUTC", day(d));
            r->setLink("relatedProject", c);
            derived::setDescForUpdate(r, std::string(desc));
        });
    };
    event(today, algebra, "Midterm moved to Friday");
    event(first.addDays(12), history, "Guest lecture");

    // The settings are set after all records exist, and reading them back makes the defaults the
    // current values.
    auto& settings = UserSettings::instance();
    settings.setDefaultOfflineValues();
    settings.readSettings();
}

} // namespace zorv
