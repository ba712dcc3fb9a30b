// A PostgreSQL server that stops answering (stopped by a signal, cut off by the network) must
// neither hold requests nor a stop for longer than their time-outs.
#include "service_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

namespace zorv::service::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Passes TCP connections on to the server on 127.0.0.1 at the target port; frozen, it passes
// nothing on either way and keeps the connections open, as a stopped server would.
class FreezableProxy {
public:
    // Binds a listener to a free loopback port and starts the acceptor thread. If bind, listen or
    // getsockname fails, it returns early with port_ still 0 and no thread started, so the
    // destructor has nothing to join.
    explicit FreezableProxy(int target) : target_(target)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Binding with port 0 lets the system choose a free port. getsockname then writes the
        // chosen port back into a.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // The acceptor is the first thread pushed, so threads_.front() is always the acceptor.
        threads_.emplace_back([this] { accept(); });
    }
    // Raising stop_ lets each loop end at its next check. The acceptor is joined before the pumps,
    // so no thread is appended to threads_ while the rest are joined. Sockets are closed only
    // after the joins.
    ~FreezableProxy()
    {
        stop_ = true;
        if (!threads_.empty())
            threads_.front().join();
        for (std::size_t i = 1; i < threads_.size(); ++i)
            threads_[i].join();
        for (int fd : fds_)
            ::close(fd);
        ::close(listener_);
    }

    int port() const { return port_; }
    // A pump sees the change at its next check. Bytes already sent stay queued in the socket
    // buffers until the proxy is thawed.
    void freeze(bool frozen) { frozen_ = frozen; }

private:
    // The 50 ms wait bounds how long any loop goes without rechecking stop_ and frozen_.
    static bool readable(int fd)
    {
        pollfd p {fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }

    // Each accepted client gets its own connection to the target port and two pump threads, one
    // per direction.
    void accept()
    {
        while (!stop_) {
            if (!readable(listener_))
                continue;
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0)
                continue;
            int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(target_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
            // mutex_ is held while the acceptor adds to fds_ and threads_.
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(server);
            threads_.emplace_back([this, client, server] { pump(client, server); });
            threads_.emplace_back([this, client, server] { pump(server, client); });
        }
    }

    // Copies bytes from one socket to the other until stop, end of stream or a short send. While
    // frozen it reads nothing, so each end sees a connection that stays open but silent.
    void pump(int from, int to)
    {
        char buffer[16384];
        while (!stop_) {
            if (frozen_ || !readable(from)) {
                if (frozen_)
                    std::this_thread::sleep_for(20ms);
                continue;
            }
            ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            // End of stream or an error on the reading side is passed on as a half-close of the
            // writing side. The far end then sees the sender finish, while the other direction
            // keeps flowing.
            if (n <= 0) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            if (::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    // The test thread writes stop_ and frozen_ while the pumps read them, which is why both are
    // atomic.
    std::atomic<bool> stop_ {false}, frozen_ {false};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_; // the acceptor first: it alone adds to the list
};

class FrozenStoreTest : public ServiceTest {
protected:
    void configure(ServerOptions& o) override
    {
        // The service reaches PostgreSQL through the proxy; the test's own connections do not.
        auto colon = o.database.find("127.0.0.1:") + 10;
        auto slash = o.database.find('/', colon);
        proxy_ = std::make_unique<FreezableProxy>(std::stoi(o.database.substr(colon, slash - colon)));
        o.database.replace(colon, slash - colon, std::to_string(proxy_->port()));
        // The tests' timing bounds are measured against this answer time-out and this stop grace.
        o.postgres.answerTimeoutMs = 1500;
        o.connections.stopGrace = 300ms;
    }
    // The proxy is thawed before the base teardown so shutdown and cleanup can reach PostgreSQL.
    // It is destroyed only after that teardown, because the service's connections pass through it
    // until then.
    void TearDown() override
    {
        if (proxy_)
            proxy_->freeze(false);
        ServiceTest::TearDown();
        proxy_.reset();
    }
    std::unique_ptr<FreezableProxy> proxy_;
};

TEST_P(FrozenStoreTest, RequestsAnswerBusyWithinTheTimeOutAndTheStoreIsUsedAgainWhenItAnswers)
{
    const std::string course = create("projects", {{"name", "Course"}}, alice_)["key"];
    // The freeze comes after the project is created, so the project exists before the requests
    // start hanging.
    proxy_->freeze(true);
    auto start = Clock::now();
    std::vector<std::future<Answer>> waiting;
    // Three requests run in parallel, each with its own operation_id.
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] {
            return post("/time_cells/create", {{"project_key", course}, {"date", "2026-03-02"}, {"hours", "1"},
                                               {"operation_id", "frozen-" + std::to_string(i)}},
                        alice_);
        }));
    // Each must end as a busy 503 carrying a Retry-After header rather than hang.
    for (auto& w : waiting) {
        auto a = w.get();
        EXPECT_EQ(a.status, 503) << a.raw;
        EXPECT_EQ(a.headers.count("Retry-After"), 1u);
    }
    // Each waits for the one before it, each for at most its own time-out.
    EXPECT_LT(Clock::now() - start, 12s);
    proxy_->freeze(false);
    // After thawing, the same three operation ids are created again. The count of exactly three
    // cells requires that nothing the frozen attempts did adds a further cell.
    for (int i = 0; i < 3; ++i)
        create("time_cells", {{"project_key", course}, {"date", "2026-03-02"}, {"hours", "1"},
                              {"operation_id", "frozen-" + std::to_string(i)}},
               alice_);
    EXPECT_EQ(list("time_cells", alice_)["time_cells"].size(), 3u);
}

TEST_P(FrozenStoreTest, AStopEndsWithinItsGraceWhileTheStoreIsFrozen)
{
    proxy_->freeze(true);
    auto pending = std::async(std::launch::async, [&] { return post("/projects/list", {}, alice_); });
    // The pause lets the list request reach the service and hang on the frozen store before the
    // stop begins.
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    // With the grace at 300 ms, the stop must end within 1200 ms even though a request is stuck.
    stopServer();
    EXPECT_LT(Clock::now() - start, 1200ms);
    // Waiting here lets the hung request finish before the fixture tears down.
    pending.wait();
}

// Returns no parameters unless a PostgreSQL run was requested, which leaves the suite with no
// instances.
std::vector<Store> postgresOnly()
{
    if (postgresRequested())
        return {Store::Postgres};
    return {};
}

// Lets that empty instantiation pass without gtest reporting it as an error.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FrozenStoreTest);
INSTANTIATE_TEST_SUITE_P(Service, FrozenStoreTest, ::testing::ValuesIn(postgresOnly()), storeName);

} // namespace
} // namespace zorv::service::test
