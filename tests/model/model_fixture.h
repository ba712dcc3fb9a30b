/*
 * Shared setup for the model tests: each test gets a new SQLite store and settings file in a
 * temporary folder, a main context over that store wired into the mediator factory, a fixed locale
 * and time zone for formatting, and empty derived caches. Helpers build values from text and
 * insert records with listed fields.
 */
#pragma once

#include "format/model_formatters.h"
#include "services/derived_lookups.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/database.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <ctime>
#include <memory>
#include <string>

namespace zorv::model_test {

inline Value S(const char* text) { return Value(std::string(text)); }
// Dereferences the parsed result, so the text must be a valid decimal.
inline Value D(const char* text) { return Value(*Decimal::fromString(text)); }
inline Decimal dec(const char* text) { return *Decimal::fromString(text); }

// Gives midnight UTC of the date; timegm reads the fields as UTC, unlike mktime, so results do not
// depend on the machine's zone.
inline Date day(int y, int m, int d)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return Date::fromUnix(static_cast<double>(timegm(&tm)));
}

// A fresh store and settings in a scratch folder, the entity services over it, en_US display.
class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        store = PersistentStore::open(dir_.path().toStdString() + "/zorv.sqlite");
        main = std::make_shared<ObjectContext>(store);
        // The factory is a shared instance, so each test points it at its own fresh context.
        MediatorFactory::instance().configure(main);
        SettingsStore::shared().open(dir_.path().toStdString() + "/settings.plist");
        ModelFormatters::setLocaleForTesting("en_US");
        ModelFormatters::setTimeZoneForTesting("America/Los_Angeles");
        // Clears caches left by an earlier test before any lookup runs.
        derived::clearAllCaches();
    }
    void TearDown() override
    {
        derived::clearAllCaches();
        SettingsStore::shared().flush();
        ModelFormatters::setLocaleForTesting(std::nullopt);
        ModelFormatters::setTimeZoneForTesting(std::nullopt);
    }

    // Inserts into the given context and sets the fields in list order; nothing is saved.
    RecordPtr make(ObjectContext& ctx, const std::string& entity, std::initializer_list<std::pair<const char*, Value>> fields)
    {
        RecordPtr r = ctx.insert(entity);
        for (const auto& [name, value] : fields)
            r->setValue(name, value);
        return r;
    }
    RecordPtr make(const std::string& entity, std::initializer_list<std::pair<const char*, Value>> fields)
    {
        return make(*main, entity, fields);
    }
    // save returns a value only on failure, so a value present fails the test.
    void save() { ASSERT_FALSE(main->save().has_value()); }

    QTemporaryDir dir_;
    std::shared_ptr<PersistentStore> store;
    std::shared_ptr<ObjectContext> main;
};

} // namespace zorv::model_test
