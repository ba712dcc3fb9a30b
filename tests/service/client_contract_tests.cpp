// What the sync client relies on when it sends its queue: resends, transient faults,
// deleted parents, names folded as the client folds them, and texts kept as typed.
#include "service_test_support.h"
#include "util.h"

#include <sqlite3.h>

namespace zorv::service::test {
namespace {

class ClientContractTest : public ServiceTest {
protected:
    void configure(ServerOptions& o) override { o.postgres.lockTimeoutMs = 200; }

    void SetUp() override
    {
        ServiceTest::SetUp();
        if (IsSkipped())
            return;
        projectKey_ = create("projects", {{"name", "Course"}}, alice_)["key"];
    }

    static const json* find(const json& answer, const std::string& listName, const std::string& key)
    {
        for (const auto& r : answer[listName])
            if (r["key"] == key)
                return &r;
        return nullptr;
    }

    std::string projectKey_;
};

TEST_P(ClientContractTest, DeletingARecordAlreadyDeletedAnswersLikeADelete)
{
    struct Row {
        std::string service;
        Fields fields;
    };
    const std::vector<Row> rows = {
        {"time_cells", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}}},
        {"clients", {{"name", "Gone client"}}},
        {"tax_rates", {{"value", "7"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service);
        std::string key = create(row.service, row.fields, alice_)["key"];
        json expected {{"status", "OK"}, {"key", key}, {"deleted", true}};
        EXPECT_EQ(post("/" + row.service + "/delete", {{"key", key}}, alice_).body, expected);
        auto again = post("/" + row.service + "/delete", {{"key", key}}, alice_);
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, expected);
        // Another account still cannot tell the key from an unknown one.
        EXPECT_EQ(post("/" + row.service + "/delete", {{"key", key}}, bob_).status, 404);
    }
    EXPECT_EQ(post("/projects/delete", {{"key", std::string(32, 'c')}}, alice_).status, 404);
}

TEST_P(ClientContractTest, ABusyStoreAnswersAServerErrorInJsonAndStoresNothing)
{
    if (auto* sqlite = dynamic_cast<SqliteDb*>(&server_->db())) {
        std::lock_guard lock(sqlite->mutex());
        sqlite3_busy_timeout(sqlite->handle(), 20);
    }
    // Another writer holds the account (on SQLite the whole store) in an open transaction.
    auto other = openStore();
    other->begin();
    lockAccount(*other, server_->accounts().find(kAlice)->id);
    Fields entry {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}, {"operation_id", "dev-1"}};
    for (const auto& [path, fields] : std::vector<std::pair<std::string, Fields>> {
             {"/time_cells/create", entry}, {"/projects/update", {{"key", projectKey_}, {"notes", "x"}}},
             {"/projects/list", {}}, {"/attachment_info/get_upload_url", {}}}) {
        SCOPED_TRACE(path);
        auto a = post(path, fields, alice_);
        EXPECT_EQ(a.status, 503) << a.raw;
        EXPECT_EQ(a.body.value("status", ""), "ERROR") << a.raw;
        EXPECT_FALSE(a.body.value("reason_fmt", "").empty());
        EXPECT_EQ(a.headers.count("Retry-After"), 1u);
    }
    other->rollback();
    // Sent again once the store is free, the operation is applied once.
    json created = create("time_cells", entry, alice_);
    EXPECT_EQ(list("time_cells", alice_)["time_cells"].size(), 1u);
    EXPECT_EQ(create("time_cells", entry, alice_)["key"], created["key"]);
    EXPECT_EQ(list("time_cells", alice_)["time_cells"].size(), 1u);
}

