/*
 * Runs service requests through Qt's network access manager and reports each one once to its
 * completion as an HttpAnswer. A request's answer is kept either in memory or, when the request
 * names a body folder, in a temporary file there, where compressed answers are unpacked as they
 * are read. Both ways are capped in size, and an answer past its cap is aborted. Every request in
 * flight has one Running entry, found by its reply, and finished() removes it before calling the
 * completion. Sign-in cookies live in a jar limited to the service's host and port, saved to a
 * file owned by the user.
 */
#include "sync/http_client.h"

#include "util/log.h"

#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zorv {

// Sign-in cookies are credentials: the file is written whole (a temporary file renamed over the
// old one) and is made readable by the owner only before anything is written into it.
class PersistentCookieJar : public QNetworkCookieJar {
public:
    // Ownership passes to the network access manager once it is set as its cookie jar; loading
    // happens at once from the file.
    PersistentCookieJar(std::string file, QObject* parent) : QNetworkCookieJar(parent), file_(std::move(file)) { load(); }

    // Only the service named by "URI" (host and port) gets the sign-in: a redirect to, or a page of, another host
    // neither receives the session nor plants cookies of its own.
    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override
    {
        // Any URL whose host or port differs from the base address gets no cookies at all.
        return isServiceHost(url) ? QNetworkCookieJar::cookiesForUrl(url) : QList<QNetworkCookie>();
    }

    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) override
    {
        if (!isServiceHost(url))
            return false;
        // The file is rewritten only when the jar actually changed.
        bool changed = QNetworkCookieJar::setCookiesFromUrl(cookies, url);
        if (changed)
            save();
        return changed;
    }

    void clear()
    {
        setAllCookies({});
        save();
    }

private:
    // Host and port: another program on the same machine is another party.
    static bool isServiceHost(const QUrl& url)
    {
        const QUrl service(QString::fromStdString(NetworkRequestFactory::baseAddress()));
        auto port = [](const QUrl& u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
        return !service.host().isEmpty() && url.host().compare(service.host(), Qt::CaseInsensitive) == 0
            && port(url) == port(service);
    }

    void load()
    {
        if (file_.empty())
            return;
        QFile f(QString::fromStdString(file_));
        if (!f.open(QIODevice::ReadOnly))
            return;
        QList<QNetworkCookie> cookies;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        while (!f.atEnd()) {
            QByteArray line = f.readLine().trimmed();
            if (line.isEmpty())
                continue;
            for (const auto& c : QNetworkCookie::parseCookies(line))
                if (!c.isSessionCookie() && c.expirationDate() > now)
                    cookies.append(c);
        }
        setAllCookies(cookies);
    }

    void save()
    {
        if (file_.empty())
            return;
        QByteArray out;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Session and expired cookies are never written, one cookie in raw form per line.
        for (const auto& c : allCookies())
            if (!c.isSessionCookie() && c.expirationDate() > now)
                out += c.toRawForm(QNetworkCookie::Full) + '\n';
        const std::string tmp = file_ + ".tmp";
        // O_CREAT's mode applies only when the file is new, so fchmod also narrows a leftover
        // temporary file from an earlier run.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            logLine("Cookie store could not be written");
            return;
        }
        ::fchmod(fd, 0600);
        bool ok = ::write(fd, out.constData(), static_cast<size_t>(out.size())) == out.size();
        // fsync before the rename, so the name never points at a file whose bytes are not on disk.
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
        // On any failure the temporary file is removed and the old cookie file stays as it was.
        if (!ok || std::rename(tmp.c_str(), file_.c_str()) != 0) {
            ::unlink(tmp.c_str());
            logLine("Cookie store could not be written");
        }
    }

    std::string file_;
};

