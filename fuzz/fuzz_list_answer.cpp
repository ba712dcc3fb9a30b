// Feeds list answers to the list import. The first byte picks the list (its value minus '0',
// modulo 10); the rest is the answer's text. The import must not crash, and afterwards no two
// records of the entity share a key and a stored sync date has the service's form.
#include "services/importer.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/database.h"
#include "store/schema.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace zorv;

const char* const Lists[] = {"time_cells", "expenses", "log_events", "projects", "tasks",
                             "clients", "person_costs", "tax_rates", "fixed_incomes", "derivate_incomes"};
const char* const Entities[] = {"TimeEntry", "Expense", "LogEvent", "Project", "Task",
                                "Client", "PersonCost", "TaxRate", "FixedIncome", "VariableIncome"};

fs::path folder;
int runs = 0;

// A fresh scratch store now and then, so that the store does not grow through a long run.
void openStore()
{
    if (folder.empty())
        folder = fs::temp_directory_path() / ("zorv-fuzz-list-answer-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto store = PersistentStore::open((folder / "zorv.sqlite").string());
    MediatorFactory::instance().configure(std::make_shared<ObjectContext>(store));
    SettingsStore::shared().open(folder / "settings.plist");
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool keysAreUnique(const char* entity)
{
    const EntityDef& e = *Schema::instance().entity(entity);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((folder / "zorv.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return true;
    const std::string key = e.field("key")->column;
    const std::string sql = "SELECT 1 FROM " + e.table + " WHERE " + key + " IS NOT NULL GROUP BY " + key + " HAVING COUNT(*) > 1";
    sqlite3_stmt* st = nullptr;
    bool unique = true;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        unique = sqlite3_step(st) != SQLITE_ROW;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return unique;
}

bool isTimestamp(const std::string& t)
{
    if (t.size() != 19)
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char sep = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 0;
        if (sep ? t[i] != sep : (t[i] < '0' || t[i] > '9'))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (runs++ % 500 == 0)
        openStore();
    const size_t which = static_cast<uint8_t>(data[0] - '0') % 10;
    std::istringstream answer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    SettingsStore::shared().remove(Entities[which]);
    ImportResult result = importListAnswer(Lists[which], answer);
    check(keysAreUnique(Entities[which]), "two records share a key");
    if (result.syncDateStored) {
        auto date = SettingsStore::shared().string(Entities[which]);
        check(date && isTimestamp(*date), "a sync date of another form was stored");
    }
    return 0;
}