TEST_P(ClientContractTest, DeletingACourseTaskOrClientLeavesNoIncomeNamingIt)
{
    std::string other = create("projects", {{"name", "Other"}}, alice_)["key"];
    std::string task = create("tasks", {{"name", "Tutoring"}, {"project_key", other}}, alice_)["key"];
    std::string client = create("clients", {{"name", "Family"}}, alice_)["key"];
    std::string onCourse = create("fixed_incomes", {{"project_key", projectKey_}, {"amount", "100"}, {"date", "2026-03-01"}}, alice_)["key"];
    std::string hourly = create("derivate_incomes", {{"project_key", projectKey_}, {"amount_per_unit", "20"}, {"type", "0"}}, alice_)["key"];
    std::string onTask = create("fixed_incomes", {{"project_key", other}, {"task_key", task}, {"client_key", client},
                                                  {"amount", "50"}, {"date", "2026-03-01"}}, alice_)["key"];

    std::string since = list("fixed_incomes", alice_)["modification_date"];
    for (const auto& [service, key] : std::vector<std::pair<std::string, std::string>> {
             {"projects", projectKey_}, {"tasks", task}, {"clients", client}})
        ASSERT_EQ(post("/" + service + "/delete", {{"key", key}}, alice_).body.value("status", ""), "OK") << service;

    // Incomes need their course: they go with it, and come with the next list as deleted.
    json fixed = list("fixed_incomes", alice_, {{"modified_since", since}, {"include_deleted", "true"}});
    ASSERT_NE(find(fixed, "fixed_incomes", onCourse), nullptr);
    EXPECT_EQ(find(fixed, "fixed_incomes", onCourse)->value("deleted", false), true);
    json variable = list("derivate_incomes", alice_);
    ASSERT_NE(find(variable, "derivate_incomes", hourly), nullptr);
    EXPECT_EQ(find(variable, "derivate_incomes", hourly)->value("deleted", false), true);
    // A deleted task or client is only taken off the income, which stays with its course.
    const json* kept = find(fixed, "fixed_incomes", onTask);
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->contains("deleted"));
    EXPECT_EQ((*kept)["project_key"], other);
    for (const char* member : {"task_key", "task_name", "client_key", "client_name"})
        EXPECT_FALSE(kept->contains(member)) << member;
    // No live record names a deleted one.
    for (const char* service : {"fixed_incomes", "derivate_incomes"})
        for (const auto& r : list(service, alice_, {})[service])
            for (const auto& key : {projectKey_, task, client})
                EXPECT_EQ(r.dump().find(key), std::string::npos) << service << " " << r.dump();
}

TEST_P(ClientContractTest, ATaskMayBeCreatedInAnArchivedCourseButNotChangedThere)
{
    ASSERT_EQ(post("/projects/archive", {{"key", projectKey_}}, alice_).body.value("status", ""), "OK");
    json task = create("tasks", {{"name", "Late task"}, {"project_key", projectKey_}}, alice_);
    EXPECT_EQ(task["project_key"], projectKey_);
    // Sent again with its key after a lost answer, it is still the same create.
    EXPECT_EQ(create("tasks", {{"key", task["key"]}, {"name", "Late task"}, {"project_key", projectKey_}}, alice_)["key"],
              task["key"]);
    auto edit = post("/tasks/update", {{"key", task["key"]}, {"notes", "x"}}, alice_);
    EXPECT_EQ(edit.body.value("reason_fmt", ""), "Project is archived");
    auto entry = post("/time_cells/create", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}}, alice_);
    EXPECT_EQ(entry.body.value("reason_fmt", ""), "Project is archived");
}

