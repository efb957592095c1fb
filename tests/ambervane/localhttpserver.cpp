#include "localhttpserver.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

LocalHttpServer::LocalHttpServer(Behaviour behaviour, int status, int delayMs)
    : behaviour(behaviour)
    , status(status)
    , delayMs(delayMs)
{
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            buffers.insert(socket, QByteArray());
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [this, socket] { read(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                buffers.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

bool LocalHttpServer::listen()
{
    return server.listen(QHostAddress::LocalHost, 0);
}

QByteArray LocalHttpServer::url(const QByteArray &path) const
{
    return "http://127.0.0.1:" + QByteArray::number(port()) + path;
}

void LocalHttpServer::read(QTcpSocket *socket)
{
    QByteArray &buffer = buffers[socket];
    buffer += socket->readAll();
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;

    const QList<QByteArray> head = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = head.value(0).trimmed().split(' ');
    Request request;
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    int length = 0;
    for (int i = 1; i < head.size(); ++i) {
        const int colon = head.at(i).indexOf(':');
        const QByteArray name = head.at(i).left(colon).trimmed().toLower();
        const QByteArray value = head.at(i).mid(colon + 1).trimmed();
        if (name == "content-length")
            length = value.toInt();
        else if (name == "content-type")
            request.contentType = value;
    }
    if (buffer.size() < headEnd + 4 + length)
        return;
    request.body = buffer.mid(headEnd + 4, length);
    buffer.clear();
    received.append(request);
    respond(socket);
}

void LocalHttpServer::respond(QTcpSocket *socket)
{
    switch (behaviour) {
    case Answer:
        if (delayMs > 0)
            QTimer::singleShot(delayMs, socket, [this, socket] { answer(socket); });
        else
            answer(socket);
        break;
    case Stall:
        break;
    case StallInBody:
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + answerBody());
        break;
    case HangUp:
        socket->disconnectFromHost();
        break;
    }
}

void LocalHttpServer::answer(QTcpSocket *socket)
{
    QByteArray text =
        "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n" + "Connection: close\r\n";
    if (status >= 300 && status < 400)
        text += "Location: " + url("/elsewhere") + "\r\n";
    if (status == 204 || status == 304) {
        text += "\r\n";
    } else {
        text += "Content-Type: text/plain\r\nContent-Length: "
            + QByteArray::number(answerBody().size()) + "\r\n\r\n" + answerBody();
    }
    socket->write(text);
    socket->disconnectFromHost();
}
