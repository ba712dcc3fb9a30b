// Two service instances on one PostgreSQL database and one folder of files, serving the same
// account at the same time, must answer as one instance would.
#include "service_test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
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
// and the modification clock (a change or list dated before an answer received before its
// request was sent).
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
                a = postAt(port, "/time_cells/create",
                           {{"project_key", course}, {"date", "2026-03-03"}, {"hours", "2"},
                            {"operation_id", "op-" + std::to_string(round)}},
                           alice_);
                {
                    // Not a clock reading: a repeat answers the first answer, with its date.
                    std::lock_guard lock(mutex);
                    if (a.status != 200 || a.body.value("status", "") != "OK")
                        failures.push_back("repeated operation: " + a.raw);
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


// nginx from Debian with the repository's configuration, run on free ports of 127.0.0.1 as a
// child process with its own prefix, pid file and logs, in front of the two instances.
class ProxiedScaleOutTest : public ScaleOutTest {
protected:
    static constexpr const char* kNginx = "/usr/sbin/nginx";

    void configure(ServerOptions& o) override
    {
        o.trustedProxy = "127.0.0.1";
        o.secureCookies = true;
    }

    void SetUp() override
    {
        if (!std::filesystem::exists(kNginx))
            GTEST_SKIP() << "nginx is not installed (" << kNginx << "; scripts/setup.sh installs it)";
        ScaleOutTest::SetUp();
        if (IsSkipped())
            return;
        startNginx();
    }

    void TearDown() override
    {
        stopNginx();
        ScaleOutTest::TearDown();
    }

    static void replace(std::string& text, const std::string& what, const std::string& by)
    {
        auto pos = text.find(what);
        ASSERT_NE(pos, std::string::npos) << "the configuration no longer holds: " << what;
        text.replace(pos, what.size(), by);
    }

    void startNginx()
    {
        auto prefix = dir_ / "nginx";
        std::filesystem::create_directories(prefix);
        std::string cert = (prefix / "cert.pem").string(), key = (prefix / "key.pem").string();
        ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key
                               + " -out " + cert + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        std::ifstream in(std::string(ZORV_SOURCE_DIR) + "/deploy/nginx/zorv.conf");
        std::stringstream text;
        text << in.rdbuf();
        std::string site = text.str();
        httpPort_ = freePort();
        httpsPort_ = freePort();
        replace(site, "server 127.0.0.1:8771;", "server 127.0.0.1:" + std::to_string(ports_[0]) + ";");
        replace(site, "server 127.0.0.1:8772;", "server 127.0.0.1:" + std::to_string(ports_[1]) + ";");
        replace(site, "listen 80;\n    listen [::]:80;", "listen 127.0.0.1:" + std::to_string(httpPort_) + ";");
        replace(site, "listen 443 ssl http2;\n    listen [::]:443 ssl http2;",
                "listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl http2;");
        replace(site, "/etc/ssl/zorv/fullchain.pem", cert);
        replace(site, "/etc/ssl/zorv/privkey.pem", key);
        std::ofstream(prefix / "zorv.conf") << site;
        const std::string p = prefix.string();
        std::ofstream(prefix / "nginx.conf")
            << "daemon off;\nmaster_process off;\npid " << p << "/nginx.pid;\nerror_log " << p
            << "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log " << p
            << "/access.log;\n  client_body_temp_path " << p << "/body;\n  proxy_temp_path " << p
            << "/proxy;\n  fastcgi_temp_path " << p << "/fastcgi;\n  uwsgi_temp_path " << p
            << "/uwsgi;\n  scgi_temp_path " << p << "/scgi;\n  include " << p << "/zorv.conf;\n}\n";
        nginx_ = ::fork();
        if (nginx_ == 0) {
            ::execl(kNginx, kNginx, "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(), "-e", (p + "/error.log").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            httplib::Client c("127.0.0.1", httpPort_);
            c.set_connection_timeout(1);
            c.set_read_timeout(2);
            if (auto r = c.Get("/"); r)
                return;
            if (::waitpid(nginx_, nullptr, WNOHANG) == nginx_) {
                nginx_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::ifstream log(prefix / "error.log");
        std::stringstream errors;
        errors << log.rdbuf();
        FAIL() << "nginx did not start: " << errors.str();
    }

    void stopNginx()
    {
        if (nginx_ > 0) {
            ::kill(nginx_, SIGTERM);
            ::waitpid(nginx_, nullptr, 0);
        }
        nginx_ = 0;
    }

    httplib::Client proxy() const
    {
        httplib::Client c("https://127.0.0.1:" + std::to_string(httpsPort_));
        c.enable_server_certificate_verification(false);
        c.set_read_timeout(30);
        return c;
    }

    pid_t nginx_ = 0;
    int httpPort_ = 0, httpsPort_ = 0;
};

TEST_P(ProxiedScaleOutTest, OneAccountIsServedThroughNginxByBothInstances)
{
    // Plain HTTP only points to HTTPS.
    httplib::Client plain("127.0.0.1", httpPort_);
    auto moved = plain.Get("/mobile");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 301);

    auto c = proxy();
    auto page = c.Get("/mobile?lang=en&appid=zorviphonestudent");
    ASSERT_TRUE(page);
    std::smatch m;
    static const std::regex tokenShape("name=\"csrf_token\" value=\"([0-9a-f]+)\"");
    ASSERT_TRUE(std::regex_search(page->body, m, tokenShape));
    auto signedIn = c.Post("/mobile/login", {{"Cookie", setCookie(page->headers, "zorv_signin")}},
                           httplib::Params {{"email", kAlice}, {"password", kPassword}, {"csrf_token", m[1].str()}});
    ASSERT_TRUE(signedIn);
    ASSERT_EQ(signedIn->status, 200) << signedIn->body;
    EXPECT_NE(signedIn->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
    std::string session = setCookie(signedIn->headers, "zorv_session");
    ASSERT_FALSE(session.empty());

    auto api = [&](const std::string& path, const Fields& fields) {
        std::string body;
        for (const auto& [k, v] : fields)
            body += "&" + encode(k) + "=" + encode(v);
        return toAnswer(c.Post(path.c_str(), {{"Cookie", session}}, body, "application/x-www-form-urlencoded"));
    };
    std::string course = api("/projects/create", {{"name", "Course"}}).body.value("key", "");
    std::set<std::string> keys;
    for (int i = 0; i < 8; ++i) {
        auto a = api("/time_cells/create", {{"project_key", course}, {"date", "2026-03-02"}, {"hours", "1"},
                                            {"operation_id", "entry-" + std::to_string(i % 4)}});
        ASSERT_EQ(a.body.value("status", ""), "OK") << a.raw;
        keys.insert(a.body["key"].get<std::string>());
    }
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(api("/time_cells/list", {}).body["time_cells"].size(), 4u);

    // Upload addresses name the proxy's address, and the upload passes through it.
    std::string url = api("/attachment_info/get_upload_url", {}).body.value("url", "");
    std::string base = "https://127.0.0.1:" + std::to_string(httpsPort_) + "/attachment_info/upload/";
    ASSERT_EQ(url.rfind(base, 0), 0u) << url;
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(30 * 1024, 'j');
    auto uploaded = toAnswer(c.Post(url.substr(url.find("/attachment_info/")).c_str(), {{"Cookie", session}},
                                    httplib::MultipartFormDataItems {{"class_name", "TimeEntry", "", ""},
                                                                     {"event_key", *keys.begin(), "", ""},
                                                                     {"file", jpeg, "a.jpg", "image/jpeg"}}));
    ASSERT_EQ(uploaded.body.value("status", ""), "OK") << uploaded.raw;
    for (int i = 0; i < 2; ++i) {
        auto file = c.Get(("/attachment_info/file/" + uploaded.body["key"].get<std::string>()).c_str(),
                          {{"Cookie", session}});
        ASSERT_TRUE(file);
        EXPECT_EQ(file->body, jpeg);
    }

    // Guesses count against the address nginx saw, whatever address the client claims.
    for (int i = 0; i < 5; ++i) {
        auto f = signInForm();
        auto r = c.Post("/mobile/login",
                        {{"Cookie", f.cookie}, {"X-Forwarded-For", "198.51.100." + std::to_string(i)}},
                        httplib::Params {{"email", kBob}, {"password", "guess"}, {"csrf_token", f.token}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 303);
    }
    auto f = signInForm();
    auto limited = c.Post("/mobile/login", {{"Cookie", f.cookie}, {"X-Forwarded-For", "203.0.113.1"}},
                          httplib::Params {{"email", kBob}, {"password", kPassword}, {"csrf_token", f.token}});
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);

    // Both instances answered; their logs name the address nginx saw.
    stopNginx();
    second_->stop();
    secondThread_.join();
    stopServer();
    for (const std::string log : {log_.str(), secondLog_.str()}) {
        EXPECT_NE(log.find("127.0.0.1 POST /time_cells/create 200"), std::string::npos) << log;
        EXPECT_EQ(log.find("198.51.100."), std::string::npos) << log;
    }
    second_.reset();
}

// nginx keeps its connections to the instances open and sends one user's request after
// another's on them. A request hidden in a body that the service does not read must never run:
// neither whole, nor by taking the next user's request (with her cookie) in as its own body.
TEST_P(ProxiedScaleOutTest, ARequestHiddenInABodyNeverRunsBehindNginx)
{
    auto c = proxy();
    auto hidden = [&](const std::string& body, std::size_t length) {
        return "POST /projects/create HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + alice_
            + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(length)
            + "\r\n\r\n" + body;
    };
    const std::vector<std::string> bodies = {
        hidden("name=Smuggled", 13),
        // Takes in whatever comes next on the connection as the project's name.
        hidden("name=", 600),
    };
    for (const std::string& path : std::vector<std::string> {"/mobile", "/projects/list", "/attachment_info/file/" + std::string(32, 'a')}) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(path + " " + body.substr(body.size() - 5));
            httplib::Request req;
            req.method = "GET";
            req.path = path;
            req.headers = {{"Cookie", alice_}};
            req.body = body;
            auto r = c.send(req);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 400);
            // Others' requests, on whichever connection nginx picks, get their own answers.
            for (int i = 0; i < 4; ++i) {
                auto other = c.Post("/projects/list", {{"Cookie", bob_}}, "lang=en", "application/x-www-form-urlencoded");
                ASSERT_TRUE(other);
                EXPECT_EQ(other->status, 200) << other->body;
                EXPECT_NE(other->body.find("\"projects\""), std::string::npos) << other->body;
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(list("projects", alice_)["projects"].empty()) << list("projects", alice_).dump();
    EXPECT_TRUE(list("projects", bob_)["projects"].empty());
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ProxiedScaleOutTest);
INSTANTIATE_TEST_SUITE_P(Service, ProxiedScaleOutTest, ::testing::ValuesIn(postgresOnly()), storeName);

} // namespace
} // namespace zorv::service::test
