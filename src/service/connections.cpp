#include "connections.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv::service {

using Clock = std::chrono::steady_clock;

struct GuardedHttpServer::Connection {
    Registry* registry = nullptr;
    int fd = -1;
    std::string address;
    bool busy = false; // a request has been read and is being answered
    Clock::time_point since;
    Clock::time_point deadline = Clock::time_point::max();
    bool closeAfter = false;
    bool expired = false; // the request was not read within its deadline
    bool cut = false;
};

namespace {
thread_local GuardedHttpServer::Connection* tCurrent = nullptr;

void addressOf(int fd, bool peer, std::string& ip, int& port)
{
    sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ip.clear();
    port = 0;
    if (rc != 0)
        return;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV)
        == 0) {
        ip = host;
        port = std::atoi(service);
    }
}
} // namespace

class GuardedHttpServer::Registry {
public:
    explicit Registry(ConnectionLimits limits) : limits_(limits) {}

    // The new connection, or nothing when it is refused (stopping, or all are busy).
    std::shared_ptr<Connection> open(int fd)
    {
        auto c = std::make_shared<Connection>();
        c->registry = this;
        c->fd = fd;
        int port = 0;
        addressOf(fd, true, c->address, port);
        c->since = Clock::now();
        std::lock_guard lock(mutex_);
        if (stopping_)
            return nullptr;
        std::size_t sameAddress = 0;
        for (const auto& o : open_)
            sameAddress += !o->busy && !o->cut && o->address == c->address;
        if (sameAddress >= limits_.perAddress)
            cutOldestReading(&c->address);
        if (open_.size() >= limits_.total && !cutOldestReading(nullptr))
            return nullptr;
        open_.push_back(c);
        return c;
    }

    void close(const std::shared_ptr<Connection>& c)
    {
        std::lock_guard lock(mutex_);
        open_.remove(c);
        changed_.notify_all();
    }

    void setBusy(Connection& c, bool busy)
    {
        std::lock_guard lock(mutex_);
        c.busy = busy;
        if (!busy)
            c.since = Clock::now();
    }

    bool isCut(const Connection& c)
    {
        std::lock_guard lock(mutex_);
        return c.cut;
    }

    void stop(bool busyToo)
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& c : open_)
            if (busyToo || !c->busy)
                cut(*c);
    }

    // Waits until no connection is open, or the time is up; true when none is.
    bool waitEmpty(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_.empty(); });
    }

private:
    // Under the lock. The owner thread closes the descriptor only after leaving the list,
    // so a listed descriptor is always still this connection's.
    void cut(Connection& c)
    {
        if (!c.cut) {
            c.cut = true;
            ::shutdown(c.fd, SHUT_RDWR);
        }
    }

    bool cutOldestReading(const std::string* address)
    {
        Connection* oldest = nullptr;
        for (auto& o : open_)
            if (!o->busy && !o->cut && (!address || o->address == *address) && (!oldest || o->since < oldest->since))
                oldest = o.get();
        if (oldest)
            cut(*oldest);
        return oldest != nullptr;
    }

    ConnectionLimits limits_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<Connection>> open_;
    bool stopping_ = false;
};

