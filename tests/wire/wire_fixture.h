/*
 * Gives each wire-record test a fresh on-disk store in a temporary directory, a main object
 * context over it, and a settings file beside it. SetUp opens the store, builds the context, and
 * hands the mediator factory that context, a sync-mode provider that returns false, and this
 * fixture's counting sink. TearDown flushes settings and detaches the provider and sink. Helpers
 * insert records from field lists, save, fetch sorted or by key, list linked tag names, and read
 * day texts.
 */
#pragma once

#include "format/datetime.h"
#include "services/importer.h"
#include "services/mediator_factory.h"
#include "services/wire_records.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/database.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <clocale>
#include <map>
#include <memory>
#include <string>

namespace zorv::test {

// Counts queued operations per object URI, standing in for the operation queue.
class CountingSink : public OperationSink {
public:
    // Queued operations are dropped; tests only set and read the counts.
    void queueOperation(int, const std::optional<Json>&, const std::optional<Json>&, const RecordPtr&) override {}
    // Checks count() first so that asking about an unknown URI returns zero without adding an
    // entry to the map.
    size_t countQueuedOperationsForEntity(const RecordPtr& r) override { return counts.count(r->uri()) ? counts[r->uri()] : 0; }
    std::map<std::string, size_t> counts;
};

class WireFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fails the test before any store is opened if the temporary directory could not be made.
        ASSERT_TRUE(dir_.isValid());
        path = dir_.path().toStdString() + "/zorv.sqlite";
        store = PersistentStore::open(path);
        main = std::make_shared<ObjectContext>(store);
        MediatorFactory::instance().configure(main);
        MediatorFactory::instance().setSyncModeProvider([] { return false; });
        MediatorFactory::instance().setOperationSink(&sink);
        SettingsStore::shared().open(dir_.path().toStdString() + "/settings.plist");
    }
    void TearDown() override
    {
        SettingsStore::shared().flush();
        // The factory keeps these after the fixture is gone, so both are cleared; the sink is a
        // member and dies with the fixture.
        MediatorFactory::instance().setSyncModeProvider(nullptr);
        MediatorFactory::instance().setOperationSink(nullptr);
    }

    RecordPtr make(const std::string& entity, std::initializer_list<std::pair<const char*, Value>> fields)
    {
        RecordPtr r = main->insert(entity);
        for (const auto& [name, value] : fields)
            r->setValue(name, value);
        return r;
    }
    // save() returns an optional error; any error fails the test.
    void save() { ASSERT_FALSE(main->save().has_value()); }

    std::vector<RecordPtr> all(const std::string& entity, const char* sortKey = "key")
    {
        // Sorts ascending on sortKey, which is "key" unless the caller names another field.
        return main->fetchAll(FetchRequest(entity, {}, {{sortKey, true}}));
    }
    RecordPtr byKey(const std::string& entity, const std::string& key)
    {
        auto r = main->fetchAll(FetchRequest(entity, Predicate::parse("key = %@", {key})));
        // Gives the first match, or null when no record has that key.
        return r.empty() ? nullptr : r.front();
    }
    static std::vector<std::string> tagNames(const RecordPtr& r)
    {
        std::vector<std::string> out;
        for (const auto& t : r->linked("relatedTags"))
            out.push_back(t->string("name").value_or(""));
        // Sorted so that comparisons do not depend on link order; a tag without a name counts as
        // "".
        std::sort(out.begin(), out.end());
        return out;
    }
    // Reads a "YYYY-MM-DD" text as a UTC day.
    static Date day(const char* text) { return Date{*parseUtcDayString(text)}; }

    QTemporaryDir dir_;
    std::string path;
    std::shared_ptr<PersistentStore> store;
    std::shared_ptr<ObjectContext> main;
    CountingSink sink;
};

} // namespace zorv::test