TEST_P(ClientContractTest, NamesAreFoldedAsTheApplicationFoldsThem)
{
    struct Row {
        std::string first, second;
        bool duplicate;
    };
    const std::vector<Row> rows = {
        {"Grundstrasse", "Grundstraße", false},
        {"Física", "fisica", true},
        {"Linear algebra", "linearalgebra", true},
        {"Émile Zola", "EMILE\tZOLA", true},
        {"Ⅻ", "ⅻ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first + " / " + row.second);
        const std::string& second = row.second;
        std::string first = create("clients", {{"name", row.first}}, alice_)["key"];
        auto a = post("/clients/create", {{"name", second}}, alice_);
        EXPECT_EQ(a.body.value("status", ""), row.duplicate ? "ERROR" : "OK") << a.raw;
        // Found by name the same way: a course made for the second name joins the first client.
        json course = create("projects", {{"name", "Course for " + row.first}, {"client_name", second}}, alice_);
        if (row.duplicate)
            EXPECT_EQ(course["client_key"], first);
        else
            EXPECT_NE(course["client_key"], first);
    }

    // Names stored under the earlier folding are folded again at the next start.
    std::string old = create("clients", {{"name", "Old Name"}}, alice_)["key"];
    restartServer([&] {
        auto db = openStore();
        Stmt(*db, "UPDATE records SET folded_name='old name' WHERE key=?").bind(1, old).run();
        db->exec("DELETE FROM meta WHERE name='name_folding'");
    });
    EXPECT_EQ(post("/clients/create", {{"name", "oldname"}}, alice_).body["errors"]["name"], "Duplicate");
}

TEST_P(ClientContractTest, TextsAreStoredAsTypedControlCharactersIncluded)
{
    const std::vector<std::string> texts = {
        "Page one\fpage two", std::string("nul\0inside", 10), "bell\a", "\x01" "D12.5", "\x01" "D1\"}, \"x\": \"y",
        "{\"\\u0001D\":\"7\"}", "tab\tand\r\nlines"};
    for (const auto& text : texts) {
        SCOPED_TRACE(json(text).dump());
        json created = create("projects", {{"name", "Course " + json(text).dump()}, {"notes", text}}, alice_);
        EXPECT_EQ(created["notes"], text);
        json listed = list("projects", alice_);
        const json* stored = find(listed, "projects", created["key"]);
        ASSERT_NE(stored, nullptr) << listed.dump();
        EXPECT_EQ((*stored)["notes"], text);
    }
    // Invalid UTF-8 is still no text.
    EXPECT_EQ(postRaw("/projects/create", "&name=%FF%FE", alice_).status, 400);
    // A NUL in a name is kept whole or refused, never cut (which made it another course's name).
    create("projects", {{"name", "Cut"}}, alice_);
    auto nul = postRaw("/projects/create", "&name=Cut%00here", alice_);
    if (nul.status == 200)
        EXPECT_EQ(nul.body["name"], std::string("Cut\0here", 8)) << nul.raw;
    else
        EXPECT_EQ(nul.status, 400) << nul.raw;
    auto again = postRaw("/projects/create", "&name=Cut", alice_);
    EXPECT_NE(again.body.value("status", ""), "OK") << again.raw;
}

// Operation ids are kept 90 days; older ones are forgotten by the server's housekeeping, in
// batches, for every account at once, and never by the requests, which stayed slow while an
// account's ids piled up.
TEST_P(ClientContractTest, ExpiredOperationIdsAreForgottenByTheHousekeeping)
{
    Fields entry {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}, {"operation_id", "recent"}};
    json first = create("time_cells", entry, alice_);
    {
        auto store = openStore();
        Transaction tx(*store);
        for (const char* email : {kAlice, kBob})
            for (int i = 0; i < 700; ++i)
                Stmt(*store, "INSERT INTO operations(account_id, operation_id, http_status, answer, created) "
                             "VALUES(?, ?, 200, '{}', ?)")
                    .bind(1, server_->accounts().find(email)->id)
                    .bind(2, "old-" + std::to_string(i))
                    .bind(3, nowSeconds() - 91 * 86400)
                    .run();
        tx.commit();
    }
    server_->housekeeping();
    auto store = openStore();
    Stmt left(*store, "SELECT COUNT(*), MIN(operation_id) FROM operations");
    ASSERT_TRUE(left.step());
    EXPECT_EQ(left.integer(0), 1);
    EXPECT_EQ(left.text(1), "recent");
    EXPECT_EQ(create("time_cells", entry, alice_)["key"], first["key"]);
    EXPECT_EQ(list("time_cells", alice_)["time_cells"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Service, ClientContractTest, ::testing::ValuesIn(serviceStores()), storeName);

} // namespace
} // namespace zorv::service::test
