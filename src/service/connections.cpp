#include "connections.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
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
    bool idle = false; // between requests, waiting for the next one
    Clock::time_point since;
    Clock::time_point deadline = Clock::time_point::max();
    bool closeAfter = false;
    bool expired = false; // the request was not read within its deadline
    bool cut = false;
    // The request now being read.
    bool routed = false;
    bool bodyPending = false;
    bool continueOwed = false;
    httplib::Stream* stream = nullptr;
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
            sameAddress += reading(*o) && o->address == c->address;
        if (sameAddress >= limits_.perAddress)
            cutOldest(&c->address, false);
        if (open_.size() >= limits_.total && !cutOldest(nullptr, true) && !cutOldest(nullptr, false))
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

    void setIdle(Connection& c, bool idle)
    {
        std::lock_guard lock(mutex_);
        c.idle = idle;
        c.since = Clock::now();
    }

    bool stopping()
    {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Makes room for a new connection: the connection idle longest, else the one reading longest,
    // once it has had a moment to send its request. A connection just taken from the listen
    // queue has not yet read what its client sent with it; cutting it would drop a request
    // only because others are waiting behind it.
    bool makeRoom()
    {
        std::lock_guard lock(mutex_);
        const auto grace = std::min<Clock::duration>(std::chrono::milliseconds(1000), limits_.requestDeadline / 2);
        return cutOldest(nullptr, true) || cutOldest(nullptr, false, Clock::now() - grace);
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

    std::function<void()> graceOver;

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

    static bool reading(const Connection& c) { return !c.busy && !c.cut && !c.idle; }

    bool cutOldest(const std::string* address, bool idle, Clock::time_point since = Clock::time_point::max())
    {
        Connection* oldest = nullptr;
        for (auto& o : open_)
            if (!o->busy && !o->cut && o->idle == idle && (!address || o->address == *address) && o->since < since
                && (!oldest || o->since < oldest->since))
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
                   std::chrono::milliseconds writeTimeout, SSL* ssl = nullptr)
        : c_(c), readTimeout_(readTimeout), writeTimeout_(writeTimeout), ssl_(ssl)
    {
    }

    // The TLS handshake, within the connection's deadline.
    bool handshake()
    {
        while (true) {
            int rc = SSL_accept(ssl_);
            if (rc == 1)
                return true;
            if (!waitFor(SSL_get_error(ssl_, rc)))
                return false;
        }
    }

    // Waits for the first byte of the next request.
    bool waitForRequest(std::chrono::milliseconds idle)
    {
        if (begin_ < end_ || (ssl_ && SSL_pending(ssl_) > 0))
            return true;
        return poll(POLLIN, idle);
    }

    bool is_readable() const override
    {
        return begin_ < end_ || (ssl_ && SSL_pending(ssl_) > 0) || const_cast<DeadlineStream*>(this)->readable();
    }
    bool is_writable() const override { return const_cast<DeadlineStream*>(this)->poll(POLLOUT, writeTimeout_); }

    ssize_t read(char* ptr, std::size_t size) override
    {
        if (begin_ == end_) {
            ssize_t n = fill();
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
        if (ssl_) {
            while (true) {
                int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
                if (n > 0)
                    return n;
                if (!waitFor(SSL_get_error(ssl_, n)))
                    return -1;
            }
        }
        while (true) {
            ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
            if (n >= 0)
                return n;
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            if (errno != EINTR && !poll(POLLOUT, writeTimeout_))
                return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, false, ip, port); }
    socket_t socket() const override { return c_.fd; }

private:
    // The socket does not block; every wait is a poll under a deadline or time-out.
    ssize_t fill()
    {
        if (ssl_) {
            while (true) {
                int n = SSL_read(ssl_, buffer_, sizeof buffer_);
                if (n > 0)
                    return n;
                int err = SSL_get_error(ssl_, n);
                if (err == SSL_ERROR_ZERO_RETURN)
                    return 0;
                if (!waitFor(err))
                    return -1;
            }
        }
        while (true) {
            ssize_t n = ::recv(c_.fd, buffer_, sizeof buffer_, 0);
            if (n >= 0)
                return n;
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            if (errno != EINTR && !readable())
                return -1;
        }
    }

    bool waitFor(int sslError)
    {
        if (sslError == SSL_ERROR_WANT_READ)
            return readable();
        if (sslError == SSL_ERROR_WANT_WRITE)
            return poll(POLLOUT, writeTimeout_);
        return false;
    }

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
    SSL* ssl_;
    char buffer_[16384];
    std::size_t begin_ = 0, end_ = 0;
};

// One thread per connection: a connection that waits costs a thread, never a place in a
// queue that others wait behind. The total is bounded by the registry.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    ThreadPerConnection(std::shared_ptr<GuardedHttpServer::Registry> registry, ConnectionLimits limits)
        : registry_(std::move(registry)), grace_(limits.stopGrace), limit_(std::max<std::size_t>(1, limits.total))
    {
    }

    // Runs on the accepting thread: while every thread is taken, a connection that is only
    // idle or reading is cut to make room; when all of them are answering, the accept waits.
    void enqueue(std::function<void()> fn) override
    {
        {
            std::unique_lock lock(mutex_);
            while (live_ >= limit_ && !registry_->stopping()) {
                lock.unlock();
                registry_->makeRoom();
                lock.lock();
                done_.wait_for(lock, std::chrono::milliseconds(50), [&] { return live_ < limit_; });
            }
            ++live_;
        }
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(mutex_);
            --live_;
            done_.notify_all();
        }).detach();
    }

    void shutdown() override
    {
        registry_->stop(false);
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, grace_, [&] { return live_ == 0; })) {
            registry_->stop(true);
            if (registry_->graceOver)
                registry_->graceOver();
            done_.wait(lock, [&] { return live_ == 0; });
        }
    }

