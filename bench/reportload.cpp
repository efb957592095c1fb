#include "reportload.h"

#include "reportheaders.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

unsigned nextRoundVariant = 1;

struct Connection
{
    int fd = -1;
    const QByteArray *request = nullptr; // in flight
    qsizetype sent = 0;
    QByteArray received;
};

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The status of a complete answer at the start of data, and its length; 0 while incomplete.
int answered(const QByteArray &data, qsizetype *length)
{
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return 0;
    const qsizetype at = data.indexOf("Content-Length: ");
    const qsizetype body = at >= 0 && at < headEnd
        ? data.mid(at + 16, data.indexOf("\r\n", at) - at - 16).toLongLong()
        : 0;
    if (data.size() < headEnd + 4 + body)
        return 0;
    *length = headEnd + 4 + body;
    return data.mid(9, 3).toInt();
}

void client(int port, const std::vector<const QByteArray *> &mine, int connections,
            std::map<int, int> *statuses)
{
    std::vector<Connection> pool(size_t(std::max(1, connections)));
    size_t next = 0;
    int busy = 0;
    for (Connection &connection : pool) {
        connection.fd = connectTo(port);
        if (connection.fd >= 0 && next < mine.size()) {
            connection.request = mine[next++];
            ++busy;
        }
    }
    std::vector<pollfd> polls(pool.size());
    char buffer[16384];
    while (busy > 0) {
        for (size_t i = 0; i < pool.size(); ++i) {
            Connection &c = pool[i];
            polls[i].fd = c.request ? c.fd : -1;
            polls[i].events = c.request && c.sent < c.request->size() ? POLLOUT : POLLIN;
            polls[i].revents = 0;
        }
        if (::poll(polls.data(), nfds_t(polls.size()), 10000) <= 0)
            break;
        for (size_t i = 0; i < pool.size(); ++i) {
            Connection &c = pool[i];
            if (!c.request || polls[i].revents == 0)
                continue;
            bool failed =
                (polls[i].revents & (POLLERR | POLLHUP)) != 0 && !(polls[i].revents & POLLIN);
            if (!failed && (polls[i].revents & POLLOUT)) {
                const ssize_t sent = ::send(c.fd, c.request->constData() + c.sent,
                                            size_t(c.request->size() - c.sent), MSG_NOSIGNAL);
                failed = sent < 0 && errno != EAGAIN && errno != EINTR;
                if (sent > 0)
                    c.sent += sent;
            } else if (!failed && (polls[i].revents & POLLIN)) {
                const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
                failed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
                if (got > 0) {
                    c.received.append(buffer, int(got));
                    qsizetype length = 0;
                    if (const int status = answered(c.received, &length)) {
                        ++(*statuses)[status];
                        c.received.remove(0, length);
                        c.sent = 0;
                        c.request = next < mine.size() ? mine[next++] : nullptr;
                        if (!c.request)
                            --busy;
                    }
                }
            }
            if (failed) {
                ++(*statuses)[0];
                ::close(c.fd);
                c.fd = -1;
                c.request = nullptr;
                --busy;
            }
        }
    }
    for (Connection &connection : pool) {
        if (connection.fd >= 0)
            ::close(connection.fd);
    }
}

} // namespace

std::vector<QByteArray> ReportLoad::requests(const std::vector<PostedReport> &reports)
{
    std::vector<QByteArray> made;
    made.reserve(reports.size());
    for (const PostedReport &report : reports) {
        made.push_back("POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nIdempotency-Key: "
                       + report.key + "\r\n" + Ambervane::ReportHeaders::madeAt + ": "
                       + report.madeAt + "\r\n" + Ambervane::ReportHeaders::clientId + ": "
                       + report.clientId + "\r\nUser-Agent: " + CollectorCorpus::userAgent
                       + "\r\nContent-Length: " + QByteArray::number(report.body.size())
                       + "\r\n\r\n" + report.body);
    }
    return made;
}

std::map<int, int> ReportLoad::post(int port, const std::vector<QByteArray> &requests, int clients,
                                    int connectionsPerClient)
{
    std::vector<std::vector<const QByteArray *>> shares(static_cast<size_t>(clients));
    for (size_t i = 0; i < requests.size(); ++i)
        shares[i % size_t(clients)].push_back(&requests[i]);
    std::vector<std::map<int, int>> statuses(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back(client, port, std::cref(shares[size_t(c)]), connectionsPerClient,
                             &statuses[size_t(c)]);
    }
    for (std::thread &thread : threads)
        thread.join();
    std::map<int, int> total;
    for (const auto &one : statuses) {
        for (const auto &entry : one)
            total[entry.first] += entry.second;
    }
    return total;
}

std::vector<PostedReport> ReportLoad::round(qint64 nowMs)
{
    return CollectorCorpus::make(reportsPerRound, 30, 2000, nextRoundVariant++, nowMs);
}
