#pragma once

#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/database.h"
#include "store/live_list.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>

namespace zorv::test {

// "name:count" of each section, in order.
inline std::vector<std::string> sectionNames(LiveList& l)
{
    std::vector<std::string> out;
    for (const auto& s : l.sections())
        out.push_back(s.name + ":" + std::to_string(s.count));
    return out;
}

// A fresh store in a scratch folder, with the entity services configured over it and the
// settings in the same folder.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        path = dir_.path().toStdString() + "/zorv.sqlite";
        store = PersistentStore::open(path);
        main = std::make_shared<ObjectContext>(store);
        MediatorFactory::instance().configure(main);
        MediatorFactory::instance().setSyncModeProvider([this] { return syncMode; });
        MediatorFactory::instance().setOperationSink(nullptr);
        SettingsStore::shared().open(dir_.path().toStdString() + "/settings.plist");
    }
    void TearDown() override
    {
        MediatorFactory::instance().setSyncModeProvider(nullptr);
        MediatorFactory::instance().setOperationSink(nullptr);
        // Written while the folder is still there, not into it after it is gone.
        SettingsStore::shared().flush();
    }

    std::string folder() const { return dir_.path().toStdString(); }

    // A record created through its service, as the screens' editors do; the main context's copy.
    RecordPtr createThroughService(Mediator& mediator, const std::function<void(const RecordPtr&)>& fill)
    {
        auto worker = MediatorFactory::instance().newManagedObjectContext();
        RecordPtr r = mediator.createDraftLocalStoredObjectInContext(*worker);
        fill(r);
        nlohmann::json answer;
        mediator.createEntity(r, [&](const nlohmann::json& a) { answer = a; });
        EXPECT_EQ(answer.value("status", ""), "OK") << answer.dump();
        return main->existingObjectWithID(r->objectID());
    }

    RecordPtr make(ObjectContext& ctx, const std::string& entity, std::initializer_list<std::pair<const char*, Value>> fields)
    {
        RecordPtr r = ctx.insert(entity);
        for (const auto& [name, value] : fields)
            r->setValue(name, value);
        return r;
    }

    std::vector<std::string> names(const std::vector<RecordPtr>& records, const char* field = "name")
    {
        std::vector<std::string> out;
        for (const auto& r : records)
            out.push_back(r->string(field).value_or("<none>"));
        return out;
    }

    QTemporaryDir dir_;
    std::string path;
    std::shared_ptr<PersistentStore> store;
    std::shared_ptr<ObjectContext> main;
    bool syncMode = false;
};

inline Date day(int y, int m, int d)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return Date::fromUnix(static_cast<double>(timegm(&tm)));
}

} // namespace zorv::test