private:
    std::shared_ptr<GuardedHttpServer::Registry> registry_;
    std::chrono::milliseconds grace_;
    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t live_ = 0;
};

} // namespace

struct GuardedHttpServer::TlsContext {
    SSL_CTX* ctx = nullptr;
    ~TlsContext() { SSL_CTX_free(ctx); }
};

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits, const std::string& certFile, const std::string& keyFile)
    : limits_(limits)
    , registry_(std::make_shared<Registry>(limits))
{
    new_task_queue = [registry = registry_, limits] { return new ThreadPerConnection(registry, limits); };
    if (certFile.empty())
        return;
    tls_ = std::make_unique<TlsContext>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    valid_ = tls_->ctx && SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION) == 1
        && SSL_CTX_use_certificate_chain_file(tls_->ctx, certFile.c_str()) == 1
        && SSL_CTX_use_PrivateKey_file(tls_->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1
        && SSL_CTX_check_private_key(tls_->ctx) == 1;
    if (tls_->ctx) {
        SSL_CTX_set_options(tls_->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_mode(tls_->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    }
    ERR_clear_error();
}

GuardedHttpServer::~GuardedHttpServer() = default;

bool GuardedHttpServer::is_valid() const { return valid_; }

void GuardedHttpServer::closeConnections() { registry_->stop(false); }

void GuardedHttpServer::onGraceOver(std::function<void()> f) { registry_->graceOver = std::move(f); }

void GuardedHttpServer::raiseBacklog(int backlog)
{
    if (svr_sock_ != INVALID_SOCKET)
        ::listen(svr_sock_, backlog);
}

void GuardedHttpServer::requestHead(bool hasBody)
{
    if (!tCurrent)
        return;
    tCurrent->routed = true;
    tCurrent->bodyPending = hasBody;
    // Without a body the request is read whole: it no longer counts as a client still sending.
    if (!hasBody)
        requestRead();
}

void GuardedHttpServer::requestRead()
{
    if (!tCurrent)
        return;
    tCurrent->bodyPending = false;
    tCurrent->continueOwed = false;
    tCurrent->deadline = Clock::time_point::max();
    tCurrent->registry->setBusy(*tCurrent, true);
}

bool GuardedHttpServer::answerClosesConnection()
{
    return tCurrent && (!tCurrent->routed || tCurrent->bodyPending || tCurrent->closeAfter);
}

void GuardedHttpServer::continueBody()
{
    if (!tCurrent || !tCurrent->continueOwed || !tCurrent->stream)
        return;
    tCurrent->continueOwed = false;
    static const std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
    tCurrent->stream->write(line.data(), line.size());
}

bool GuardedHttpServer::clientGone()
{
    if (!tCurrent)
        return false;
    if (tCurrent->registry->isCut(*tCurrent))
        return true;
    pollfd p {tCurrent->fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void GuardedHttpServer::closeAfterAnswer()
{
    if (tCurrent)
        tCurrent->closeAfter = true;
}

namespace {
// A socket closed with unread data in it is reset, and a reset can overtake the answer just
// sent; the rest is read and dropped for a moment, so that the client (or a proxy) gets it.
void lingerBriefly(int sock)
{
    ::shutdown(sock, SHUT_WR);
    const auto until = Clock::now() + std::chrono::milliseconds(1000);
    std::size_t dropped = 0;
    char buffer[16384];
    while (dropped < (1u << 20)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p {sock, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return;
        ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN)))
            return;
        dropped += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    }
}
} // namespace

bool GuardedHttpServer::process_and_close_socket(socket_t sock)
{
    auto c = registry_->open(sock);
    bool ret = false;
    SSL* ssl = nullptr;
    if (c && tls_) {
        ssl = SSL_new(tls_->ctx);
        if (!ssl || SSL_set_fd(ssl, sock) != 1) {
            registry_->close(c);
            c.reset();
        }
    }
    if (c) {
        tCurrent = c.get();
        ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
        using std::chrono::milliseconds;
        DeadlineStream stream(*c, milliseconds(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                              milliseconds(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000), ssl);
        c->deadline = Clock::now() + limits_.requestDeadline;
        bool ready = !ssl || stream.handshake();
        c->deadline = Clock::time_point::max();
        c->stream = &stream;
        bool unread = false;
        for (std::size_t count = ready ? keep_alive_max_count_ : 0; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
            if (count != keep_alive_max_count_)
                registry_->setIdle(*c, true);
            bool more = stream.waitForRequest(std::chrono::seconds(keep_alive_timeout_sec_));
            registry_->setIdle(*c, false);
            if (!more || registry_->isCut(*c))
                break;
            c->deadline = Clock::now() + limits_.requestDeadline;
            c->closeAfter = c->routed = c->bodyPending = c->continueOwed = false;
            bool closed = false;
            ret = process_request(stream, count == 1, closed, [&](httplib::Request& req) {
                // Told to go on by continueBody(), once the request is known to be welcome.
                auto expect = req.headers.find("Expect");
                if (expect != req.headers.end() && strcasecmp(expect->second.c_str(), "100-continue") == 0) {
                    req.headers.erase(expect);
                    c->continueOwed = true;
                }
            });
            registry_->setBusy(*c, false);
            c->deadline = Clock::time_point::max();
            unread = ret && (!c->routed || c->bodyPending);
            // A request cut by its deadline leaves the stream at an unknown point, and so does
            // one answered before its body (or its head) was read through.
            if (!ret || closed || c->expired || c->closeAfter || !c->routed || c->bodyPending || registry_->isCut(*c))
                break;
        }
        c->stream = nullptr;
        if (ssl && ready)
            SSL_shutdown(ssl);
        else if (!ssl && unread && !registry_->isCut(*c))
            lingerBriefly(sock);
        tCurrent = nullptr;
        registry_->close(c);
    }
    if (ssl) {
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

} // namespace zorv::service
