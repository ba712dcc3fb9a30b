/*
 * A shared scratch setup for shell tests: each test gets a fresh SQLite store and a main context
 * in a temporary folder, with the mediator factory set up over that context. The factory reads
 * sync mode from the fixture's flag and sends operations to a sink that records them. The shared
 * settings store also points into the scratch folder, and the formatter locale is fixed. SetUp
 * hooks these singletons and TearDown unhooks them, since they outlive each test.
 */
#pragma once
// A scratch store and settings with the entity services over them, a recording operation sink
// and the event loop that the shell's timers and D-Bus need.

#include "format/model_formatters.h"
#include "services/derived_lookups.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "shell/user_settings.h"
#include "store/context.h"
#include "store/database.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

// Readable failures of QString comparisons.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace zorv::test {

// QCoreApplication keeps references to argc and argv, so both are static and outlive the
// application object.
inline void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "zorv_shell_tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv); // lives as long as the test program
}

struct QueuedCall {
    int type;
    std::optional<nlohmann::json> parameters;
    std::optional<nlohmann::json> undo;
    std::string uri;
};

// Stands in for the operation queue: records what would be queued.
struct RecordingSink : OperationSink {
    std::vector<QueuedCall> calls;
    void queueOperation(int type, const std::optional<nlohmann::json>& p, const std::optional<nlohmann::json>& u,
                        const RecordPtr& r) override
    {
        // Keeps the record's URI rather than the record, so a call can be checked after the
        // record's context is gone.
        calls.push_back({type, p, u, r->uri()});
    }
};

class AppShellFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        ASSERT_TRUE(dir.isValid());
        store = PersistentStore::open(folder() + "/zorv.sqlite");
        main = std::make_shared<ObjectContext>(store);
        MediatorFactory::instance().configure(main);
        // Captures this, so a test can flip syncMode at any time and the next query sees it.
        MediatorFactory::instance().setSyncModeProvider([this] { return syncMode; });
        MediatorFactory::instance().setOperationSink(&sink);
        SettingsStore::shared().open(folder() + "/settings.plist");
        ModelFormatters::setLocaleForTesting("en_US");
        // Derived lookups are cached outside the store, so they are cleared on both ends to keep
        // one test's values out of the next.
        derived::clearAllCaches();
    }
    void TearDown() override
    {
        derived::clearAllCaches();
        MediatorFactory::instance().setSyncModeProvider(nullptr);
        MediatorFactory::instance().setOperationSink(nullptr);
        SettingsStore::shared().flush();
        ModelFormatters::setLocaleForTesting(std::nullopt);
    }

    std::string folder() const { return dir.path().toStdString(); }

    // Inserts into the main context without saving; call save() once the records are built.
    RecordPtr make(const std::string& entity, std::initializer_list<std::pair<const char*, Value>> fields)
    {
        RecordPtr r = main->insert(entity);
        for (const auto& [name, value] : fields)
            r->setValue(name, value);
        return r;
    }
    // save() yields an error only on failure, so any value fails the test.
    void save() { ASSERT_FALSE(main->save().has_value()); }

    QTemporaryDir dir;
    std::shared_ptr<PersistentStore> store;
    std::shared_ptr<ObjectContext> main;
    RecordingSink sink;
    bool syncMode = false;
};

} // namespace zorv::test
