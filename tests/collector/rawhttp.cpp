/*
 * Sends hand-made HTTP requests over a blocking socket and turns the answer into an HttpReply.
 * post(), get() and health() build their bytes with request() and pass them to exchange(), which
 * connects, writes, reads until the answer is whole and parses it. Tests may also give exchange()
 * bytes of their own, broken or slow ones included. Each call opens a new connection, and nothing
 * is kept between calls.
 */
#include "rawhttp.h"

#include "reportheaders.h"
#include "testenvironment.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QTcpSocket>

namespace {

// Without the blank line that ends the head, the reply keeps status 0, the same as no answer at
// all. A status line of HTTP/1.1 503 Service Unavailable splits at the spaces, and its second part
// gives 503. Of a repeated header the last value stays.
HttpReply parse(const QByteArray &data)
{
    HttpReply reply;
    const int headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return reply;
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    reply.status = status.value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            reply.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                 lines[i].mid(colon + 1).trimmed());
    }
    reply.body = data.mid(headEnd + 4);
    // The default -1 marks a missing length; the body is then kept as received. With a length of 5
    // and 8 bytes after the head, the last 3 are cut.
    const int length = reply.headers.value("content-length", "-1").toInt();
    if (length >= 0 && reply.body.size() > length)
        reply.body.truncate(length);
    return reply;
}

// Decides whether reading may stop early. Without a Content-Length this stays false, so the end is
// known only by the server's closing or the time bound.
bool complete(const QByteArray &data)
{
    const int headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const HttpReply reply = parse(data);
    const int length = reply.headers.value("content-length", "-1").toInt();
    return length >= 0 && data.size() - headEnd - 4 >= length;
}

} // namespace

namespace RawHttp {

QByteArray request(const QByteArray &method, const QByteArray &target, const Headers &headers,
                   const QByteArray &body)
{
    QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto &header : headers)
        bytes += header.first + ": " + header.second + "\r\n";
    // A POST states its length even when the body is empty, as Content-Length: 0; a GET without a
    // body has none.
    if (!body.isEmpty() || method == "POST")
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    bytes += "Connection: close\r\n\r\n" + body;
    return bytes;
}

Headers reportHeaders(const QByteArray &key, const QByteArray &madeAt, const QByteArray &clientId)
{
    Headers headers{{"Content-Type", "application/json"},
                    {"Idempotency-Key", key},
                    {"User-Agent", "Ambervane/1.1.0.0 (debian 12; x86_64) Qt/5.15.8"}};
    // An empty value leaves its header out, so a test can send a report without it.
    if (!madeAt.isEmpty())
        headers.append({QByteArray(Ambervane::ReportHeaders::madeAt), madeAt});
    if (!clientId.isEmpty())
        headers.append({QByteArray(Ambervane::ReportHeaders::clientId), clientId});
    return headers;
}

// The clock starts once the connection stands and covers sending and reading together, so time
// spent on a slow sending is missing later for the answer. A failed connection gives status 0.
HttpReply exchange(int port, const QByteArray &bytes, int timeoutMs, int byteDelayMs)
{
    QTcpSocket socket;
    // A proxy set for the application must not come between the test and a loopback port.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(timeoutMs))
        return {};
    QElapsedTimer clock;
    clock.start();
    QByteArray received;
    if (byteDelayMs > 0) {
        for (int i = 0; i < bytes.size() && socket.state() == QAbstractSocket::ConnectedState
             && received.isEmpty();
             ++i) {
            socket.write(bytes.constData() + i, 1);
            socket.waitForBytesWritten(timeoutMs);
            // This wait is the pause between bytes and also notices an answer that comes before
            // the request is whole.
            socket.waitForReadyRead(byteDelayMs);
            // An answer, also one that came while the byte was written, ends the sending.
            received += socket.readAll();
        }
    } else {
        socket.write(bytes);
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState
               && clock.elapsed() < timeoutMs) {
            socket.waitForBytesWritten(100);
            // Reading while still writing keeps an early answer from being lost.
            received += socket.readAll();
        }
    }
    while (!complete(received) && socket.state() == QAbstractSocket::ConnectedState
           && clock.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    // When the server closes, the loop ends at once though bytes may still lie in the socket's
    // buffer.
    received += socket.readAll();
    return parse(received);
}

HttpReply post(int port, const QByteArray &body, const Headers &headers)
{
    return exchange(port, request("POST", "/report", headers, body),
                    30000 * TestEnvironment::timeScale());
}

HttpReply get(int port, const QByteArray &target, const Headers &headers)
{
    return exchange(port, request("GET", target, headers), 30000 * TestEnvironment::timeScale());
}

// The status is not looked at: a body that is no JSON object, or no answer, gives an empty object,
// in which lookups yield defaults.
QJsonObject health(int port)
{
    return QJsonDocument::fromJson(get(port, "/api/v1/health").body).object();
}

} // namespace RawHttp
