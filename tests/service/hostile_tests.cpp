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

// Formats n in lower-case hexadecimal, as a chunk-size line needs: 65536 gives "10000".
std::string hexSize(std::size_t n)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx", n);
    return buffer;
}

// A blocking TCP socket to the service on loopback. It sends bytes exactly as written and records
// what comes back and whether the peer closed.
class RawConnection {
public:
    explicit RawConnection(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is only recorded; tests check connected() where it matters.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The source gives up its descriptor (left at -1), so exactly one object closes it. The
    // vectors of connections below depend on this when they grow.
    RawConnection(RawConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}

    bool connected() const { return connected_; }
    // Returns true only if the whole string went out in one send call.
    bool send(const std::string& data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
    // Sends what the peer takes within the time; the count sent.
    std::size_t sendFor(const std::string& data, std::chrono::milliseconds limit)
    {
        // Splits the limit into SO_SNDTIMEO's seconds and microseconds. For example, 3 s gives 3
        // and 0, and 1500 ms gives 1 and 500000.
        timeval tv {0, static_cast<suseconds_t>(std::chrono::microseconds(limit).count() % 1000000)};
        tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            // Once the peer stops reading and the buffers fill, send blocks until the time-out and
            // then returns no bytes. That ends the loop, and the count sent so far is returned.
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    // Everything that arrives until the peer closes or nothing comes for `quiet`.
    std::string receive(std::chrono::milliseconds quiet)
    {
        std::string out;
        char buf[4096];
        while (true) {
            pollfd p {fd_, POLLIN, 0};
            // A gap of `quiet` with nothing arriving ends the read without marking the connection
            // closed.
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
                return out;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // An orderly close (zero) and an error both count as closed by the peer.
            if (n <= 0) {
                closedByPeer_ = true;
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Everything that arrives until the text holds the marker, the peer closes, or the time is up.
    std::string receiveUntil(const std::string& marker, std::chrono::milliseconds limit)
    {
        std::string out;
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (out.find(marker) == std::string::npos) {
            // The remaining time is recomputed each round, so the whole call stays within limit,
            // not just each poll.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p {fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    bool closedByPeer() const { return closedByPeer_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
};

// Sets a 1500 ms request deadline and a 2000 ms stop grace; the timing bounds in the tests are
// checked against these two values.
class HostileClientTest : public ServiceTest {
protected:
    void configure(ServerOptions& o) override
    {
        o.connections.requestDeadline = 1500ms;
        o.connections.stopGrace = 2000ms;
    }
    RawConnection connect() const { return RawConnection(server_->port()); }
    // alice_ holds the session cookie exactly as it goes after "Cookie: ".
    std::string cookieHeader() const { return "Cookie: " + alice_ + "\r\n"; }
    // A complete request that, answered, shows the account's identity token.
    std::string settingsRequest() const
    {
        return "GET /settings/get HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader() + "\r\n";
    }
    // Counts status lines by each occurrence of "HTTP/1.1 ", so two pipelined answers give 2. The
    // same text inside a body would also be counted.
    static std::size_t answers(const std::string& received)
    {
        std::size_t count = 0;
        for (auto pos = received.find("HTTP/1.1 "); pos != std::string::npos; pos = received.find("HTTP/1.1 ", pos + 1))
            count++;
        return count;
    }
    // Builds one chunk holding the whole body, then the closing zero chunk: "abc" gives
    // "3\r\nabc\r\n0\r\n\r\n".
    static std::string chunked(const std::string& body) { return hexSize(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n"; }
};

TEST_P(HostileClientTest, TwoHundredSlowConnectionsNeitherFreezeTheServiceNorDelayItsStop)
{
    std::vector<RawConnection> slow;
    // Each of the 200 sends a request head with no closing blank line, so the service holds it as
    // a request still being read.
    for (int i = 0; i < 200; ++i) {
        slow.push_back(connect());
        ASSERT_TRUE(slow.back().connected());
        slow.back().send("POST /projects/list HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // Each normal request must be served within a second.
    for (int i = 0; i < 10; ++i) {
        auto start = Clock::now();
        auto a = post("/projects/list", {{"lang", "en"}}, alice_);
        EXPECT_EQ(a.status, 200);
        EXPECT_LT(Clock::now() - start, 1s) << "request " << i;
        // After each normal request, one slow connection gets another header line, so those
        // connections keep trickling instead of sitting idle.
        slow[static_cast<std::size_t>(i)].send("X-Slow: " + std::to_string(i) + "\r\n");
    }
    // The stop must end within 1500 ms, under the 2000 ms grace, with 200 connections still
    // mid-request.
    auto start = Clock::now();
    stopServer();
    EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_P(HostileClientTest, ARequestTrickledInIsCutAtItsDeadline)
{
    auto c = connect();
    // The body is "lang=" plus 395 letters, 400 bytes in all, matching its Content-Length.
    std::string request = "POST /projects/list HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
        + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 400\r\n\r\nlang=" + std::string(395, 'a');
    auto start = Clock::now();
    std::size_t sent = 0;
    // Sending four bytes per round with a 100 ms wait between rounds is about 40 bytes a second.
    // The 1500 ms deadline therefore cuts the request long before its end; the 4 s cap only ends
    // the loop if it does not.
    while (sent < request.size() && Clock::now() - start < 4s) {
        if (!c.send(request.substr(sent, 4)))
            break;
        sent += 4;
        c.receive(100ms);
        if (c.closedByPeer())
            break;
    }
    // The service must have closed the connection within 2500 ms, before the whole request was
    // sent.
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
    // Each "lang=en" body is 7 bytes, so the two plain rows are complete, well-formed requests.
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
        // rfind at position 0 checks that the answer starts with the expected status line.
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(row.status), 0), 0u) << answer.substr(0, 200);
        // On a refusal the connection must close, and the settings request riding behind must go
        // unanswered, so no identity token may appear.
        if (row.status == 400) {
            EXPECT_TRUE(c.closedByPeer());
            EXPECT_EQ(answer.find("identity_token"), std::string::npos);
            EXPECT_NE(answer.find("\"status\":\"ERROR\""), std::string::npos);
        } else {
            // On success the settings request behind is answered too, which shows the connection
            // carried on.
            EXPECT_NE(answer.find("identity_token"), std::string::npos);
        }
    }
}

// A body that no route reads stayed on the connection and was read as the next request: a
// request smuggled inside a GET ran, with the sender's rights or, behind a proxy that reuses
// its connections, with the next user's.
TEST_P(HostileClientTest, ABodyNoRouteReadsIsRefusedAndNeverReadAsARequest)
{
    // The body of every row is a complete settings request, and the announced length equals its
    // size.
    const std::string smuggled = settingsRequest();
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n";
    const std::string host = "Host: 127.0.0.1\r\n";
    struct Row {
        std::string what, request;
    };
    const std::vector<Row> rows = {
        {"GET with a length", "GET /mobile HTTP/1.1\r\n" + host + length + smuggled},
        {"signed-in GET with a length", "GET /projects/list HTTP/1.1\r\n" + host + cookieHeader() + length + smuggled},
        {"GET chunked", "GET /projects/list HTTP/1.1\r\n" + host + cookieHeader() + "Transfer-Encoding: chunked\r\n\r\n"
                            + chunked(smuggled) + smuggled},
        {"download with a length", "GET /attachment_info/file/" + std::string(32, 'a') + " HTTP/1.1\r\n" + host + length + smuggled},
        {"HEAD with a length", "HEAD /mobile HTTP/1.1\r\n" + host + length + smuggled},
        {"OPTIONS with a length", "OPTIONS / HTTP/1.1\r\n" + host + length + smuggled},
        {"PUT with a length", "PUT /projects/create HTTP/1.1\r\n" + host + cookieHeader() + length + smuggled},
        {"DELETE with a length", "DELETE /projects/list HTTP/1.1\r\n" + host + cookieHeader() + length + smuggled},
        {"POST to no route", "POST /nosuch HTTP/1.1\r\n" + host + cookieHeader() + length + smuggled},
        {"malformed head", "GET /mobile HTTP/1.1\r\nBroken header line\r\n" + length + smuggled},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = connect();
        c.send(row.request);
        std::string answer = c.receive(700ms);
        // Each row must get exactly one 400 that says Connection: close, followed by a closed
        // connection. This shows the body was never answered as a request.
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
        EXPECT_EQ(answers(answer), 1u) << answer;
        EXPECT_EQ(answer.find("identity_token"), std::string::npos);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 300);
        EXPECT_TRUE(c.closedByPeer());
    }
    // Without a length or coding a request has no body: the next request is its own, not a body
    // read until the connection ends.
    auto c = connect();
    // This POST has neither a length nor a coding, so the settings request after it stands as its
    // own request.
    c.send("POST /projects/list HTTP/1.1\r\n" + host + cookieHeader() + "\r\n" + smuggled);
    std::string both = c.receive(700ms);
    // There must be two answers, the second carrying the token, and the connection must stay open.
    EXPECT_EQ(answers(both), 2u) << both;
    EXPECT_NE(both.find("identity_token"), std::string::npos);
    EXPECT_FALSE(c.closedByPeer());
}

// No path takes a body past the limit, chunked or not, whether a route reads bodies there or none does.
TEST_P(HostileClientTest, BodiesPastTheLimitAreRefusedOnEveryPath)
{
    // The upload address comes from the service; only its path, from "/attachment_info/" on, is
    // used.
    const std::string uploadUrl = get("/attachment_info/get_upload_url", alice_).body.value("url", "");
    const std::string uploadPath = uploadUrl.substr(uploadUrl.find("/attachment_info/"));
    const std::string piece(64 * 1024, 'x');
    std::string body;
    // 11 × 16 chunks of 64 KiB make 11 MiB of chunked body.
    for (int i = 0; i < 11 * 16; ++i) // 11 MiB in 64 KiB chunks
        body += hexSize(piece.size()) + "\r\n" + piece + "\r\n";
    body += "0\r\n\r\n";
    struct Row {
        std::string what, head;
        int status;
    };
    const std::string chunkedHead = "Host: 127.0.0.1\r\n" + cookieHeader() + "Transfer-Encoding: chunked\r\n";
    const std::string partHead = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\n";
    // The last row announces 11534336 bytes, which is 11 × 1048576, the same 11 MiB declared up
    // front instead of chunked.
    const std::vector<Row> rows = {
        {"PUT to the root", "PUT / HTTP/1.1\r\n" + chunkedHead + "\r\n", 400},
        {"POST to no route", "POST /nosuch HTTP/1.1\r\n" + chunkedHead + "\r\n", 400},
        {"POST unsigned to no route", "POST /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"API call", "POST /projects/create HTTP/1.1\r\n" + chunkedHead + "Content-Type: application/x-www-form-urlencoded\r\n\r\n", 413},
        {"upload", "POST " + uploadPath + " HTTP/1.1\r\n" + chunkedHead + "Content-Type: multipart/form-data; boundary=b\r\n\r\n"
                       + hexSize(partHead.size()) + "\r\n" + partHead + "\r\n", 413},
        {"length past the limit", "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11534336\r\n\r\n", 413},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = connect();
        auto start = Clock::now();
        // sendFor gives up after 3 s with no progress. A service that stops reading therefore
        // shows up as sent falling short of the body.
        std::size_t sent = c.sendFor(row.head + body, 3s);
        std::string answer = c.receive(1s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(row.status), 0), 0u) << answer.substr(0, 200);
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_LT(sent, body.size());
        EXPECT_LT(Clock::now() - start, 4s);
    }
    // The API call row was refused, so no project may exist.
    EXPECT_TRUE(list("projects", alice_)["projects"].empty());
}

// A refusal sent before the body was read (here the store is busy) leaves the body unread: it
// is neither read as requests nor written to the log.
TEST_P(HostileClientTest, AnAnswerBeforeTheBodyClosesTheConnectionAndLogsNoBody)
{
    // The note contains a word that must never reach the log and a request line that must never
    // run. Its Content-Length covers all of it, and a settings request rides behind.
    const std::string note = "name=Dear+diary%2C+a+private+note\r\nGET /diary-line HTTP/1.1\r\n\r\n";
    std::string request = "POST /projects/create HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
        + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(note.size())
        + "\r\n\r\n" + note + settingsRequest();
    // A 200 ms wait limit on the store's mutex makes the held mutex turn the create into a quick
    // busy answer.
    server_->db().mutex().setWaitLimit(200ms);
    std::string answer;
    {
        // The mutex is held while the request is sent and answered, so the request always meets a
        // busy store.
        std::lock_guard held(server_->db().mutex());
        auto c = connect();
        c.send(request);
        answer = c.receive(1500ms);
        EXPECT_TRUE(c.closedByPeer());
    }
    // Exactly one 503 with Connection: close is expected, with no token from the settings request
    // behind it and no project created.
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_EQ(answers(answer), 1u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_EQ(answer.find("identity_token"), std::string::npos);
    EXPECT_TRUE(list("projects", alice_)["projects"].empty());
    // The log is read only after the stop.
    stopServer();
    EXPECT_EQ(log_.str().find("diary"), std::string::npos) << log_.str();
    // The request line and status must be logged; the body must not.
    EXPECT_NE(log_.str().find("POST /projects/create 503"), std::string::npos) << log_.str();
}

// "Expect: 100-continue" asks whether the body is welcome: not before the session and the
// address are known.
TEST_P(HostileClientTest, TheBodyIsAskedForOnlyAfterTheRequestIsJudged)
{
    const std::string uploadUrl = get("/attachment_info/get_upload_url", alice_).body.value("url", "");
    const std::string uploadPath = uploadUrl.substr(uploadUrl.find("/attachment_info/"));
    struct Row {
        std::string what, path, cookie, type;
        bool welcome;
        int status;
    };
    const std::string form = "application/x-www-form-urlencoded";
    // Refused rows must get their final status instead of 100 Continue, then a closed connection.
    // Welcome rows get exactly the interim answer, then send the body, then get the final status.
    const std::vector<Row> rows = {
        {"without session", "/projects/create", "", form, false, 401},
        {"from another site", "/projects/create", cookieHeader() + "Origin: https://evil.example\r\n", form, false, 403},
        {"unknown upload address", "/attachment_info/upload/" + std::string(64, 'e'), cookieHeader(),
         "multipart/form-data; boundary=b", false, 404},
        {"signed in", "/projects/create", cookieHeader(), form, true, 200},
        // Judged by its content, once it came.
        {"upload address", uploadPath, cookieHeader(), "multipart/form-data; boundary=b", true, 415},
    };
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nplain\r\n--b--\r\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Form rows send "name=Course"; the other rows send the multipart text file.
        const std::string sent = row.type == form ? std::string("name=Course") : body;
        auto c = connect();
        c.send("POST " + row.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.cookie + "Content-Type: " + row.type
               + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(sent.size()) + "\r\n\r\n");
        std::string first = c.receive(500ms);
        if (!row.welcome) {
            EXPECT_EQ(first.rfind("HTTP/1.1 " + std::to_string(row.status), 0), 0u) << first;
            EXPECT_TRUE(c.closedByPeer());
            continue;
        }
        // This is an exact match: nothing but the interim answer may arrive before the body is
        // sent.
        EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
        c.send(sent);
        EXPECT_EQ(c.receive(1s).rfind("HTTP/1.1 " + std::to_string(row.status), 0), 0u);
    }
    // Only the signed-in row creates a project.
    EXPECT_EQ(list("projects", alice_)["projects"].size(), 1u);
}

TEST_P(HostileClientTest, RequestsWhoseClientsLeftWhileWaitingForTheStoreAreNotApplied)
{
    {
        // Holding the store's mutex keeps every create waiting.
        std::lock_guard held(server_->db().mutex());
        std::vector<RawConnection> gone;
        for (int i = 0; i < 10; ++i) {
            const std::string body = "name=Abandoned+" + std::to_string(i);
            gone.push_back(connect());
            gone.back().send("POST /projects/create HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
                             + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                             + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        // The first pause lets the ten creates reach the wait. clear() closes all ten sockets, and
        // the second pause lets the service notice they are gone before the store is released.
        std::this_thread::sleep_for(300ms);
        gone.clear();
        std::this_thread::sleep_for(100ms);
    }
    create("projects", {{"name", "Present"}}, alice_);
    // This extra 300 ms gives any abandoned create time to be applied, so the listing shows
    // whether one was.
    std::this_thread::sleep_for(300ms);
    json projects = list("projects", alice_)["projects"];
    ASSERT_EQ(projects.size(), 1u) << projects.dump();
    EXPECT_EQ(projects[0]["name"], "Present");
}

// A stop cuts off what is still waiting after its grace period; what it cuts off is not applied
// afterwards, and the stop does not wait for the store either.
TEST_P(HostileClientTest, AStopAppliesNoRequestWhoseAnswerItCutOff)
{
    // A 60 s wait limit keeps the create waiting instead of refused, so only the stop can end it.
    server_->db().mutex().setWaitLimit(60s);
    std::unique_lock held(server_->db().mutex());
    auto c = connect();
    const std::string body = "name=Cut+off";
    c.send("POST /projects/create HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
           + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size())
           + "\r\n\r\n" + body);
    // The pause lets the create reach the wait before the stop starts.
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    stopServer();
    // The stop must end within 3500 ms, the 2000 ms grace plus a margin, while the mutex is still
    // held.
    EXPECT_LT(Clock::now() - start, 3500ms);
    // The store is released only after the stop, then 200 ms pass, giving a cut-off create the
    // chance to be applied late. Opening the store directly must then find the records table
    // empty.
    held.unlock();
    std::this_thread::sleep_for(200ms);
    auto store = openStore();
    Stmt q(*store, "SELECT COUNT(*) FROM records");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.integer(0), 0);
}

TEST_P(HostileClientTest, AWaitForTheStoreIsBounded)
{
    server_->db().mutex().setWaitLimit(300ms);
    std::lock_guard held(server_->db().mutex());
    auto start = Clock::now();
    auto a = post("/projects/list", {}, alice_);
    // A wait past the 300 ms limit must end as a 503 with Retry-After, well inside 2 s.
    EXPECT_EQ(a.status, 503) << a.raw;
    EXPECT_EQ(a.headers.count("Retry-After"), 1u);
    EXPECT_LT(Clock::now() - start, 2s);
}

// Each connection is a thread: the cap on connections holds while every request waits for the
// store, and the connections past it are served in turn, not dropped.
class CrowdedServiceTest : public HostileClientTest {
protected:
    // Keeps the hostile-client settings and caps connections at 16.
    void configure(ServerOptions& o) override
    {
        HostileClientTest::configure(o);
        o.connections.total = 16;
    }
    // Counts the entries under /proc/self/task, one per thread of this process on Linux. The count
    // includes the test's own threads as well as the service's.
    static std::size_t threads()
    {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    }
};

TEST_P(CrowdedServiceTest, ThreadsStayWithinTheCapWhileRequestsWaitForTheStore)
{
    // The count taken before the requests is the baseline, so the check later allows at most 16
    // more threads.
    const std::size_t before = threads();
    std::vector<RawConnection> clients;
    {
        std::lock_guard held(server_->db().mutex());
        // Sends 60 requests, almost four times the cap, each with Connection: close and an empty
        // body, all stuck behind the held store.
        for (int i = 0; i < 60; ++i) {
            clients.push_back(connect());
            clients.back().send("POST /projects/list HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
                                + "Connection: close\r\nContent-Length: 0\r\n\r\n");
        }
        std::this_thread::sleep_for(700ms);
        EXPECT_LE(threads(), before + 16);
    }
    // Once the store is released, each of the 60 must get a 200. Connection: close makes each read
    // end when the service closes.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string answer = clients[i].receive(3s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "client " << i << ": " << answer.substr(0, 200);
    }
}

// A class behind one address keeps its connections open between requests: only connections
// reading a request count against the address's cap.
TEST_P(HostileClientTest, IdleConnectionsBetweenRequestsDoNotCountAgainstTheAddress)
{
    // Each of 24 connections completes one request and then stays open.
    std::vector<RawConnection> open;
    for (int i = 0; i < 24; ++i) {
        open.push_back(connect());
        open.back().send(settingsRequest());
        // receiveUntil returns as soon as the token arrives instead of waiting out a quiet gap.
        ASSERT_NE(open.back().receiveUntil("identity_token", 1s).find("identity_token"), std::string::npos) << i;
    }
    // A second request on each connection must be answered, and none may have been closed while
    // idle.
    for (std::size_t i = 0; i < open.size(); ++i) {
        open[i].send(settingsRequest());
        EXPECT_NE(open[i].receiveUntil("identity_token", 1s).find("identity_token"), std::string::npos) << i;
        EXPECT_FALSE(open[i].closedByPeer()) << i;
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
        std::size_t length;
        int status;
    };
    // The larger-than-limit row announces 10485760 bytes, which is 10 × 1048576; the other rows
    // announce 100000 bytes.
    const std::vector<Row> rows = {
        {"upload without session", uploadPath, "", "multipart/form-data; boundary=b", 100000, 401},
        {"upload to an address not the account's", "/attachment_info/upload/" + std::string(64, 'e'), alice_,
         "multipart/form-data; boundary=b", 100000, 404},
        {"upload larger than the limit", uploadPath, alice_, "multipart/form-data; boundary=b", 10485760, 413},
        {"form without session", "/projects/create", "", "application/x-www-form-urlencoded", 100000, 401},
        {"multipart to an API path", "/projects/create", alice_, "multipart/form-data; boundary=b", 100000, 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = connect();
        // Rows hold the bare cookie. The header line is built here, or left out when the cookie is
        // empty.
        std::string cookie = row.cookie.empty() ? "" : "Cookie: " + row.cookie + "\r\n";
        // Announces a body and sends none of it: the answer must come anyway.
        c.send("POST " + row.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "Content-Type: " + row.type
               + "\r\nContent-Length: " + std::to_string(row.length) + "\r\n\r\n");
        auto start = Clock::now();
        // The answer must come within 1 s and the connection must then close, even though none of
        // the announced body arrived.
        std::string answer = c.receive(500ms);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(row.status), 0), 0u) << answer.substr(0, 300);
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_TRUE(c.closedByPeer());
    }
    // A multipart body to an API path is a malformed request, not a fault of the service.
    auto c = client();
    // The same case through the httplib client, which sends a complete multipart body.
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
    // Builds 65000 comma-separated tags that cycle through 3000 names; the row expects 413.
    for (int i = 0; i < 65000; ++i)
        manyTags += "t" + std::to_string(i % 3000) + ",";
    struct Row {
        std::string what;
        Fields fields;
        int status;
    };
    const std::string huge(65 * 1024, 'n');
    // Each 65 KiB string is meant to push a single member past its bound; the rows expect 413.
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
    // No refused row may leave a time cell, and the project_name row may not leave a new project.
    EXPECT_TRUE(list("time_cells", alice_)["time_cells"].empty());
    EXPECT_EQ(list("projects", alice_)["projects"].size(), 1u);

    std::string tags;
    // Builds 3000 tags cycling t0 to t999 with ", " between them. Exactly 1000 must remain, in
    // first-seen order from t0 to t999.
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
    // Hours and start_time are refused when written as hex, with a leading space, an exponent,
    // infinity, a plus sign or a trailing dot. Bad or cut-off escapes, repeated keys, empty keys,
    // keys with no value and values with an extra '=' are refused too. Only the last two rows are
    // accepted, and there %25 decodes to '%'.
    const std::vector<Row> rows = {
        {base + "&hours=0x1p3", 400}, {base + "&hours=%205", 400}, {base + "&hours=1e1", 400},
        {base + "&hours=inf", 400},   {base + "&hours=%2B5", 400}, {base + "&hours=5.", 400},
        {base + "&hours=2&start_time=%2030", 400}, {base + "&hours=2&start_time=0x10", 400},
        {base + "&hours=2&description=%ZZ%", 400}, {base + "&hours=2&description=50%", 400},
        {base + "&hours=2&description=%4", 400},
        {base + "&hours=2&description=a&description=a", 400}, {base + "&hours=2&description==x", 400},
        {base + "&hours=2&description=a=b", 400}, {base + "&hours=2&description", 400}, {base + "&hours=2&=x", 400},
        {base + "&hours=1.500000&start_time=-30&description=100%25", 200}, {base + "&hours=.5", 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto a = postRaw("/time_cells/create", row.body, alice_);
        EXPECT_EQ(a.status, row.status) << a.raw.substr(0, 200);
    }
    json entries = list("time_cells", alice_);
    // The two accepted rows make two cells, and the first one listed carries the decoded
    // description.
    ASSERT_EQ(entries["time_cells"].size(), 2u);
    EXPECT_EQ(entries["time_cells"][0]["description"], "100%");
    // A bad escape in the query string is refused as well.
    EXPECT_EQ(get("/projects/list?modified_since=%ZZ", alice_).status, 400);
}

TEST_P(HostileClientTest, LoggedFieldsCannotStartALineOfTheirOwn)
{
    get("/projects/list%0D%0A2026-01-01%2000:00:00%20203.0.113.1%20POST%20/x%20200%200%09tab", alice_);
    // A right-to-left override would show the rest of the line reversed.
    get("/projects/%E2%80%AEtsil", alice_);
    // The server is stopped first, so the log holds all its lines before it is read.
    stopServer();
    std::istringstream lines(log_.str());
    std::string line;
    std::size_t forged = 0, escaped = 0;
    while (std::getline(lines, line)) {
        // forged counts lines that start with the injected timestamp. escaped counts the one line
        // where CR, LF and the space appear as \x0d, \x0a and \x20.
        forged += line.rfind("2026-01-01 00:00:00", 0) == 0;
        escaped += line.find("/projects/list\\x0d\\x0a2026-01-01\\x2000:00:00") != std::string::npos;
        EXPECT_EQ(line.find('\t'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_EQ(forged, 0u) << log_.str();
    EXPECT_EQ(escaped, 1u) << log_.str();
    // The raw bytes of the override must never appear in the log, only their escaped form.
    EXPECT_EQ(log_.str().find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_NE(log_.str().find("/projects/\\xe2\\x80\\xaetsil"), std::string::npos) << log_.str();
}

TEST_P(HostileClientTest, ParallelGuessesAreCountedBeforeTheyAreChecked)
{
    auto before = server_->accounts().verifications();
    std::vector<std::thread> threads;
    std::atomic<int> checked {0}, limited {0};
    // Runs 40 wrong-password sign-ins for kBob at the same time.
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&, i] {
            // A 303 marks an attempt that was checked; any other status counts as limited.
            int status = postSignIn(kBob, "guess " + std::to_string(i)).status;
            (status == 303 ? checked : limited)++;
        });
    for (auto& t : threads)
        t.join();
    // Exactly five checks and five password verifications are allowed, so no parallel guess slips
    // past the count.
    EXPECT_EQ(checked.load(), 5);
    EXPECT_EQ(limited.load(), 35);
    EXPECT_EQ(server_->accounts().verifications() - before, 5u);
}

TEST_P(HostileClientTest, ALongPasswordCostsTheSameForKnownAndUnknownAccounts)
{
    // The 5000-character password is tried on a known and an unknown address. Each attempt must
    // end with a 303 and cost exactly one verification.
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
    // Uploads a file with an image name and type, then renames it row by row through its key.
    auto up = c.Post(url.substr(url.find("/attachment_info/")).c_str(), httplib::Headers {{"Cookie", alice_}},
                     httplib::MultipartFormDataItems {{"class_name", "Project", "", ""}, {"project_key", project, "", ""},
                                                      {"file", std::string("\xFF\xD8\xFF", 3) + "jpeg", "a.jpeg", "image/jpeg"}});
    ASSERT_TRUE(up);
    std::string key = json::parse(up->body).value("key", "");
    ASSERT_FALSE(key.empty()) << up->body;
    struct Row {
        std::string given, stored;
    };
    // Each row pairs a given name with the name that must be stored. Both the update's answer and
    // the listing must show the stored one.
    for (const auto& row : std::vector<Row> {{"../../../../etc/passwd", "passwd"}, {"x\r\ny.png", "xy.png"}, {"..", "attachment"},
                                             {"Beleg 1.jpeg", "Beleg 1.jpeg"},
                                             {"gif\u202Etxt.exe", "giftxt.exe"}, {"a\u2066b\u2069\u200F.png", "ab.png"}}) {
        auto u = post("/attachment_info/update", {{"key", key}, {"filename", row.given}}, alice_);
        EXPECT_EQ(u.body.value("filename", ""), row.stored) << u.raw;
        EXPECT_EQ(list("attachment_info", alice_)["attachment_info"][0]["filename"], row.stored);
    }
}

TEST_P(HostileClientTest, ChangesAndSignOutFromAnotherSiteAreRefused)
{
    // The service's own address, used below as the same-site origin.
    std::string host = "127.0.0.1:" + std::to_string(server_->port());
    struct Row {
        std::string path, origin;
        int status;
    };
    // Cross-site posts, including the logout, are refused with 403. The same-site origin, "null"
    // and an absent Origin are accepted.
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
        // Each accepted create takes the next name: P0, P1, and so on.
        auto r = c.Post(row.path.c_str(), h, "&name=P" + std::to_string(made), "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, row.status);
        made += r->status == 200;
    }
    // The project count must equal the number of 200s. The refused cross-site logout must have
    // left the session valid.
    EXPECT_EQ(list("projects", alice_)["projects"].size(), static_cast<std::size_t>(made));
    EXPECT_EQ(post("/projects/list", {}, alice_).status, 200); // still signed in
}

TEST_P(HostileClientTest, UnusedUploadAddressesAreBoundedPerAccount)
{
    // An account may hold 100 unused upload addresses; the 101st request gets 429. bob_ still gets
    // an address, so the bound is per account.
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
    // Over TLS the session cookie must carry the Secure attribute.
    std::string cookie = signIn(kAlice, kPassword, &r);
    ASSERT_FALSE(cookie.empty());
    EXPECT_NE(std::string(httplib::detail::get_header_value(r.headers, "Set-Cookie", 0, "")).find("Secure"),
              std::string::npos);

    std::vector<RawConnection> silent;
    // Each of 50 connections starts a TLS record and then goes silent.
    for (int i = 0; i < 50; ++i) {
        silent.push_back(connect());
        // Half a TLS record header, and then nothing.
        silent.back().send(std::string("\x16\x03\x01", 3));
    }
    // Each create must still finish within a second while the silent connections are held.
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        EXPECT_EQ(create("projects", {{"name", "Over TLS " + std::to_string(i)}}, alice_).value("status", ""), "OK");
        EXPECT_LT(Clock::now() - start, 1s);
    }
    auto start = Clock::now();
    // The last silent connection must be closed by the service within 2500 ms; the deadline is
    // 1500 ms.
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
// SQLite is the only store these three suites run against.
INSTANTIATE_TEST_SUITE_P(Service, CrowdedServiceTest, ::testing::Values(Store::Sqlite), storeName);

} // namespace
} // namespace zorv::service::test