namespace {

// Reads under the connection's deadline while its request is being read.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(GuardedHttpServer::Connection& c, std::chrono::milliseconds readTimeout,
                   std::chrono::milliseconds writeTimeout)
        : c_(c), readTimeout_(readTimeout), writeTimeout_(writeTimeout)
    {
    }

    // Waits for the first byte of the next request.
    bool waitForRequest(std::chrono::milliseconds idle)
    {
        if (begin_ < end_)
            return true;
        return poll(POLLIN, idle);
    }

    bool is_readable() const override { return begin_ < end_ || const_cast<DeadlineStream*>(this)->readable(); }
    bool is_writable() const override { return const_cast<DeadlineStream*>(this)->poll(POLLOUT, writeTimeout_); }

    ssize_t read(char* ptr, std::size_t size) override
    {
        if (begin_ == end_) {
            if (!readable())
                return -1;
            ssize_t n;
            do
                n = ::recv(c_.fd, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override
    {
        if (!poll(POLLOUT, writeTimeout_))
            return -1;
        ssize_t n;
        do
            n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, false, ip, port); }
    socket_t socket() const override { return c_.fd; }

private:
    bool readable()
    {
        auto wait = readTimeout_;
        bool bounded = false;
        if (c_.deadline != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(c_.deadline - Clock::now());
            if (left.count() <= 0) {
                c_.expired = true;
                return false;
            }
            bounded = left < wait;
            wait = std::min(wait, left);
        }
        if (poll(POLLIN, wait))
            return true;
        c_.expired = c_.expired || bounded;
        return false;
    }

    bool poll(short events, std::chrono::milliseconds wait)
    {
        pollfd p {c_.fd, events, 0};
        int rc;
        do
            rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, wait.count())));
        while (rc < 0 && errno == EINTR);
        return rc > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }

    GuardedHttpServer::Connection& c_;
    std::chrono::milliseconds readTimeout_, writeTimeout_;
    char buffer_[4096];
    std::size_t begin_ = 0, end_ = 0;
};

// One thread per connection: a connection that waits costs a thread, never a place in a
// queue that others wait behind. The total is bounded by the registry.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    ThreadPerConnection(std::shared_ptr<GuardedHttpServer::Registry> registry, std::chrono::milliseconds grace)
        : registry_(std::move(registry)), grace_(grace)
    {
    }

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard lock(mutex_);
            ++live_;
        }
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(mutex_);
            if (--live_ == 0)
                done_.notify_all();
        }).detach();
    }

    void shutdown() override
    {
        registry_->stop(false);
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, grace_, [&] { return live_ == 0; })) {
            registry_->stop(true);
            done_.wait(lock, [&] { return live_ == 0; });
        }
    }

private:
    std::shared_ptr<GuardedHttpServer::Registry> registry_;
    std::chrono::milliseconds grace_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t live_ = 0;
};

} // namespace

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits)
    : limits_(limits)
    , registry_(std::make_shared<Registry>(limits))
{
    new_task_queue = [registry = registry_, grace = limits.stopGrace] { return new ThreadPerConnection(registry, grace); };
}

GuardedHttpServer::~GuardedHttpServer() = default;

void GuardedHttpServer::closeConnections() { registry_->stop(false); }

void GuardedHttpServer::raiseBacklog(int backlog)
{
    if (svr_sock_ != INVALID_SOCKET)
        ::listen(svr_sock_, backlog);
}

void GuardedHttpServer::requestRead()
{
    if (!tCurrent)
        return;
    tCurrent->deadline = Clock::time_point::max();
    tCurrent->registry->setBusy(*tCurrent, true);
}

void GuardedHttpServer::closeAfterAnswer()
{
    if (tCurrent)
        tCurrent->closeAfter = true;
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock)
{
    auto c = registry_->open(sock);
    bool ret = false;
    if (c) {
        tCurrent = c.get();
        using std::chrono::milliseconds;
        DeadlineStream stream(*c, milliseconds(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                              milliseconds(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
        for (std::size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
            if (!stream.waitForRequest(std::chrono::seconds(keep_alive_timeout_sec_)) || registry_->isCut(*c))
                break;
            c->deadline = Clock::now() + limits_.requestDeadline;
            c->closeAfter = false;
            bool closed = false;
            ret = process_request(stream, count == 1, closed, [&](httplib::Request&) {});
            registry_->setBusy(*c, false);
            c->deadline = Clock::time_point::max();
            // A request cut by its deadline leaves the stream at an unknown point.
            if (!ret || closed || c->expired || c->closeAfter || registry_->isCut(*c))
                break;
        }
        tCurrent = nullptr;
        registry_->close(c);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

} // namespace zorv::service
