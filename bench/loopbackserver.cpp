// The loopback server's threads: accepting, reading requests, answering and counting them.
#include "loopbackserver.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

struct LoopbackServer::Connection
{
    int fd = -1;
    std::string buffer; // from the start of the first request not yet complete
};

struct LoopbackServer::Worker
{
    int epoll = -1;
    std::thread thread;
};

namespace {

// Tags of the two descriptors that are not connections in an epoll set.
char stopTag;
char listenTag;

int boundPortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

std::size_t contentLength(std::string_view head)
{
    static constexpr char field[] = "content-length:";
    constexpr std::size_t fieldSize = sizeof field - 1;
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
        line += 2;
        if (head.size() - line > fieldSize
            && ::strncasecmp(head.data() + line, field, fieldSize) == 0)
            return std::strtoul(head.data() + line + fieldSize, nullptr, 10);
        line = head.find("\r\n", line);
    }
    return 0;
}

// A Measurement Protocol body has one "timestamp_micros" per event and one of its own.
std::uint64_t eventsIn(std::string_view body)
{
    static constexpr std::string_view key = "\"timestamp_micros\":";
    std::uint64_t found = 0;
    for (std::size_t at = body.find(key); at != std::string_view::npos;
         at = body.find(key, at + key.size()))
        ++found;
    return found > 0 ? found - 1 : 0;
}

LoopbackCounts::Path pathOf(std::string_view head)
{
    // "POST /mp/collect?… HTTP/1.1"
    const std::size_t start = head.find(' ');
    if (start == std::string_view::npos)
        return LoopbackCounts::Other;
    const std::size_t end = head.find(' ', start + 1);
    if (end == std::string_view::npos)
        return LoopbackCounts::Other;
    return LoopbackCounts::pathOf(head.data() + start + 1, end - start - 1);
}

bool sendAll(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t wrote =
            ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += std::size_t(wrote);
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 1000) <= 0)
                return false;
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

const char LoopbackServer::answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
static_assert(sizeof LoopbackServer::answer - 1 == LoopbackServer::answerSize, "the answer's size");

LoopbackServer::LoopbackServer(Behaviour behaviour, int threads)
    : ownCounts(new LoopbackCounts())
    , counted(ownCounts.get())
{
    listener = listenOnLoopback(&boundPort);
    if (listener >= 0)
        start(behaviour, threads);
}

LoopbackServer::LoopbackServer(int given, LoopbackCounts *counts, Behaviour behaviour, int threads)
    : listener(given)
    , counted(counts)
{
    if (listener < 0)
        return;
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    ::fcntl(listener, F_SETFD, FD_CLOEXEC);
    boundPort = boundPortOf(listener);
    start(behaviour, threads);
}

void LoopbackServer::start(Behaviour how, int threads)
{
    behaviour = how;
    stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0)
        return;
    threads = std::max(1, std::min(threads, LoopbackCounts::maxThreads));
    for (int i = 0; i < threads; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.ptr = &stopTag;
        if (worker->epoll < 0 || ::epoll_ctl(worker->epoll, EPOLL_CTL_ADD, stopEvent, &stop) != 0)
            break;
        // The first thread accepts and hands the connections out in turn.
        if (i == 0) {
            epoll_event accept{};
            accept.events = EPOLLIN;
            accept.data.ptr = &listenTag;
            if (::epoll_ctl(worker->epoll, EPOLL_CTL_ADD, listener, &accept) != 0)
                break;
        }
        workers.push_back(std::move(worker));
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker &worker = *workers[i];
        worker.thread = std::thread([this, &worker, i] { serve(worker, int(i)); });
    }
}

LoopbackServer::~LoopbackServer()
{
    if (stopEvent >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stopEvent, &one, sizeof one);
    }
    for (auto &worker : workers) {
        if (worker->thread.joinable())
            worker->thread.join();
        ::close(worker->epoll);
    }
    for (Connection *connection : open) {
        ::close(connection->fd);
        delete connection;
    }
    if (stopEvent >= 0)
        ::close(stopEvent);
    if (listener >= 0)
        ::close(listener);
}

int LoopbackServer::listenOnLoopback(int *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, 256) != 0) {
        ::close(fd);
        return -1;
    }
    *port = boundPortOf(fd);
    return fd;
}

int LoopbackServer::freePort()
{
    int port = 0;
    const int fd = listenOnLoopback(&port);
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

void LoopbackServer::serve(Worker &worker, int index)
{
    LoopbackCounts::Slot &slot = counted->perThread[index];
    epoll_event ready[64];
    for (;;) {
        const int count = ::epoll_wait(worker.epoll, ready, 64, -1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return;
        for (int i = 0; i < count; ++i) {
            void *tag = ready[i].data.ptr;
            if (tag == &stopTag)
                return;
            if (tag == &listenTag) {
                acceptAll();
                continue;
            }
            auto *connection = static_cast<Connection *>(tag);
            if (readFrom(*connection, slot))
                continue;
            ::epoll_ctl(worker.epoll, EPOLL_CTL_DEL, connection->fd, nullptr);
            ::close(connection->fd);
            {
                std::lock_guard<std::mutex> locker(lock);
                open.erase(connection);
            }
            delete connection;
        }
    }
}

void LoopbackServer::acceptAll()
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto *connection = new Connection;
        connection->fd = fd;
        {
            std::lock_guard<std::mutex> locker(lock);
            open.insert(connection);
        }
        Worker &worker = *workers[nextWorker.fetch_add(1) % workers.size()];
        epoll_event readable{};
        readable.events = EPOLLIN | EPOLLRDHUP;
        readable.data.ptr = connection;
        if (::epoll_ctl(worker.epoll, EPOLL_CTL_ADD, fd, &readable) != 0) {
            std::lock_guard<std::mutex> locker(lock);
            open.erase(connection);
            ::close(fd);
            delete connection;
        }
    }
}

bool LoopbackServer::readFrom(Connection &connection, LoopbackCounts::Slot &slot)
{
    char chunk[65536];
    bool closed = false;
    for (;;) {
        const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            connection.buffer.append(chunk, std::size_t(got));
            if (std::size_t(got) < sizeof chunk)
                break;
        } else if (got == 0) {
            closed = true;
            break;
        } else if (errno == EINTR) {
            continue;
        } else {
            closed = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
    }

    // Every complete request in the buffer: a kept connection carries one after another.
    const std::string_view buffer = connection.buffer;
    std::size_t at = 0;
    std::size_t answers = 0;
    for (;;) {
        const std::size_t headEnd = buffer.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos)
            break;
        const std::string_view head = buffer.substr(at, headEnd - at);
        const std::size_t end = headEnd + 4 + contentLength(head);
        if (buffer.size() < end)
            break;
        const LoopbackCounts::Path path = pathOf(head);
        slot.bytes[path].fetch_add(end - at, std::memory_order_relaxed);
        if (path == LoopbackCounts::Measurement)
            slot.events.fetch_add(eventsIn(buffer.substr(headEnd + 4, end - headEnd - 4)),
                                  std::memory_order_release);
        slot.requests[path].fetch_add(1, std::memory_order_release);
        at = end;
        ++answers;
    }
    connection.buffer.erase(0, at);
    if (behaviour == Answer && answers > 0) {
        std::string out;
        out.reserve(answers * answerSize);
        for (std::size_t i = 0; i < answers; ++i)
            out.append(answer, answerSize);
        if (!sendAll(connection.fd, out))
            return false;
    }
    return !closed;
}
