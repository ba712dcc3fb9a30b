// Clients that do not play by the rules: slow, oversized, ambiguous. Raw sockets on 127.0.0.1.
#include "service_test_support.h"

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

TEST_F(HostileClientTest, TwoHundredSlowConnectionsNeitherFreezeTheServiceNorDelayItsStop)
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

TEST_F(HostileClientTest, ARequestTrickledInIsCutAtItsDeadline)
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

TEST_F(HostileClientTest, AmbiguousFramingIsRefusedAndTheConnectionClosed)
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

TEST_F(HostileClientTest, BodiesAreNotReadBeforeTheSessionIsKnown)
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

} // namespace
} // namespace zorv::service::test
