/*
 * Upgrades the settings and stored records left by older releases. migrate turns the stored app
 * and data-model version strings into comparable numbers, runs the settings steps and then the
 * model steps whose range the stored versions fall in, and writes both versions back. The only
 * step that touches records is the date copy. It runs a pass per entity in a worker context on the
 * same store while the main context is locked, saving page by page and merging each save into the
 * main context. Each step is logged as it runs, and migrate also lists it in its result.
 */
#include "store/migration.h"

#include "format/model_formatters.h"
#include "shell/settings_keys.h"
#include "store/live_list.h"
#include "util/log.h"

#include <array>
#include <cctype>

#ifndef ZORV_VERSION
// A build without a defined version reports "0", which versionNumber reads as 0.
#define ZORV_VERSION "0"
#endif

namespace zorv {

namespace keys = settings_keys;

namespace {

// steps may be null, as when migrateModel1020000To1070000 runs the copy alone; the name is logged
// either way.
void executing(std::vector<std::string>* steps, const char* name)
{
    logLine(std::string("Executing:") + name);
    if (steps)
        steps->emplace_back(name);
}

// The leading integer of a version component, as the old releases read it ("15b" is 15).
std::int64_t componentValue(std::string_view text)
{
    // Accepts leading spaces, an optional sign, then digits up to the first non-digit; empty or
    // non-numeric text gives 0, and "-3" gives -3.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    std::int64_t v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > 1'000'000'000)
            break; // nonsense; keeps the sum in range
    }
    return negative ? -v : v;
}

// One entity with its legacy-to-UTC date field pairs for the date copy.
struct DateCopy {
    const char* entity;
    Migrator::FieldMapping mappings;
};

const std::array<DateCopy, 8>& dateCopies()
{
    static const std::array<DateCopy, 8> copies = {{
        {"Task", {{"dueDate", "dueDateUTC"}}},
        {"Expense", {{"dateTime", "dateUTC"}}},
        {"TimeEntry", {{"dateTime", "dateUTC"}}},
        {"LogEvent", {{"dateTime", "dateUTC"}}},
        {"Person", {{"startDate", "startDateUTC"}}},
        {"FixedIncome", {{"date", "dateUTC"}}},
        {"VariableIncome", {{"startDate", "startDateUTC"}, {"endDate", "endDateUTC"}}},
        {"PersonCost", {{"startDate", "startDateUTC"}, {"endDate", "endDateUTC"}}},
    }};
    return copies;
}

bool runDateCopy(const std::shared_ptr<PersistentStore>& store, ObjectContext& mainContext, std::string* error,
                 std::vector<std::string>* steps)
{
    executing(steps, "migrateModel1020000To1070000");
    {
        // The main context stays locked for the whole copy. A separate worker context on the same
        // store does the reads and saves, and each save is merged into the main context.
        ContextLock lock(mainContext);
        ObjectContext worker(store);
        for (const auto& copy : dateCopies()) {
            auto pass = Migrator::updateUTCDatesForEntityInContext(worker, copy.entity, copy.mappings, &mainContext);
            // Reset between entities so records of one entity are not carried into the next. The
            // first failing entity stops the copy, and the entities after it are not converted.
            worker.reset();
            if (!pass.ok) {
                if (error)
                    *error = pass.error;
                return false;
            }
        }
    }
    LiveList::deleteAllCaches();
    return true;
}

} // namespace

