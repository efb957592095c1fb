// A client of the collector in a process of its own, for the tests that kill one or need
// several: tst_kivcollect starts it with the environment it needs.
//
//   reportclient outbox NAME COUNT   COUNT reports of the product "Durable" through the stand-in
//                                    transport (its outbox posts them to AMBERVANE_REPORT_URL),
//                                    each with the label NAME-<n>; prints "stored <n>" once all
//                                    are in the outbox, then keeps the transport until stdin ends
//   reportclient partial PORT KEY    the head and half the body of a report posted to
//                                    127.0.0.1:PORT, then "sent", then waits to be killed
//   reportclient whole PORT KEY      the whole request, then "sent", never reads the answer

#include "exportobj.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray document(const QByteArray &label)
{
    const QJsonObject actions{
        {"core_func_name", QJsonValue()}, {"event_action", "Stream"},
        {"event_category", "Durability"}, {"event_label1", QString::fromLatin1(label)},
        {"event_type", "event"},          {"func_step", QJsonValue()},
        {"key_point", QJsonValue()}};
    const QJsonObject object{{"actions", actions},
                             {"brand", "PC"},
                             {"cross_end_id", ""},
                             {"email", ""},
                             {"is_login", 0},
                             {"is_new", 0},
                             {"is_vip", 0},
                             {"model", "PC"},
                             {"phone", ""},
                             {"pid", ""},
                             {"product", "Durable"},
                             {"product_version", "1.0"},
                             {"source_type", "product"}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void waitForEndOfInput()
{
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
}

int viaOutbox(const char *name, long count)
{
    ExportObj *object = CreateExportObj();
    if (!object)
        return 3;
    long stored = 0;
    for (long i = 0; i < count; ++i) {
        const QByteArray body = document(QByteArray(name) + '-' + QByteArray::number(qlonglong(i)));
        if (object->sendReportJson(body.constData()) == 0)
            ++stored;
    }
    std::printf("stored %ld\n", stored);
    std::fflush(stdout);
    waitForEndOfInput();
    DestroyExportObj(object);
    return stored == count ? 0 : 1;
}

int raw(int port, const char *key, bool whole)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return 3;
    const QByteArray body = document(QByteArray("raw-") + key);
    QByteArray request = "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\nIdempotency-Key: "
        + QByteArray(key) + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    request += whole ? body : body.left(body.size() / 2);
    if (::send(fd, request.constData(), size_t(request.size()), 0) != request.size())
        return 4;
    std::printf("sent\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "outbox") == 0)
        return viaOutbox(argv[2], std::atol(argv[3]));
    if (argc == 4 && (std::strcmp(argv[1], "partial") == 0 || std::strcmp(argv[1], "whole") == 0))
        return raw(std::atoi(argv[2]), argv[3], std::strcmp(argv[1], "whole") == 0);
    std::fprintf(stderr,
                 "usage: reportclient outbox NAME COUNT | partial PORT KEY | whole PORT KEY\n");
    return 2;
}
