/*
 * Sets up a fresh persistent store in a temporary directory for each report test, with one object
 * context over it and a settings file beside it. The mediator factory is pointed at that context,
 * and formatters are pinned to en_US and UTC so report text does not depend on the machine.
 * Helpers build projects, tasks, tags, time entries and expenses with their links. Tests then call
 * save(), which asserts the commit succeeded and empties the derived caches so later lookups see
 * the saved rows. TearDown flushes settings and removes the formatter overrides before the next
 * test.
 */
#pragma once

#include "format/model_formatters.h"
#include "services/derived_lookups.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "shell/user_settings.h"
#include "store/context.h"
#include "store/database.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <string>

namespace zorv::reports_test {

inline Value S(const char* text) { return Value(std::string(text)); }
// The parse result is dereferenced without a check, so callers must pass text that parses as a
// decimal.
inline Value D(const char* text) { return Value(*Decimal::fromString(text)); }
inline Decimal dec(const char* text) { return *Decimal::fromString(text); }

// Midnight UTC of the day plus whole hours in seconds; for example, dayAt(2026, 3, 2, 9) is 9 *
// 3600 = 32400 seconds after that midnight.
inline Instant dayAt(int y, int m, int d, int hour = 0) { return utcDayInstant({y, m, d}) + hour * 3600.0; }
inline Value when(int y, int m, int d, int hour = 0) { return Value(Date{dayAt(y, m, d, hour)}); }

// A fresh store and settings in a scratch folder, the entity services over it, en_US display.
class ReportsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        folder = dir_.path().toStdString();
        store = PersistentStore::open(folder + "/zorv.sqlite");
        main = std::make_shared<ObjectContext>(store);
        // The factory is a process-wide singleton, so each test points it again at its own fresh
        // context.
        MediatorFactory::instance().configure(main);
        SettingsStore::shared().open(folder + "/settings.plist");
        ModelFormatters::setLocaleForTesting("en_US");
        ModelFormatters::setTimeZoneForTesting("UTC");
        // The caches are process state that outlives a test, so they are emptied before any record
        // of this test exists.
        derived::clearAllCaches();
    }
    void TearDown() override
    {
        // Written while the scratch folder still exists.
        SettingsStore::shared().flush();
        derived::clearAllCaches();
        ModelFormatters::setLocaleForTesting(std::nullopt);
        ModelFormatters::setTimeZoneForTesting(std::nullopt);
    }

    // Fields are set in the order given, so a name listed twice keeps its later value.
    RecordPtr make(const std::string& entity, std::initializer_list<std::pair<const char*, Value>> fields)
    {
        RecordPtr r = main->insert(entity);
        for (const auto& [name, value] : fields)
            r->setValue(name, value);
        // Entities that carry an entityDeleted flag get false when the caller left it null, so the
        // flag is never null on a new record.
        if (r->entity().hasField("entityDeleted") && isNull(r->value("entityDeleted")))
            r->setValue("entityDeleted", false);
        return r;
    }
    RecordPtr course(const char* name)
    {
        return make("Project", {{"name", S(name)}, {"normalizedName", S(name)}});
    }
    RecordPtr task(const RecordPtr& project, const char* name)
    {
        RecordPtr t = make("Task", {{"name", S(name)}, {"normalizedName", S(name)}});
        t->setLink("relatedProject", project);
        return t;
    }
    RecordPtr tag(const char* name) { return make("Tag", {{"name", S(name)}, {"normalizedName", S(name)}}); }
    RecordPtr hours(const RecordPtr& project, Instant date, double h, bool nonBillable = false,
                    const RecordPtr& taskRecord = nullptr)
    {
        RecordPtr e = make("TimeEntry", {{"dateUTC", Value(Date{date})}, {"hours", Value(h)},
                                         {"nonBillable", Value(nonBillable)}});
        e->setLink("relatedProject", project);
        if (taskRecord)
            e->setLink("relatedTask", taskRecord);
        return e;
    }
    RecordPtr expense(const RecordPtr& project, Instant date, const char* amount)
    {
        RecordPtr e = make("Expense", {{"dateUTC", Value(Date{date})}, {"amount", D(amount)},
                                       {"nonBillable", Value(false)}});
        e->setLink("relatedProject", project);
        return e;
    }
    // ASSERT inside a helper returns only from the helper, so a caller keeps running after a
    // failed save unless it checks for a fatal failure.
    void save()
    {
        // A returned value means the save reported an error.
        ASSERT_FALSE(main->save().has_value());
        // Derived values computed before the save would no longer match the saved rows.
        derived::clearAllCaches();
    }

    // Declared first so it is destroyed last, after the store and the context that use the
    // database file inside it.
    QTemporaryDir dir_;
    std::string folder;
    std::shared_ptr<PersistentStore> store;
    std::shared_ptr<ObjectContext> main;
};

} // namespace zorv::reports_test
