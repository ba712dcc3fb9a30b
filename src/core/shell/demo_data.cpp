/*
 * Builds the demonstration records in an object context and saves them with one save. A Builder
 * holds the context, the progress callback and maps from English names to the records already
 * made, so that each later record can link to earlier ones: courses need tags, tasks need courses
 * and tags, and entries and expenses need both. Because the lookups use map::at, a name that has
 * not been made yet throws, so the order of calls matters. loadDummyData makes the tags, courses
 * and tasks, then ten two-week blocks of entries and expenses, then one entry for today. It saves
 * while an observer captures the change list.
 */
#include "shell/demo_data.h"

#include "format/model_formatters.h"
#include "shell/settings_keys.h"
#include "store/normalize.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace zorv {

namespace {

// Instants here are shifted in seconds, so whole days are added as multiples of this.
constexpr double Day = 86400.0;

struct Builder {
    ObjectContext& context;
    const LoadDummyData::Progress& progress;
    // Counts the records made so far, for the progress callback only.
    int done = 0;
    // Keyed by the English text passed in, not the localized name, so callers refer to records the
    // same way in any language.
    std::map<std::string, RecordPtr> tags;
    std::map<std::string, RecordPtr> courses;
    // Keyed by course and task name because task names such as "Lectures" repeat across courses.
    std::map<std::pair<std::string, std::string>, RecordPtr> tasks;

    // Called once per record after it is filled. Each block makes 41 entries and 9 expenses; ten
    // blocks plus today's entry give the 411 and 90 that RecordCount expects.
    void made()
    {
        ++done;
        if (progress)
            progress(done, LoadDummyData::RecordCount);
    }

    // Writes the normalized copy together with the name, so the two never disagree.
    static void named(const RecordPtr& r, const std::string& name)
    {
        r->setValue("name", name);
        r->setValue("normalizedName", normalize(name));
    }
    // Entries carry the tags of their course and task, so that a tag's screen and the reports
    // by tag have time and money to show, not only the courses and tasks that carry it.
    static void tagLike(const RecordPtr& r, const RecordPtr& task)
    {
        // Copies every tag of the given record. Callers pass a course as well as a task here.
        for (const auto& tag : task->linked("relatedTags"))
            r->addLinked("relatedTags", tag);
    }
    static void described(const RecordPtr& r, const std::string& desc)
    {
        r->setValue("desc", desc);
        r->setValue("normalizedDesc", normalize(desc));
    }

    // The tag's stored name is localized, but the map key stays the English word.
    void tag(const char* english)
    {
        RecordPtr r = context.insert("Tag");
        named(r, LoadDummyData::dummyText(english));
        tags[english] = r;
        made();
    }

    // Each course links exactly one tag. tags.at throws when that tag was not made first.
    RecordPtr course(const char* english, const char* code, const char* tagName)
    {
        RecordPtr r = context.insert("Project");
        named(r, LoadDummyData::dummyText(english));
        r->setValue("code", std::string(code));
        r->addLinked("relatedTags", tags.at(tagName));
        courses[english] = r;
        made();
        return r;
    }

    // Only tasks given a due instant get a dueDateUTC; the rest leave it unset.
    void task(const char* courseName, const char* english, const char* tagName, std::optional<Instant> due = {})
    {
        RecordPtr r = context.insert("Task");
        named(r, LoadDummyData::dummyText(english));
        r->setLink("relatedProject", courses.at(courseName));
        r->addLinked("relatedTags", tags.at(tagName));
        if (due)
            r->setValue("dueDateUTC", Date{*due});
        tasks[{courseName, english}] = r;
        made();
    }

    // Returns the record so that the caller can keep today's entry and read its URI after the
    // save.
    RecordPtr time(Instant day, const char* courseName, const char* taskName, double hours, const char* desc = "")
    {
        RecordPtr task = tasks.at({courseName, taskName});
        RecordPtr r = context.insert("TimeEntry");
        r->setLink("relatedTask", task);
        r->setLink("relatedProject", courses.at(courseName));
        r->setValue("dateUTC", Date{day});
        // No entry has less than one hour. For example, block 0 gives n = 0 study hours on day 5,
        // which is stored as 1, while 1.5 stays 1.5.
        r->setValue("hours", std::max(std::fabs(hours), 1.0));
        r->setValue("nonBillable", false);
        tagLike(r, courses.at(courseName));
        tagLike(r, task);
        // An empty description is stored as an empty string rather than being passed through the
        // string table.
        described(r, *desc ? LoadDummyData::dummyText(desc) : std::string());
        made();
        return r;
    }