std::int64_t Migrator::versionNumber(std::string_view text)
{
    // For "1.7": 1*1000000 + 7*10000 = 1070000. At most four components are read, and an empty
    // string gives 0.
    static constexpr std::int64_t weights[] = {1000000, 10000, 100, 1};
    std::int64_t total = 0;
    size_t index = 0;
    while (!text.empty() && index < 4) {
        size_t dot = text.find('.');
        total += componentValue(text.substr(0, dot)) * weights[index++];
        // A trailing dot leaves the text empty, which ends the loop, so "1." reads as 1000000.
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return total;
}

std::string Migrator::releaseVersion() { return ZORV_VERSION; }

void Migrator::migrateSettings0To1000400(SettingsStore& settings)
{
    static constexpr std::string_view fullPull[] = {"Task", "Project", "TimeEntry", "Expense", "LogEvent", "Client"};
    settings.remove(std::span<const std::string_view>(fullPull));
}

void Migrator::migrateSettings1000400To1001500() { LiveList::deleteAllCaches(); }
void Migrator::migrateModel0To1010000() { LiveList::deleteAllCaches(); }
void Migrator::migrateModel1010000To1020000() { LiveList::deleteAllCaches(); }

bool Migrator::migrateModel1020000To1070000(const std::shared_ptr<PersistentStore>& store, ObjectContext& mainContext,
                                            std::string* error)
{
    return runDateCopy(store, mainContext, error, nullptr);
}

Migrator::PassResult Migrator::updateUTCDatesForEntityInContext(ObjectContext& context, const std::string& entity,
                                                                const FieldMapping& mappings, ObjectContext* mergeInto)
{
    PassResult result;
    ObjectContext::Token token = 0;
    // Every save of this context is merged into mergeInto through a did-save observer. The
    // Unobserve guard removes that observer on every return path, exceptions included.
    if (mergeInto)
        token = context.addDidSaveObserver([mergeInto](const ChangeList& changes) { mergeInto->mergeChanges(changes); });
    struct Unobserve {
        ObjectContext& c;
        ObjectContext::Token t;
        ~Unobserve()
        {
            if (t)
                c.removeObserver(t);
        }
    } unobserve{context, token};

    size_t total = 0;
    try {
        // A failed count returns before anything is changed.
        total = context.count(FetchRequest(entity));
    } catch (const std::exception& e) {
        logLine("Unresolved error " + std::string(e.what()) + ", " + entity);
        result.ok = false;
        result.error = "cannot count " + entity + ": " + e.what();
        return result;
    }
    // Pages by offset over the unfiltered request: a total of 650 with PageSize 300 reads offsets
    // 0, 300 and 600, making three saves.
    for (size_t offset = 0; offset < total; offset += PageSize) {
        std::vector<RecordPtr> page;
        try {
            FetchRequest request(entity);
            request.offset = offset;
            request.limit = PageSize;
            page = context.fetchAll(request);
        } catch (const std::exception& e) {
            logLine("Unresolved error " + std::string(e.what()) + ", " + entity);
            result.ok = false;
            result.error = "cannot read " + entity + ": " + e.what();
            return result;
        }
        for (const auto& record : page) {
            for (const auto& [legacy, utc] : mappings) {
                // Records with no legacy date keep their UTC field as it is, but still count in
                // records.
                if (auto d = record->date(legacy))
                    record->setValue(utc, Date{ModelFormatters::currentTimeZoneDateToUTC(d->seconds)});
            }
            ++result.records;
        }
        page.clear();
        if (auto error = context.save()) {
            logLine("Unresolved error performing upgrade of:" + entity);
            result.ok = false;
            result.error = "cannot save the converted dates of " + entity + ": " + error->message;
            // The rollback drops only this page's unsaved changes. Pages saved earlier stay
            // converted, so a failed pass can leave an entity partly converted.
            context.rollback();
            return result;
        }
        ++result.pages;
        // Reset after each save so the next page starts from a fresh context rather than one
        // holding the finished pages.
        context.reset();
    }
    return result;
}

Migrator::Result Migrator::migrate(const std::shared_ptr<PersistentStore>& store, ObjectContext& mainContext,
                                   SettingsStore& settings, std::string_view runningRelease)
{
    Result result;
    // An empty runningRelease means this build's own version.
    const std::string release = runningRelease.empty() ? releaseVersion() : std::string(runningRelease);
    const std::int64_t D = versionNumber(settings.string(keys::DataModelVersion).value_or(""));
    const std::int64_t A = versionNumber(settings.string(keys::AppVersionNumber).value_or(""));
    const std::int64_t B = versionNumber(release);
    // With CurrentDataModelVersion "1.8", T is 1080000.
    const std::int64_t T = versionNumber(CurrentDataModelVersion);

    const auto user = settings.string(keys::Username);
    // Data counts as existing when a user name is stored or an app version was recorded. A fresh
    // install runs no step and only gets the versions written.
    const bool existing = (user && !user->empty()) || A != 0;

    // Settings steps run only when the running release is newer. No recorded app version runs both
    // steps, a version up to 1001499 runs only the second, and later versions run none.
    if (existing && A < B) {
        if (A == 0) {
            executing(&result.steps, "migrateSettings0To1000400");
            migrateSettings0To1000400(settings);
            executing(&result.steps, "migrateSettings1000400To1001500");
            migrateSettings1000400To1001500();
        } else if (A <= 1001499) {
            executing(&result.steps, "migrateSettings1000400To1001500");
            migrateSettings1000400To1001500();
        }
    }
    // Model steps by stored data version: 0 runs both model steps and the date copy, exactly
    // 1010000 runs the second step and the copy, any other value up to 1069999 runs the copy only,
    // and values from 1070000 up to T run nothing.
    if (existing && D < T) {
        bool copyDates = false;
        if (D == 0) {
            executing(&result.steps, "migrateModel0To1010000");
            migrateModel0To1010000();
            executing(&result.steps, "migrateModel1010000To1020000");
            migrateModel1010000To1020000();
            copyDates = true;
        } else if (D == 1010000) {
            executing(&result.steps, "migrateModel1010000To1020000");
            migrateModel1010000To1020000();
            copyDates = true;
        } else if (D <= 1069999) {
            copyDates = true;
        }
        // A failed copy returns before the versions below are written, so the next start runs the
        // steps again.
        if (copyDates && !runDateCopy(store, mainContext, &result.error, &result.steps)) {
            result.ok = false;
            return result;
        }
    }
    // Written on every run that reaches this point, new installs included, so later starts find
    // nothing older to upgrade; a release older than the recorded one also overwrites it.
    settings.set(keys::AppVersionNumber, release);
    settings.set(keys::DataModelVersion, std::string(CurrentDataModelVersion));
    return result;
}

} // namespace zorv
