#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zorv::test {

// A stand-in for the service on 127.0.0.1 that answers each request with the next scripted
// answer, byte for byte, so that a client can be fed what a real service never sends. It runs
// on the test's event loop (waitUntil).
class FakeService {
public:
    struct Answer {
        std::string raw;       // the whole HTTP answer; empty with hang
        bool hang = false;     // never answer (the client's time-out)
        bool drop = false;     // close the connection without a word
    };

    // An answer with that status, body and extra header lines ("Name: value\r\n" each).
    static Answer http(int status, const std::string& body, const std::string& headers = "Content-Type: application/json\r\n")
    {
        return {"HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size())
                    + "\r\nConnection: close\r\n\r\n" + body};
    }

    FakeService()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] { read(socket, *buffer); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }
    void script(Answer a, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            answers_.push_back(a);
    }
    void clearScript() { answers_.clear(); }
    // The requests received so far, head and body.
    const std::vector<std::string>& requests() const { return requests_; }

private:
    void read(QTcpSocket* socket, QByteArray& buffer)
    {
        buffer += socket->readAll();
        int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qsizetype length = 0;
        for (const QByteArray& line : buffer.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (buffer.size() < end + 4 + length)
            return;
        requests_.push_back(buffer.left(end + 4 + length).toStdString());
        buffer.clear();
        Answer a = answers_.empty() ? http(200, "{\"status\":\"OK\"}") : answers_.front();
        if (!answers_.empty())
            answers_.pop_front();
        if (a.hang)
            return;
        if (!a.drop)
            socket->write(QByteArray::fromStdString(a.raw));
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    std::deque<Answer> answers_;
    std::vector<std::string> requests_;
};

} // namespace zorv::test