    void expense(Instant day, const char* courseName, std::optional<const char*> taskName, const Decimal& amount,
                 const char* desc = "")
    {
        RecordPtr r = context.insert("Expense");
        r->setValue("expenseType", std::int64_t(0));
        r->setLink("relatedProject", courses.at(courseName));
        tagLike(r, courses.at(courseName));
        // Only an expense that names a task links it and also takes its tags; the others carry the
        // course's tags only.
        if (taskName) {
            r->setLink("relatedTask", tasks.at({courseName, *taskName}));
            tagLike(r, tasks.at({courseName, *taskName}));
        }
        r->setValue("dateUTC", Date{day});
        r->setValue("amount", amount);
        described(r, *desc ? LoadDummyData::dummyText(desc) : std::string());
        made();
    }
};

// Adds n to a decimal parsed from text; plus(3, "17.5") gives 20.5. The text must parse, because
// the optional is dereferenced without a check.
Decimal plus(int n, const char* text) { return Decimal(n) + *Decimal::fromString(text); }

} // namespace

std::string LoadDummyData::dummyText(const std::string& english) { return ModelFormatters::localized(english); }

Instant LoadDummyData::firstBlockStart(Instant today)
{
    // The Sunday = 1 numbering is what the arithmetic below relies on.
    const int weekday = utcWeekday(today); // 1 = Sunday
    // Days until the next Monday, or 0 on a Monday. Sunday (1) gives 1, Monday (2) gives 0 and
    // Wednesday (4) gives 5. That Monday is then moved back 70 days, which is ten weeks.
    const int toMonday = (2 - weekday + 7) % 7;
    return today + (toMonday - 70) * Day;
}

