#include "loopbackserver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int listenOn(int port, int *bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, 64) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *bound = ntohs(address.sin_port);
    return fd;
}

} // namespace

LoopbackServer::LoopbackServer(Behaviour behaviour)
    : behaviour(behaviour)
{
    listener = listenOn(0, &boundPort);
    if (listener >= 0)
        acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    stopping = true;
    if (acceptor.joinable())
        acceptor.join();
    {
        std::lock_guard<std::mutex> locker(lock);
        for (const int connection : connections)
            ::shutdown(connection, SHUT_RDWR);
    }
    for (std::thread &worker : workers)
        worker.join();
    for (const int connection : connections)
        ::close(connection);
    if (listener >= 0)
        ::close(listener);
}

int LoopbackServer::freePort()
{
    int port = 0;
    const int fd = listenOn(0, &port);
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

void LoopbackServer::acceptLoop()
{
    while (!stopping) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        const int on = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> locker(lock);
        connections.push_back(connection);
        workers.emplace_back([this, connection] { serve(connection); });
    }
}

void LoopbackServer::serve(int connection)
{
    static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::string buffer;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0)
            return;
        buffer.append(chunk, size_t(got));
        // Every complete request in the buffer, a kept connection carrying one after another.
        for (;;) {
            const size_t headEnd = buffer.find("\r\n\r\n");
            if (headEnd == std::string::npos)
                break;
            size_t length = 0;
            const size_t field = buffer.find("Content-Length:", 0);
            if (field != std::string::npos && field < headEnd)
                length = std::strtoul(buffer.c_str() + field + 15, nullptr, 10);
            if (buffer.size() < headEnd + 4 + length)
                break;
            buffer.erase(0, headEnd + 4 + length);
            count.fetch_add(1, std::memory_order_release);
            if (behaviour == Answer
                && ::send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0)
                return;
        }
    }
}
