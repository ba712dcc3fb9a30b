#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace zorv::service {

struct ConnectionLimits {
    // Reading one request, head and body, may take this long; a client that sends a line
    // now and then cannot hold a thread for longer.
    std::chrono::milliseconds requestDeadline {10000};
    // Connections of one address that are waiting for or reading a request; a new one
    // closes the oldest of them, so that one address cannot crowd out the others.
    std::size_t perAddress = 16;
    // Connections in all, each one a thread; when all are taken by requests being answered,
    // new ones wait in the listen queue.
    std::size_t total = 512;
    // How long a stop waits for requests being answered before it cuts them off.
    std::chrono::milliseconds stopGrace {5000};
};

// An HTTP server with a thread per connection, in which a connection that is only
// reading is cheap to cut: slow or idle clients are closed by the deadline, by the
// per-address cap or by a stop, and never hold the threads that answer others.
class GuardedHttpServer : public httplib::Server {
public:
    // With a certificate and key it serves HTTPS (TLS 1.2 or newer), the handshake under
    // the same deadline as a request.
    explicit GuardedHttpServer(ConnectionLimits limits, const std::string& certFile = {},
                               const std::string& keyFile = {});
    ~GuardedHttpServer() override;

    bool is_valid() const override;

    // Closes every connection that is not being answered and refuses new ones; those
    // being answered get the grace period, then they are closed too.
    void closeConnections();
    // Called when a stop's grace period is over and requests are still being answered: to
    // end what they wait for. Set before serving.
    void onGraceOver(std::function<void()> f);
    // The library listens with a backlog of 5; a burst of connections would wait seconds
    // for their handshakes to be retried.
    void raiseBacklog(int backlog);

    // Called on the connection's own thread. requestHead: the head was read and the request
    // reaches the routes; it carries a body or not. requestRead: the whole request, body
    // included, has been read (the deadline ends). An answer sent while a body is still on the
    // connection, or for a head that never reached the routes, closes the connection: what
    // follows on it cannot be told apart from a next request.
    static void requestHead(bool hasBody);
    static void requestRead();
    static void closeAfterAnswer();
    static bool answerClosesConnection();
    // A client that sent "Expect: 100-continue" is told to go on only here, once the request
    // was judged worth its body; the library would tell it at once.
    static void continueBody();
    // The client closed its end (or the connection was cut) while the request waited: its
    // answer can no longer be delivered, so the request is better not started.
    static bool clientGone();

    struct Connection;
    class Registry;

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
    std::shared_ptr<Registry> registry_;
    struct TlsContext;
    std::unique_ptr<TlsContext> tls_;
    bool valid_ = true;
};

} // namespace zorv::service