LoadDummyData::Loaded LoadDummyData::loadDummyData(ObjectContext& context, Instant today, const Progress& progress)
{
    Builder b{context, progress};
    for (const char* t : {"chemistry", "physics", "math", "biology", "lecture", "lab", "study", "project"})
        b.tag(t);

    const char* chem = "Solid-State Chemistry";
    const char* phys = "Physics I";
    const char* calc = "Calculus";
    const char* bio = "Introductory Biology";
    b.course(chem, "3.091", "chemistry");
    b.course(phys, "3.091", "physics");
    b.course(calc, "18.01", "math");
    b.course(bio, "7.012", "biology");
    b.task(chem, "Lectures", "lecture");
    b.task(chem, "Labs", "lab");
    b.task(chem, "Study", "study");
    // The two projects are due on Tuesdays in the coming weeks, three weeks apart.
    const Instant comingMonday = firstBlockStart(today) + 70 * Day;
    b.task(chem, "Project", "project", comingMonday + 15 * Day);
    b.task(phys, "Lectures", "lecture");
    b.task(phys, "Labs", "lab");
    b.task(phys, "Study", "study");
    b.task(phys, "Project", "project", comingMonday + 36 * Day);
    b.task(calc, "Lectures", "lecture");
    b.task(calc, "Study", "study");
    b.task(bio, "Lectures", "lecture");
    b.task(bio, "Labs", "lab");
    b.task(bio, "Study", "study");

    const Instant first = firstBlockStart(today);
    // Ten blocks of 14 days cover the 20 weeks before the coming Monday. Offsets 0–4 and 7–11 are
    // the weekdays of both weeks, and 5 is the first Saturday.
    for (int n = 0; n < 10; ++n) {
        auto day = [&](int d) { return first + (14 * n + d) * Day; };
        b.time(day(0), chem, "Lectures", 3);
        b.time(day(0), phys, "Lectures", 1.5, "Chapters 5 and 6");
        b.time(day(0), calc, "Lectures", 1.5);
        // n / 2 is integer division, so the study hours step up once every two blocks: 3 for n = 0
        // and 1, and up to 7 for n = 8 and 9.
        b.time(day(0), chem, "Study", n / 2 + 3);
        b.expense(day(0), phys, {}, plus(n, "17.5"), "Study material");
        b.expense(day(0), calc, {}, plus(n, "19.99"), "Recommended book");

        b.time(day(1), chem, "Labs", 3, "Experiment results due next week");
        b.time(day(1), phys, "Lectures", 1.5);
        b.time(day(1), bio, "Lectures", 1.5);
        b.time(day(1), phys, "Study", n / 3 + 3, "At the library with Ravo");

        b.time(day(2), phys, "Labs", 3);
        b.time(day(2), phys, "Lectures", 1.5);
        b.time(day(2), calc, "Lectures", 1.5);
        b.time(day(2), calc, "Study", n / 4 + 5, "Chapter 4");

        b.time(day(3), phys, "Lectures", 1.5);
        b.time(day(3), bio, "Lectures", 1.5, "Office hours changed!");
        b.time(day(3), bio, "Study", 5);
        b.time(day(3), phys, "Study", n / 4 + 1);
        b.expense(day(3), bio, "Labs", Decimal(n + 12), "Components for tomorrow's lab experiments");

        b.time(day(4), bio, "Labs", 3);
        b.time(day(4), calc, "Lectures", 1.5);
        b.time(day(4), chem, "Lectures", 1.5);
        b.time(day(4), phys, "Lectures", 1.5);

        b.time(day(5), phys, "Study", n);

        b.time(day(7), chem, "Lectures", 3);
        b.time(day(7), phys, "Lectures", 1.5);
        b.time(day(7), calc, "Lectures", 1.5);
        b.time(day(7), chem, "Study", n / 2 + 2);

        b.time(day(8), chem, "Labs", 3);
        b.time(day(8), phys, "Lectures", 1.5);
        b.time(day(8), bio, "Lectures", 1.5);
        b.time(day(8), phys, "Study", n / 2 + 4);
        b.expense(day(8), calc, {}, Decimal(n + 12));
        b.expense(day(8), phys, {}, Decimal(n + 5));

        b.time(day(9), phys, "Labs", 3);
        b.time(day(9), phys, "Lectures", 1.5);
        b.time(day(9), calc, "Lectures", 1.5);
        b.time(day(9), calc, "Study", n / 2 + 2);

        b.time(day(10), phys, "Lectures", 1.5);
        b.time(day(10), bio, "Lectures", 1.5);
        b.time(day(10), bio, "Study", 1);
        b.time(day(10), phys, "Study", n / 2 + 5);
        b.expense(day(10), phys, {}, Decimal(n + 12));
        b.expense(day(10), phys, {}, Decimal(n + 5));

        b.time(day(11), bio, "Labs", n / 2 + 5);
        b.time(day(11), calc, "Lectures", 1.5);
        b.time(day(11), chem, "Lectures", 1.5);
        b.time(day(11), phys, "Lectures", 1.5);
        b.expense(day(11), bio, {}, Decimal(n + 17));
        b.expense(day(11), chem, {}, Decimal(n + 11));
    }
    // The entry dated today, whose URI is returned as the running one. Its hours are 2.25.
    RecordPtr running = b.time(today, chem, "Project", 2.25, "Working on the final project report");

    Loaded loaded;
    // The lambda holds loaded by reference, so the observer is removed right after the save,
    // before loaded is returned.
    auto token = context.addDidSaveObserver([&](const ChangeList& changes) { loaded.changes = changes; });
    if (auto error = context.save())
        loaded.error = error->message;
    context.removeObserver(token);
    // The URI is read only after a successful save; on failure the caller gets the message and an
    // empty URI.
    if (!loaded.error)
        loaded.runningEntryURI = running->uri();
    return loaded;
}

// Reads the DemoData flag from the given settings store.
bool isInDemoMode(const SettingsStore& settings) { return settings.boolValue(settings_keys::DemoData); }

} // namespace zorv
