// The load client's connections and their threads.
#include "loadclient.h"

#include "loopbackserver.h"

#include <atomic>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, which could hold back a small last piece of a request until
    // earlier data is acknowledged.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One request and its whole answer; false on an error or when the server closes early, after which
// the connection is no longer in step.
bool exchange(int fd, const std::string &request)
{
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE, which would end the process.
        const ssize_t wrote =
            ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        sent += std::size_t(wrote);
    }
    // The answer's length is known beforehand, so no header is parsed; an answer of another size
    // would leave the next exchange waiting or reading leftovers.
    char answer[LoopbackServer::answerSize];
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t read = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (read <= 0)
            return false;
        got += std::size_t(read);
    }
    return true;
}

} // namespace

LoadClient::Result LoadClient::run(int port, const std::string &request, int connections,
                                   std::chrono::milliseconds duration)
{
    std::vector<int> sockets;
    for (int i = 0; i < connections; ++i) {
        const int fd = connectTo(port);
        if (fd >= 0)
            sockets.push_back(fd);
    }
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    // Starts as true when a connection is missing; the others still run, but the result is not ok.
    std::atomic<bool> failed{int(sockets.size()) != connections};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> threads;
    for (const int fd : sockets) {
        // fd is copied because the loop variable changes; the rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, fd] {
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            // Counted locally and added once at the end, so the threads do not contend for total
            // on each request.
            std::uint64_t done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!exchange(fd, request)) {
                    failed = true;
                    break;
                }
                ++done;
            }
            total += done;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(duration);
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    // Taken after the joins, because requests in flight at the stop are finished and counted too:
    // 50200 requests in 1.004 s give 50000 a second, whatever duration was asked for.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const int fd : sockets)
        ::close(fd);
    Result result;
    result.ok = !failed;
    result.requests = total;
    result.requestsPerSecond = seconds > 0 ? double(result.requests) / seconds : 0;
    return result;
}