struct HttpClient::Running {
    QNetworkReply* reply;
    std::shared_ptr<ServiceRequest> request;
    Completion completion;
    bool cancelled = false;
    std::unique_ptr<QTemporaryFile> bodyFile;
    bool bodyFileFailed = false;
    // Qt unpacks an answer ahead of its reader, up to megabytes of it, so a long answer is taken
    // compressed and unpacked only as fast as it can be written out.
    struct Inflater {
        z_stream stream {};
        bool ended = false;
        // A window size of 15 + 32 lets zlib detect gzip or zlib framing from the header.
        Inflater() { inflateInit2(&stream, 15 + 32); } // gzip or zlib, told by the header
        ~Inflater() { inflateEnd(&stream); }
    };
    std::unique_ptr<Inflater> inflater;
    bool encodingKnown = false;
    std::string unpackError;
    QByteArray memory; // an answer kept in memory, as it arrives
    // Counted after unpacking, so the file limit applies to what is written, not to what arrived.
    qint64 kept = 0;   // bytes of the answer kept so far, unpacked
    std::string limitError;
};

std::string HttpAnswer::text() const
{
    // An answer kept in a file is read whole and the file position is restored, so later readers
    // see it unchanged.
    if (!bodyFile)
        return body;
    const qint64 at = bodyFile->pos();
    bodyFile->seek(0);
    const QByteArray all = bodyFile->readAll();
    bodyFile->seek(at);
    return all.toStdString();
}

HttpClient::HttpClient(const std::string& cookieFile) : manager_(std::make_unique<QNetworkAccessManager>())
{
    // A raw pointer that stays valid as long as manager_, which owns the jar.
    jar_ = new PersistentCookieJar(cookieFile, nullptr);
    manager_->setCookieJar(jar_);
}

HttpClient::~HttpClient()
{
    // The completions must not run into a destroyed client.
    for (auto& r : running_) {
        // The connections use manager_ as their context object, so disconnecting by it removes
        // every handler of this reply before the abort can report an end.
        QObject::disconnect(r->reply, nullptr, manager_.get(), nullptr);
        r->reply->abort();
        r->reply->deleteLater();
    }
    running_.clear();
}

std::string HttpClient::cookieFileBeside(const std::string& storePath)
{
    // "/a/b/store.db" gives "/a/b/zorv.cookies"; a path without a slash gives "zorv.cookies"
    // alone.
    auto slash = storePath.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : storePath.substr(0, slash + 1);
    return folder + "zorv.cookies";
}

std::vector<std::string> HttpClient::cookieNamesFor(const std::string& url) const
{
    std::vector<std::string> names;
    for (const auto& c : jar_->cookiesForUrl(QUrl(QString::fromStdString(url))))
        names.push_back(c.name().toStdString());
    return names;
}

void HttpClient::clearCookies() { jar_->clear(); }

void HttpClient::start(const std::shared_ptr<ServiceRequest>& request, Completion completion)
{
    QNetworkRequest r(QUrl(QString::fromStdString(request->url)));
    for (const auto& [name, value] : request->headers)
        r.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    // An override is used as milliseconds as it stands; the request's own time-out is in seconds,
    // so 60 becomes 60000.
    r.setTransferTimeout(timeoutOverride_ > 0 ? timeoutOverride_ : request->timeoutSeconds * 1000);
    // Named here, Qt leaves the answer as it came and drain() unpacks it.
    if (!request->bodyFolder.empty())
        r.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("gzip"));

    QNetworkReply* reply = nullptr;
    if (request->multipart) {
        auto* parts = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const auto& [name, value] : request->formFields) {
            QHttpPart part;
            QString disposition = QStringLiteral("form-data; name=\"%1\"").arg(QString::fromStdString(name));
            part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition);
            part.setBody(QByteArray::fromStdString(value));
            parts->append(part);
        }
        if (!request->uploadFilePath.empty()) {
            const QString path = QString::fromStdString(request->uploadFilePath);
            // The file and the parts are parented so that both go when the reply is deleted.
            auto* file = new QFile(path, parts);
            QHttpPart part;
            // The name travels as the part's file name; quotes and line ends could forge headers.
            QString name = path.section(QLatin1Char('/'), -1);
            // For example, a"b.jpg is sent as ab.jpg.
            name.remove(QLatin1Char('"')).remove(QLatin1Char('\\')).remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(name));
            if (!request->uploadContentType.empty())
                part.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromStdString(request->uploadContentType));
            if (file->open(QIODevice::ReadOnly))
                part.setBodyDevice(file);
            parts->append(part);
        }
        reply = manager_->post(r, parts);
        parts->setParent(reply);
    } else if (request->method() == "POST") {
        r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = manager_->post(r, QByteArray::fromStdString(request->body));
    } else {
        reply = manager_->get(r);
    }
    auto running = std::make_unique<Running>();
    running->reply = reply;
    running->request = request;
    running->completion = std::move(completion);
    if (!request->bodyFolder.empty()) {
        running->bodyFile = std::make_unique<QTemporaryFile>(QString::fromStdString(request->bodyFolder) + "/answer-XXXXXX.tmp");
        if (running->bodyFile->open()) {
            // Taken as it arrives, so that Qt's own buffer of the reply stays small.
            QObject::connect(reply, &QNetworkReply::readyRead, manager_.get(), [this, reply] {
                // The entry is looked up by its reply on each signal rather than captured, so a
                // signal after finished() has removed it does nothing.
                for (auto& r : running_)
                    if (r->reply == reply)
                        drain(*r);
            });
        } else {
            logLine("Answer file could not be made in " + request->bodyFolder + "; the answer is kept in memory");
            running->bodyFile.reset();
        }
    }
    // Also reached when the answer file could not be made, so that request falls back to memory
    // with its cap.
    if (!running->bodyFile) {
        // Read as it arrives, so that an answer past the limit is stopped before it is all here.
        QObject::connect(reply, &QNetworkReply::readyRead, manager_.get(), [this, reply] {
            for (auto& r : running_)
                if (r->reply == reply && r->limitError.empty()) {
                    r->memory += reply->readAll();
                    if (r->memory.size() > memoryLimit_)
                        tooLong(*r, memoryLimit_);
                }
        });
    }
    running_.push_back(std::move(running));
    QObject::connect(reply, &QNetworkReply::finished, manager_.get(), [this, reply] { finished(reply); });
}

