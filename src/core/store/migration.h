#pragma once

#include "shell/settings_store.h"
#include "store/context.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv {

// Brings the records and settings left by an older release up to date, once per start, when the
// main context is made and before anything else reads the store.
class Migrator {
public:
    // The version of the data this release writes.
    static constexpr std::string_view CurrentDataModelVersion = "1.8";
    static constexpr size_t PageSize = 300;

    // "1.0.15" -> 1001500: components weighted 1000000, 10000, 100, 1 (later ones count 0).
    static std::int64_t versionNumber(std::string_view text);
    // This build's release version, as "appVersionNumber" records it.
    static std::string releaseVersion();

    struct Result {
        bool ok = true;
        std::string error;
        std::vector<std::string> steps; // names of the steps run, in order
    };
    // The whole run. On a failed date copy the versions are not advanced, so the next start tries
    // again; the caller decides whether to go on.
    static Result migrate(const std::shared_ptr<PersistentStore>& store, ObjectContext& mainContext,
                          SettingsStore& settings = SettingsStore::shared(),
                          std::string_view runningRelease = {});

    static void migrateSettings0To1000400(SettingsStore& settings);
    static void migrateSettings1000400To1001500();
    static void migrateModel0To1010000();
    static void migrateModel1010000To1020000();
    // False (with the reason) when a page could not be read or saved.
    static bool migrateModel1020000To1070000(const std::shared_ptr<PersistentStore>& store, ObjectContext& mainContext,
                                             std::string* error = nullptr);

    using FieldMapping = std::vector<std::pair<std::string, std::string>>; // legacy -> UTC field
    struct PassResult {
        bool ok = true;
        size_t records = 0;
        size_t pages = 0; // saves made
        std::string error;
    };
    // Sets each UTC field to the local calendar day of its legacy field, page by page, saving
    // after each page; changes are merged into `mergeInto` when given.
    static PassResult updateUTCDatesForEntityInContext(ObjectContext& context, const std::string& entity,
                                                       const FieldMapping& mappings, ObjectContext* mergeInto = nullptr);
};

} // namespace zorv
