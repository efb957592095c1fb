/*
 * Parses requests out of per-socket buffers and writes prepared answers, all from signals in the
 * owning thread's event loop. A new connection gets a buffer and a number. read() cuts complete
 * requests off the buffer, records them and hands the target to respond(), which picks a scripted
 * reply or the general behaviour and leaves most of the writing to answer(). Nothing moves without
 * events, so the free functions at the end run the loop while a test waits.
 */
#include "localhttpserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <future>

LocalHttpServer::LocalHttpServer(Behaviour behaviour, int status, int delayMs)
    : behaviour(behaviour)
    , status(status)
    , delayMs(delayMs)
{
    clock.start();
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
        // One newConnection signal may stand for several waiting connections, so the queue is
        // emptied each time.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            buffers.insert(socket, QByteArray());
            connectionOf.insert(socket, ++connectionCount);
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [this, socket] { read(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                closedMs.append(clock.elapsed());
                buffers.remove(socket);
                connectionOf.remove(socket);
                // Deleted later, not here: the signal can fire while read() or close() is still
                // using the socket.
                socket->deleteLater();
            });
        }
    });
}

bool LocalHttpServer::listen(quint16 port)
{
    if (!server.listen(QHostAddress::LocalHost, port))
        return false;
    boundPort = server.serverPort();
    return true;
}

void LocalHttpServer::close()
{
    server.close();
    // A copy of the keys, because abort() can run the disconnected handler at once, and that
    // removes entries from buffers.
    const QList<QTcpSocket *> sockets = buffers.keys();
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

QByteArray LocalHttpServer::url(const QByteArray &path) const
{
    return "http://127.0.0.1:" + QByteArray::number(boundPort) + path;
}

void LocalHttpServer::script(const QByteArray &target, const QVector<Reply> &replies)
{
    scripts[target] = replies;
}

void LocalHttpServer::setAnswer(const QByteArray &body, const QByteArray &contentType)
{
    defaultBody = body;
    defaultContentType = contentType;
}

QVector<LocalHttpServer::Request> LocalHttpServer::requests(const QByteArray &target) const
{
    QVector<Request> matching;
    for (const Request &request : received) {
        if (request.target == target)
            matching.append(request);
    }
    return matching;
}

quint16 LocalHttpServer::freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose; a result of 0 means that no port could be had.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void LocalHttpServer::bypassProxies()
{
    qputenv("no_proxy", "127.0.0.1,localhost");
    qputenv("NO_PROXY", "127.0.0.1,localhost");
}

void LocalHttpServer::read(QTcpSocket *socket)
{
    QByteArray &buffer = buffers[socket];
    buffer += socket->readAll();
    // Several requests may wait on a kept connection.
    for (;;) {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;

        // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes
        // off.
        const QList<QByteArray> head = buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = head.value(0).trimmed().split(' ');
        Request request;
        request.line = head.value(0).trimmed();
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        int length = 0;
        for (int i = 1; i < head.size(); ++i) {
            const int colon = head.at(i).indexOf(':');
            const QByteArray name = head.at(i).left(colon).trimmed().toLower();
            const QByteArray value = head.at(i).mid(colon + 1).trimmed();
            request.headers.insert(name, value);
            if (name == "content-length")
                length = value.toInt();
            else if (name == "content-type")
                request.contentType = value;
            else if (name == "idempotency-key")
                request.idempotencyKey = value;
            else if (name == "user-agent")
                request.userAgent = value;
        }
        // Nothing is cut off until the body is complete; the next readyRead parses the head again.
        // With headEnd 20 and a length of 5, 29 bytes are needed.
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        request.receivedMs = clock.elapsed();
        request.connection = connectionOf.value(socket);
        // Recorded before the answer, so requests that are stalled or hung up on are listed too.
        received.append(request);
        respond(socket, request.target);
        // A hang-up with nothing left to write can disconnect inside respond(). The entry is then
        // gone and the buffer reference dangles, so the loop must not go on.
        if (!buffers.contains(socket))
            return;
    }
}

void LocalHttpServer::respond(QTcpSocket *socket, const QByteArray &target)
{
    // The key is the whole target, query included. Once its script is used up, a target falls back
    // to the general behaviour.
    QVector<Reply> &scripted = scripts[target];
    if (!scripted.isEmpty()) {
        const Reply next = scripted.takeFirst();
        // A stalled reply still uses up its place in the script.
        if (!next.stall)
            answer(socket, next);
        return;
    }
    const Reply plain{status, {}, defaultBody, defaultContentType};
    switch (behaviour) {
    case Answer:
        // With the socket as context, the timer's call is dropped if the socket is destroyed
        // first.
        if (delayMs > 0)
            QTimer::singleShot(delayMs, socket, [this, socket, plain] { answer(socket, plain); });
        else
            answer(socket, plain);
        break;
    case Stall:
        break;
    case StallInBody:
        // Promises 1000 bytes but sends 28, and leaves the connection open, so the client keeps
        // waiting for the rest.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + answerBody());
        break;
    case HangUp:
        socket->disconnectFromHost();
        break;
    }
}

void LocalHttpServer::answer(QTcpSocket *socket, const Reply &reply)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    text += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    if (!reply.retryAfter.isEmpty())
        text += "Retry-After: " + reply.retryAfter + "\r\n";
    if (reply.status >= 300 && reply.status < 400)
        text +=
            "Location: " + (reply.location.isEmpty() ? url("/elsewhere") : reply.location) + "\r\n";
    // These statuses carry no body; on a kept connection, extra bytes would be read as the start
    // of the next answer.
    if (reply.status == 204 || reply.status == 304) {
        text += "\r\n";
    } else {
        const bool own = !reply.body.isEmpty();
        const QByteArray body = own ? reply.body : answerBody();
        text += "Content-Type: " + (own ? reply.contentType : QByteArray("text/plain"))
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    socket->write(text);
    // Bytes still waiting are written before the connection closes.
    if (!keepAlive)
        socket->disconnectFromHost();
}

bool serveUntil(const std::function<bool()> &done, int timeoutMs, int checkMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    QElapsedTimer clock;
    clock.start();
    bool result = false;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        // done() is asked before the clock, so a condition met by the last look still counts. With
        // a timeout of 25 and checks every 10 ms, the last look comes at about 30 ms.
        result = done();
        if (result || clock.elapsed() >= timeoutMs)
            loop.quit();
    });
    check.start(checkMs);
    loop.exec();
    return result;
}

void serve(int ms)
{
    QElapsedTimer clock;
    clock.start();
    // The extra second keeps the timeout behind the condition, which is what normally ends the
    // wait.
    serveUntil([&] { return clock.elapsed() >= ms; }, ms + 1000, 5);
}

int sendWhileServing(const std::function<int()> &sendCall)
{
    // The async policy forces a real thread; a deferred call would never become ready in the loop
    // below.
    std::future<int> result = std::async(std::launch::async, sendCall);
    QDeadlineTimer deadline(30000);
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (deadline.hasExpired())
            return -1;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return result.get();
}
