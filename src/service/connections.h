#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    // The library listens with a backlog of 5; a burst of connections would wait seconds
    // for their handshakes to be retried.
    void raiseBacklog(int backlog);

    // Called on the connection's own thread: the request has been read (the deadline
    // ends), or the connection is to be closed after the answer.
    static void requestRead();
    static void closeAfterAnswer();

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
