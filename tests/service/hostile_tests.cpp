// Clients that do not play by the rules: slow, oversized, ambiguous. Raw sockets on 127.0.0.1.
#include "service_test_support.h"

#include <atomic>
#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv::service::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class RawConnection {
public:
    explicit RawConnection(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawConnection(RawConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}

    bool connected() const { return connected_; }
    bool send(const std::string& data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }

    // Everything that arrives until the peer closes or nothing comes for `quiet`.
    std::string receive(std::chrono::milliseconds quiet)
    {
        std::string out;
        char buf[4096];
        while (true) {
            pollfd p {fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
                return out;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    bool closedByPeer() const { return closedByPeer_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
};

class HostileClientTest : public ServiceTest {
protected:
    void configure(ServerOptions& o) override
    {
        o.connections.requestDeadline = 1500ms;
        o.connections.stopGrace = 2000ms;
    }
    RawConnection connect() const { return RawConnection(server_->port()); }
    std::string cookieHeader() const { return "Cookie: " + alice_ + "\r\n"; }
};

TEST_P(HostileClientTest, TwoHundredSlowConnectionsNeitherFreezeTheServiceNorDelayItsStop)
{
    std::vector<RawConnection> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(connect());
        ASSERT_TRUE(slow.back().connected());
        slow.back().send("POST /projects/list HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    for (int i = 0; i < 10; ++i) {
        auto start = Clock::now();
        auto a = post("/projects/list", {{"lang", "en"}}, alice_);
        EXPECT_EQ(a.status, 200);
        EXPECT_LT(Clock::now() - start, 1s) << "request " << i;
        slow[static_cast<std::size_t>(i)].send("X-Slow: " + std::to_string(i) + "\r\n");
    }
    auto start = Clock::now();
    stopServer();
    EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_P(HostileClientTest, ARequestTrickledInIsCutAtItsDeadline)
{
    auto c = connect();
    std::string request = "POST /projects/list HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
        + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 400\r\n\r\nlang=" + std::string(395, 'a');
    auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < request.size() && Clock::now() - start < 4s) {
        if (!c.send(request.substr(sent, 4)))
            break;
        sent += 4;
        c.receive(100ms);
        if (c.closedByPeer())
            break;
    }
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_LT(sent, request.size());
    // The same request sent at once is answered.
    auto quick = connect();
    quick.send(request);
    EXPECT_NE(quick.receive(1s).find("HTTP/1.1 200"), std::string::npos);
}

TEST_P(HostileClientTest, AmbiguousFramingIsRefusedAndTheConnectionClosed)
{
    const std::string head = "POST /projects/list HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
        + "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Row {
        std::string what, request;
        int status;
    };
    const std::vector<Row> rows = {
        {"two lengths", head + "Content-Length: 7\r\nContent-Length: 7\r\n\r\nlang=en", 400},
        {"two differing lengths", head + "Content-Length: 7\r\nContent-Length: 0\r\n\r\nlang=en", 400},
        {"signed length", head + "Content-Length: +7\r\n\r\nlang=en", 400},
        {"chunked and a length", head + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n7\r\nlang=en\r\n0\r\n\r\n", 400},
        {"unknown coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n7\r\nlang=en\r\n0\r\n\r\n", 400},
        {"plain length", head + "Content-Length: 7\r\n\r\nlang=en", 200},
        {"plain chunked", head + "Transfer-Encoding: chunked\r\n\r\n7\r\nlang=en\r\n0\r\n\r\n", 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = connect();
        // A second request rides behind the first: it must never be answered after a refusal.
        c.send(row.request + "GET /settings/get HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader() + "\r\n");
        std::string answer = c.receive(700ms);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(row.status), 0), 0u) << answer.substr(0, 200);
        if (row.status == 400) {
            EXPECT_TRUE(c.closedByPeer());
            EXPECT_EQ(answer.find("identity_token"), std::string::npos);
            EXPECT_NE(answer.find("\"status\":\"ERROR\""), std::string::npos);
        } else {
            EXPECT_NE(answer.find("identity_token"), std::string::npos);
        }
    }
}

TEST_P(HostileClientTest, BodiesAreNotReadBeforeTheSessionIsKnown)
{
    std::string uploadPath;
    {
        auto a = get("/attachment_info/get_upload_url", alice_);
        std::string url = a.body.value("url", "");
        uploadPath = url.substr(url.find("/attachment_info/"));
    }
    struct Row {
        std::string what, path, cookie, type;
        int status;
    };
    const std::vector<Row> rows = {
        {"upload without session", uploadPath, "", "multipart/form-data; boundary=b", 401},
        {"upload to an address not the account's", "/attachment_info/upload/" + std::string(64, 'e'), alice_,
         "multipart/form-data; boundary=b", 404},
        {"upload larger than the limit", uploadPath, alice_, "multipart/form-data; boundary=b", 413},
        {"form without session", "/projects/create", "", "application/x-www-form-urlencoded", 401},
        {"multipart to an API path", "/projects/create", alice_, "multipart/form-data; boundary=b", 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = connect();
        std::string cookie = row.cookie.empty() ? "" : "Cookie: " + row.cookie + "\r\n";
        // Announces 10 MiB and sends none of it: the answer must come anyway.
        c.send("POST " + row.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "Content-Type: " + row.type
               + "\r\nContent-Length: 10485760\r\n\r\n");
        auto start = Clock::now();
        std::string answer = c.receive(500ms);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(row.status), 0), 0u) << answer.substr(0, 300);
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_TRUE(c.closedByPeer());
    }
    // A multipart body to an API path is a malformed request, not a fault of the service.
    auto c = client();
    auto r = c.Post("/projects/create", httplib::Headers {{"Cookie", alice_}},
                    httplib::MultipartFormDataItems {{"name", "X", "", ""}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body).value("status", ""), "ERROR");
}

TEST_P(HostileClientTest, EveryMemberIsBoundedAndTagsAreTakenOnceEach)
{
    std::string project = create("projects", {{"name", "Course"}}, alice_)["key"];
    std::string manyTags;
    for (int i = 0; i < 65000; ++i)
        manyTags += "t" + std::to_string(i % 3000) + ",";
    struct Row {
        std::string what;
        Fields fields;
        int status;
    };
    const std::string huge(65 * 1024, 'n');
    const std::vector<Row> rows = {
        {"tags", {{"project_key", project}, {"date", "2026-03-02"}, {"hours", "1"}, {"tags", manyTags}}, 413},
        {"project_name", {{"project_name", huge}, {"date", "2026-03-02"}, {"hours", "1"}}, 413},
        {"task_name", {{"project_key", project}, {"task_name", huge}, {"date", "2026-03-02"}, {"hours", "1"}}, 413},
        {"operation_id", {{"project_key", project}, {"date", "2026-03-02"}, {"hours", "1"}, {"operation_id", huge}}, 413},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto a = post("/time_cells/create", row.fields, alice_);
        EXPECT_EQ(a.status, row.status) << a.raw.substr(0, 200);
    }
    EXPECT_TRUE(list("time_cells", alice_)["time_cells"].empty());
    EXPECT_EQ(list("projects", alice_)["projects"].size(), 1u);

    std::string tags;
    for (int i = 0; i < 3000; ++i)
        tags += "t" + std::to_string(i % 1000) + ", ";
    json entry = create("time_cells", {{"project_key", project}, {"date", "2026-03-02"}, {"hours", "1"}, {"tags", tags}}, alice_);
    ASSERT_EQ(entry["tags"].size(), 1000u);
    EXPECT_EQ(entry["tags"][0], "t0");
    EXPECT_EQ(entry["tags"][999], "t999");
}

TEST_P(HostileClientTest, NumbersAndEscapesAreReadStrictly)
{
    std::string project = create("projects", {{"name", "Course"}}, alice_)["key"];
    const std::string base = "&project_key=" + project + "&date=2026-03-02";
    struct Row {
        std::string body;
        int status;
    };
    const std::vector<Row> rows = {
        {base + "&hours=0x1p3", 400}, {base + "&hours=%205", 400}, {base + "&hours=1e1", 400},
        {base + "&hours=inf", 400},   {base + "&hours=%2B5", 400}, {base + "&hours=5.", 400},
        {base + "&hours=2&start_time=%2030", 400}, {base + "&hours=2&start_time=0x10", 400},
        {base + "&hours=2&description=%ZZ%", 400}, {base + "&hours=2&description=50%", 400},
        {base + "&hours=2&description=%4", 400},
        {base + "&hours=1.500000&start_time=-30&description=100%25", 200}, {base + "&hours=.5", 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto a = postRaw("/time_cells/create", row.body, alice_);
        EXPECT_EQ(a.status, row.status) << a.raw.substr(0, 200);
    }
    json entries = list("time_cells", alice_);
    ASSERT_EQ(entries["time_cells"].size(), 2u);
    EXPECT_EQ(entries["time_cells"][0]["description"], "100%");
    EXPECT_EQ(get("/projects/list?modified_since=%ZZ", alice_).status, 400);
}

TEST_P(HostileClientTest, LoggedFieldsCannotStartALineOfTheirOwn)
{
    get("/projects/list%0D%0A2026-01-01%2000:00:00%20203.0.113.1%20POST%20/x%20200%200%09tab", alice_);
    stopServer();
    std::istringstream lines(log_.str());
    std::string line;
    std::size_t forged = 0, escaped = 0;
    while (std::getline(lines, line)) {
        forged += line.rfind("2026-01-01 00:00:00", 0) == 0;
        escaped += line.find("/projects/list\\x0d\\x0a2026-01-01\\x2000:00:00") != std::string::npos;
        EXPECT_EQ(line.find('\t'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_EQ(forged, 0u) << log_.str();
    EXPECT_EQ(escaped, 1u) << log_.str();
}

TEST_P(HostileClientTest, ParallelGuessesAreCountedBeforeTheyAreChecked)
{
    auto before = server_->accounts().verifications();
    std::vector<std::thread> threads;
    std::atomic<int> checked {0}, limited {0};
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&, i] {
            int status = postSignIn(kBob, "guess " + std::to_string(i)).status;
            (status == 303 ? checked : limited)++;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(checked.load(), 5);
    EXPECT_EQ(limited.load(), 35);
    EXPECT_EQ(server_->accounts().verifications() - before, 5u);
}

TEST_P(HostileClientTest, ALongPasswordCostsTheSameForKnownAndUnknownAccounts)
{
    const std::string longPassword(5000, 'p');
    for (const std::string& email : {std::string(kAlice), std::string("nobody@example.org")}) {
        SCOPED_TRACE(email);
        auto before = server_->accounts().verifications();
        EXPECT_EQ(postSignIn(email, longPassword).status, 303);
        EXPECT_EQ(server_->accounts().verifications() - before, 1u);
    }
    // Still no way in with the first 1,024 characters of a longer password.
    EXPECT_FALSE(server_->accounts().authenticate(kAlice, std::string(kPassword) + std::string(2000, 'x')));
}

TEST_P(HostileClientTest, AttachmentFileNamesAreCleanedOnUpdateToo)
{
    std::string project = create("projects", {{"name", "Course"}}, alice_)["key"];
    auto a = get("/attachment_info/get_upload_url", alice_);
    std::string url = a.body.value("url", "");
    auto c = client();
    auto up = c.Post(url.substr(url.find("/attachment_info/")).c_str(), httplib::Headers {{"Cookie", alice_}},
                     httplib::MultipartFormDataItems {{"class_name", "Project", "", ""}, {"project_key", project, "", ""},
                                                      {"file", std::string("\xFF\xD8\xFF", 3) + "jpeg", "a.jpeg", "image/jpeg"}});
    ASSERT_TRUE(up);
    std::string key = json::parse(up->body).value("key", "");
    ASSERT_FALSE(key.empty()) << up->body;
    struct Row {
        std::string given, stored;
    };
    for (const auto& row : std::vector<Row> {{"../../../../etc/passwd", "passwd"}, {"x\r\ny.png", "xy.png"}, {"..", "attachment"},
                                             {"Beleg 1.jpeg", "Beleg 1.jpeg"}}) {
        auto u = post("/attachment_info/update", {{"key", key}, {"filename", row.given}}, alice_);
        EXPECT_EQ(u.body.value("filename", ""), row.stored) << u.raw;
        EXPECT_EQ(list("attachment_info", alice_)["attachment_info"][0]["filename"], row.stored);
    }
}

TEST_P(HostileClientTest, ChangesAndSignOutFromAnotherSiteAreRefused)
{
    std::string host = "127.0.0.1:" + std::to_string(server_->port());
    struct Row {
        std::string path, origin;
        int status;
    };
    const std::vector<Row> rows = {
        {"/projects/create", "https://evil.example", 403},
        {"/mobile/logout", "https://evil.example", 403},
        {"/projects/create", "http://" + host, 200},
        {"/projects/create", "null", 200},
        {"/projects/create", "", 200},
    };
    int made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path + " from " + row.origin);
        auto c = client();
        httplib::Headers h {{"Cookie", alice_}};
        if (!row.origin.empty())
            h.emplace("Origin", row.origin);
        auto r = c.Post(row.path.c_str(), h, "&name=P" + std::to_string(made), "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, row.status);
        made += r->status == 200;
    }
    EXPECT_EQ(list("projects", alice_)["projects"].size(), static_cast<std::size_t>(made));
    EXPECT_EQ(post("/projects/list", {}, alice_).status, 200); // still signed in
}

TEST_P(HostileClientTest, UnusedUploadAddressesAreBoundedPerAccount)
{
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(get("/attachment_info/get_upload_url", alice_).status, 200) << i;
    auto refused = get("/attachment_info/get_upload_url", alice_);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body.value("status", ""), "ERROR");
    EXPECT_EQ(get("/attachment_info/get_upload_url", bob_).status, 200);
}

// Served directly over TLS, the handshake too is read under the deadline.
class TlsHostileClientTest : public HostileClientTest {
protected:
    void configure(ServerOptions& o) override
    {
        HostileClientTest::configure(o);
        std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key
            + " -out " + cert + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        o.tlsCert = cert;
        o.tlsKey = key;
    }
};

TEST_P(TlsHostileClientTest, SilentConnectionsAreCutAndOthersServedOverTls)
{
    Answer r;
    std::string cookie = signIn(kAlice, kPassword, &r);
    ASSERT_FALSE(cookie.empty());
    EXPECT_NE(std::string(httplib::detail::get_header_value(r.headers, "Set-Cookie", 0, "")).find("Secure"),
              std::string::npos);

    std::vector<RawConnection> silent;
    for (int i = 0; i < 50; ++i) {
        silent.push_back(connect());
        // Half a TLS record header, and then nothing.
        silent.back().send(std::string("\x16\x03\x01", 3));
    }
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        EXPECT_EQ(create("projects", {{"name", "Over TLS " + std::to_string(i)}}, alice_).value("status", ""), "OK");
        EXPECT_LT(Clock::now() - start, 1s);
    }
    auto start = Clock::now();
    silent.back().receive(2500ms);
    EXPECT_TRUE(silent.back().closedByPeer());
    EXPECT_LT(Clock::now() - start, 2500ms);
    start = Clock::now();
    stopServer();
    EXPECT_LT(Clock::now() - start, 1500ms);
}

// The connection guards stand in front of the store, whichever it is: SQLite suffices.
INSTANTIATE_TEST_SUITE_P(Service, HostileClientTest, ::testing::Values(Store::Sqlite), storeName);
INSTANTIATE_TEST_SUITE_P(Service, TlsHostileClientTest, ::testing::Values(Store::Sqlite), storeName);

} // namespace
} // namespace zorv::service::test
