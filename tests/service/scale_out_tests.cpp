// Two service instances on one PostgreSQL database and one folder of files, serving the same
// account at the same time, must answer as one instance would.
#include "service_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

namespace zorv::service::test {
namespace {

std::vector<Store> postgresOnly()
{
    if (postgresRequested())
        return {Store::Postgres};
    return {};
}

class ScaleOutTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (IsSkipped())
            return;
        ServerOptions o = options_;
        o.log = &secondLog_;
        second_ = std::make_unique<Server>(o);
        second_->bind();
        secondThread_ = std::thread([this] { second_->run(); });
        ports_ = {server_->port(), second_->port()};
    }

    void TearDown() override
    {
        if (second_) {
            second_->stop();
            secondThread_.join();
            second_.reset();
        }
        ServiceTest::TearDown();
    }

    Answer postAt(int port, const std::string& path, const Fields& fields, const std::string& cookie,
                  httplib::Headers headers = {}) const
    {
        std::string body;
        for (const auto& [k, v] : fields)
            body += "&" + encode(k) + "=" + encode(v);
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30);
        headers.emplace("Accept", "application/json");
        if (!cookie.empty())
            headers.emplace("Cookie", cookie);
        return toAnswer(c.Post(path.c_str(), headers, body, "application/x-www-form-urlencoded"));
    }

    std::ostringstream secondLog_;
    std::unique_ptr<Server> second_;
    std::thread secondThread_;
    std::vector<int> ports_;
};

// Each client sends its requests to both instances in turn, all at once. Every kind of race a
// shared store adds is checked: a record read and written back by two instances (lost update),
// a record made by name in two instances (twin), an operation id sent to both (applied twice),
// and the modification clock (an answer older than one received before its request was sent).
TEST_P(ScaleOutTest, TwoInstancesServeOneAccountAsOneInstanceWould)
{
    const std::string course = create("projects", {{"name", "Course"}}, alice_)["key"];
    const std::string task = create("tasks", {{"name", "Task"}, {"project_key", course}}, alice_)["key"];
    // Every client changes its own member of the same task, again and again.
    const std::vector<std::string> members = {"code", "notes", "level", "effort"};
    constexpr int kRounds = 12;

    using Clock = std::chrono::steady_clock;
    struct Stamp {
        Clock::time_point sent, received;
        std::string date;
    };
    std::mutex mutex;
    std::vector<Stamp> stamps;
    std::vector<std::string> failures;
    std::set<std::string> repeatedKeys;
    std::atomic<int> created {0};
    auto note = [&](Clock::time_point sent, const Answer& a, const std::string& what) {
        std::lock_guard lock(mutex);
        if (a.status != 200 || a.body.value("status", "") != "OK") {
            failures.push_back(what + ": " + std::to_string(a.status) + " " + a.raw);
            return;
        }
        stamps.push_back({sent, Clock::now(), a.body.value("modification_date", "")});
    };

    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < members.size(); ++i)
        clients.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                int port = ports_[(i + static_cast<std::size_t>(round)) % 2];
                auto sent = Clock::now();
                auto a = postAt(port, "/tasks/update", {{"key", task}, {members[i], std::to_string(round)}}, alice_);
                note(sent, a, "update " + members[i]);
                // A course named in an entry is made once, whichever instance sees it first.
                sent = Clock::now();
                a = postAt(port, "/time_cells/create",
                           {{"project_name", "Shared course " + std::to_string(round)}, {"date", "2026-03-02"},
                            {"hours", "1"}},
                           alice_);
                note(sent, a, "create by name");
                created++;
                // The same operation sent to both instances at once is applied once.
                sent = Clock::now();
                a = postAt(port, "/time_cells/create",
                           {{"project_key", course}, {"date", "2026-03-03"}, {"hours", "2"},
                            {"operation_id", "op-" + std::to_string(round)}},
                           alice_);
                note(sent, a, "repeated operation");
                {
                    std::lock_guard lock(mutex);
                    repeatedKeys.insert(a.body.value("key", "") + "@" + std::to_string(round));
                }
                sent = Clock::now();
                note(sent, postAt(port, "/tasks/list", {{"modified_since", "2000-01-01 00:00:00"}}, alice_), "list");
            }
        });
    for (auto& c : clients)
        c.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();

    // No lost update: every member holds its client's last value.
    json tasks = list("tasks", alice_)["tasks"];
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["code"], std::to_string(kRounds - 1));
    EXPECT_EQ(tasks[0]["notes"], std::to_string(kRounds - 1));
    EXPECT_EQ(tasks[0]["level"], kRounds - 1);
    EXPECT_EQ(tasks[0]["effort"], static_cast<double>(kRounds - 1));

    // No twin course, no operation applied twice.
    json projects = list("projects", alice_)["projects"];
    EXPECT_EQ(projects.size(), 1u + kRounds);
    std::set<std::string> names;
    for (const auto& p : projects)
        names.insert(p["name"].get<std::string>());
    EXPECT_EQ(names.size(), projects.size());
    json entries = list("time_cells", alice_)["time_cells"];
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(created.load() + kRounds));
    EXPECT_EQ(repeatedKeys.size(), static_cast<std::size_t>(kRounds));

    // The clock never runs backwards: an answer is never older than one that came before its request.
    std::sort(stamps.begin(), stamps.end(), [](const Stamp& a, const Stamp& b) { return a.received < b.received; });
    std::string latest;
    std::size_t next = 0;
    std::vector<Stamp> bySent = stamps;
    std::sort(bySent.begin(), bySent.end(), [](const Stamp& a, const Stamp& b) { return a.sent < b.sent; });
    for (const auto& s : bySent) {
        while (next < stamps.size() && stamps[next].received < s.sent)
            latest = std::max(latest, stamps[next++].date);
        EXPECT_GE(s.date, latest);
    }
}