void HttpClient::drain(Running& running)
{
    if (!running.bodyFile)
        return;
    if (!running.encodingKnown) {
        running.encodingKnown = true;
        const QByteArray encoding = running.reply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed().toLower();
        // Unpacking is chosen from the answer's own header; an unasked-for encoding is recorded as
        // an error and not written out as if it were plain.
        if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate")
            running.inflater = std::make_unique<Running::Inflater>();
        else if (!encoding.isEmpty() && encoding != "identity")
            running.unpackError = "the answer came in an encoding that was not asked for: " + encoding.toStdString();
    }
    char part[1 << 16];
    // Stops once a limit was hit, leaving the rest unread for the pending abort.
    while (running.limitError.empty()) {
        const qint64 n = running.reply->read(part, sizeof part);
        if (n <= 0)
            break;
        keep(running, part, n);
    }
}

void HttpClient::tooLong(Running& running, qint64 limit)
{
    running.limitError = "the answer is longer than " + std::to_string(limit) + " bytes";
    // The bytes held so far are dropped, since the answer will be reported only as an error.
    running.memory.clear();
    // Not from inside a read: the abort reports the end at once, which removes the running request.
    QNetworkReply* reply = running.reply;
    QMetaObject::invokeMethod(reply, [reply] { reply->abort(); }, Qt::QueuedConnection);
}

void HttpClient::keep(Running& running, const char* data, qint64 size)
{
    // After any earlier failure the remaining bytes are read and discarded.
    if (running.bodyFileFailed || !running.unpackError.empty() || !running.limitError.empty())
        return;
    if (!running.inflater) {
        running.kept += size;
        // The cap is checked before writing, so the file never grows past fileLimit_.
        if (running.kept > fileLimit_)
            return tooLong(running, fileLimit_);
        if (running.bodyFile->write(data, size) != size)
            running.bodyFileFailed = true;
        return;
    }
    Running::Inflater& in = *running.inflater;
    // Bytes arriving after the compressed stream has ended are an error.
    if (in.ended) {
        running.unpackError = "the answer goes on past its compressed end";
        return;
    }
    in.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    in.stream.avail_in = static_cast<uInt>(size);
    char out[1 << 16];
    // Each pass unpacks up to 64 KiB of output, so a small compressed chunk that expands greatly
    // is written in several pieces.
    while (in.stream.avail_in > 0 && !in.ended) {
        in.stream.next_out = reinterpret_cast<Bytef*>(out);
        in.stream.avail_out = sizeof out;
        const int rc = inflate(&in.stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            running.unpackError = std::string("the compressed answer is damaged: ") + (in.stream.msg ? in.stream.msg : "zlib error");
            return;
        }
        const qint64 produced = static_cast<qint64>(sizeof out - in.stream.avail_out);
        running.kept += produced;
        if (running.kept > fileLimit_)
            return tooLong(running, fileLimit_);
        if (produced > 0 && running.bodyFile->write(out, produced) != produced) {
            running.bodyFileFailed = true;
            return;
        }
        in.ended = rc == Z_STREAM_END;
        // Z_BUF_ERROR with nothing produced means no progress is possible with this input, so the
        // loop stops.
        if (rc == Z_BUF_ERROR && produced == 0)
            break;
    }
    // Leftover input after the stream's end is trailing data, not part of the answer.
    if (in.ended && in.stream.avail_in > 0)
        running.unpackError = "the answer goes on past its compressed end";
}

