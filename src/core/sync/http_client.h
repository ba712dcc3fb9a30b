#pragma once

#include "sync/request_factory.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryFile;

namespace zorv {

class PersistentCookieJar;

// What came back for one request. A transport error (no connection, time-out, cancellation)
// leaves status 0; an HTTP error status is an answer like any other and judged by the caller.
struct HttpAnswer {
    int status = 0;
    std::string body; // empty when the body went to bodyFile
    // The body of a request with a bodyFolder, positioned at its start; removed with the last copy.
    std::shared_ptr<QTemporaryFile> bodyFile;
    std::string transportError;
    bool cancelled = false;
    bool timedOut = false; // no data within the request's time-out

    bool failed() const { return !transportError.empty(); }
    // The body wherever it is kept (a whole file read into memory: short answers only).
    std::string text() const;
};

// Sends service requests over Qt Network. It lives on the thread that made it (the main thread)
// and reports every answer there, through that thread's event loop. Compressed answers are
// asked for; Qt unpacks short ones, and an answer kept on disk is unpacked here as it arrives.
class HttpClient {
public:
    using Completion = std::function<void(const std::shared_ptr<ServiceRequest>&, const HttpAnswer&)>;

    // cookieFile: where the sign-in cookies persist (created readable by the owner only);
    // empty keeps them in memory.
    explicit HttpClient(const std::string& cookieFile = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts the request; the completion runs later on this client's thread, exactly once, unless
    // the client is destroyed first.
    void start(const std::shared_ptr<ServiceRequest>& request, Completion completion);
    // Answers the request (if still running) as cancelled.
    void cancel(const std::shared_ptr<ServiceRequest>& request);
    bool isRunning(const std::shared_ptr<ServiceRequest>& request) const;

    // The cookie file beside a store file ("zorv.sqlite" -> "zorv.cookies").
    static std::string cookieFileBeside(const std::string& storePath);
    // Names of the cookies held for an address (values are secrets and are not handed out).
    std::vector<std::string> cookieNamesFor(const std::string& url) const;
    void clearCookies();
    // Replaces every request's own time-out (tests of a service that never answers).
    void setTimeoutOverride(int milliseconds) { timeoutOverride_ = milliseconds; }
    // The longest answer taken, unpacked, in memory and in a request's body file; a longer one is
    // cut off and fails like a lost connection.
    static constexpr qint64 DefaultMemoryAnswerLimit = qint64(64) << 20;
    static constexpr qint64 DefaultFileAnswerLimit = qint64(2) << 30;
    void setAnswerLimits(qint64 inMemory, qint64 inFile)
    {
        memoryLimit_ = inMemory;
        fileLimit_ = inFile;
    }

private:
    std::unique_ptr<QNetworkAccessManager> manager_;
    PersistentCookieJar* jar_ = nullptr; // owned by the manager
    int timeoutOverride_ = 0;
    qint64 memoryLimit_ = DefaultMemoryAnswerLimit;
    qint64 fileLimit_ = DefaultFileAnswerLimit;
    struct Running;
    std::vector<std::unique_ptr<Running>> running_;
    void finished(QNetworkReply* reply);
    void drain(Running& running);
    void keep(Running& running, const char* data, qint64 size);
    void tooLong(Running& running, qint64 limit);
};

} // namespace zorv