// What a client carries from one instance to the next: its session, the sign-in form's token,
// an upload address and the file behind it, and its count of failed sign-ins.
TEST_P(ScaleOutTest, SessionsFormsUploadsAndSignInLimitsAreSharedByTheInstances)
{
    // A form from one instance is posted to the other.
    auto form = signInForm();
    httplib::Client other("127.0.0.1", second_->port());
    auto signedIn = toAnswer(other.Post("/mobile/login", {{"Cookie", form.cookie}},
                                        httplib::Params {{"email", kAlice}, {"password", kPassword},
                                                         {"csrf_token", form.token}}));
    EXPECT_EQ(signedIn.status, 200) << signedIn.raw;
    std::string session = setCookie(signedIn.headers, "zorv_session");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(post("/projects/list", {}, session).status, 200);

    // An upload address from one instance takes the file on the other; both serve it.
    std::string course = create("projects", {{"name", "Course"}}, session)["key"];
    std::string entry = create("time_cells", {{"project_key", course}, {"date", "2026-03-02"}, {"hours", "1"}}, session)["key"];
    std::string url = get("/attachment_info/get_upload_url", session).body.value("url", "");
    std::string path = url.substr(url.find("/attachment_info/"));
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(500, 'j');
    auto uploaded = toAnswer(other.Post(path.c_str(), {{"Cookie", session}},
                                        httplib::MultipartFormDataItems {{"class_name", "TimeEntry", "", ""},
                                                                         {"event_key", entry, "", ""},
                                                                         {"file", jpeg, "a.jpg", "image/jpeg"}}));
    ASSERT_EQ(uploaded.body.value("status", ""), "OK") << uploaded.raw;
    std::string file = "/attachment_info/file/" + uploaded.body["key"].get<std::string>();
    EXPECT_EQ(get(file, session).raw, jpeg);
    EXPECT_EQ(toAnswer(other.Get(file.c_str(), {{"Cookie", session}})).raw, jpeg);
    // The address was used up on the other instance.
    EXPECT_EQ(toAnswer(client().Post(path.c_str(), {{"Cookie", session}},
                                     httplib::MultipartFormDataItems {{"class_name", "TimeEntry", "", ""},
                                                                      {"event_key", entry, "", ""},
                                                                      {"file", jpeg, "a.jpg", "image/jpeg"}}))
                  .status,
              404);

    // Parallel guesses spread over both instances get five password checks in all.
    auto before = server_->accounts().verifications() + second_->accounts().verifications();
    std::vector<std::thread> threads;
    std::atomic<int> checked {0}, limited {0};
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            auto f = signInForm();
            httplib::Client c("127.0.0.1", ports_[static_cast<std::size_t>(i) % 2]);
            auto r = c.Post("/mobile/login", {{"Cookie", f.cookie}},
                            httplib::Params {{"email", kBob}, {"password", "guess " + std::to_string(i)},
                                             {"csrf_token", f.token}});
            ((r && r->status == 303) ? checked : limited)++;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(checked.load(), 5);
    EXPECT_EQ(limited.load(), 15);
    EXPECT_EQ(server_->accounts().verifications() + second_->accounts().verifications() - before, 5u);
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ScaleOutTest);
INSTANTIATE_TEST_SUITE_P(Service, ScaleOutTest, ::testing::ValuesIn(postgresOnly()), storeName);

} // namespace
} // namespace zorv::service::test