void HttpClient::finished(QNetworkReply* reply)
{
    auto it = std::find_if(running_.begin(), running_.end(), [reply](const auto& r) { return r->reply == reply; });
    if (it == running_.end())
        return;
    // Taken out of the list before the completion runs, so isRunning is already false there and
    // the completion may start new requests.
    std::unique_ptr<Running> done = std::move(*it);
    running_.erase(it);

    HttpAnswer answer;
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No HTTP status, as after a transport failure, becomes 0.
    answer.status = status.isValid() ? status.toInt() : 0;
    if (!done->limitError.empty()) {
        answer.status = 0;
        answer.transportError = done->limitError;
    } else if (done->bodyFile) {
        // Picks up any bytes that came after the last readyRead.
        drain(*done);
        // Transport failures (cancelled, timed out, cut) keep their own report below.
        const bool received = reply->error() == QNetworkReply::NoError || reply->error() >= QNetworkReply::ContentAccessDenied;
        if (received && done->unpackError.empty() && done->inflater && !done->inflater->ended)
            done->unpackError = "the compressed answer ends early";
        if (received && !done->unpackError.empty()) {
            answer.status = 0;
            answer.transportError = done->unpackError;
        } else if (done->bodyFileFailed || !done->bodyFile->flush() || !done->bodyFile->seek(0)) {
            // A part of the answer that could not be kept must not pass for the whole of it.
            answer.status = 0;
            answer.transportError = "the answer could not be written to " + done->request->bodyFolder + ": "
                + done->bodyFile->errorString().toStdString();
        } else {
            // Handed over at position 0 after the seek above, ready to be read from the start.
            answer.bodyFile = std::shared_ptr<QTemporaryFile>(done->bodyFile.release());
        }
    } else {
        // The final readAll may add the bytes that came with finished and pushed the answer past
        // the cap.
        done->memory += reply->readAll();
        if (done->memory.size() > memoryLimit_) {
            answer.status = 0;
            answer.transportError = "the answer is longer than " + std::to_string(memoryLimit_) + " bytes";
        } else {
            answer.body = done->memory.toStdString();
        }
    }
    // Only transport failures without a more specific report get the reply's own error text and
    // the cancel and time-out flags.
    if (answer.status == 0 && answer.transportError.empty()) {
        answer.cancelled = reply->error() == QNetworkReply::OperationCanceledError;
        // Qt ends a transfer that stalled past its time-out as if it had been cancelled.
        answer.timedOut = reply->error() == QNetworkReply::TimeoutError || (answer.cancelled && !done->cancelled);
        answer.transportError = reply->errorString().toStdString();
        if (answer.transportError.empty())
            answer.transportError = "no answer";
    }
    // deleteLater keeps the reply valid through the completion call that follows.
    reply->deleteLater();
    done->completion(done->request, answer);
}

void HttpClient::cancel(const std::shared_ptr<ServiceRequest>& request)
{
    for (const auto& r : running_)
        if (r->request == request) {
            // Marking the entry tells finished() that this cancellation was asked for and is not a
            // stalled transfer; only the first matching entry is aborted.
            r->cancelled = true;
            r->reply->abort();
            return;
        }
}

bool HttpClient::isRunning(const std::shared_ptr<ServiceRequest>& request) const
{
    for (const auto& r : running_)
        if (r->request == request)
            return true;
    return false;
}

} // namespace zorv
