/*
 * Carries one connection's bytes between cpp-httplib and a socket, with poll() bounding the waits.
 * Reads are served from a fixed buffer that fill() refills once it is empty; writes gather in a
 * string that flush() sends. For each request the caller runs awaitRequest(), then beginRequest(),
 * whose deadline limits the waits of the reads that follow, and flush() once the answer is
 * written. lingerBeforeClose() comes last; the descriptor itself is left for the caller to close.
 */
#include "httplibconnection.h"

#include "httplibexchange.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using Clock = HttplibConnection::Clock;

// Waits up to timeoutMs for the events; answers poll()'s result, retrying on EINTR.
int waitFor(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        const int result = ::poll(&entry, 1, timeoutMs);
        if (result < 0 && errno == EINTR)
            continue;
        return result;
    }
}

// Rounded up, so that a wait of this long reaches the moment.
int msUntil(Clock::time_point until)
{
    // With 0.3 ms left this gives 1, where rounding down would give 0 and end the wait early. A
    // moment already past gives 0, since poll() takes a negative timeout as waiting without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return int(std::max<qint64>(0, left.count()));
}

void addressOf(int fd, bool peer, std::string *ip, int *port)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    // Numeric forms only, so that no name lookup holds up the connection. On failure the address
    // is empty and the port -1.
    if (got != 0
        || ::getnameinfo(reinterpret_cast<sockaddr *>(&address), length, host, sizeof host, service,
                         sizeof service, NI_NUMERICHOST | NI_NUMERICSERV)
            != 0) {
        ip->clear();
        *port = -1;
        return;
    }
    *ip = host;
    *port = std::atoi(service);
}

} // namespace

HttplibConnection::HttplibConnection(int fd, const HttpServer::Options &options)
    : fd(fd)
    , options(options)
{
    addressOf(fd, true, &remoteIp, &remotePort);
    addressOf(fd, false, &localIp, &localPort);
}

bool HttplibConnection::is_readable() const
{
    return buffered() > 0 || waitFor(fd, POLLIN, readWaitMs()) > 0;
}

bool HttplibConnection::is_writable() const
{
    return waitFor(fd, POLLOUT, options.writeTimeoutMs) > 0;
}

ssize_t HttplibConnection::read(char *ptr, size_t size)
{
    // The socket is touched only when the buffer is empty, so a read may return fewer bytes than
    // asked for. lastRead is 0 when the client closed its side and -1 after an error or a timeout.
    if (buffered() == 0 && !fill())
        return lastRead;
    const size_t n = std::min(size, buffered());
    std::memcpy(ptr, buffer + start, n);
    start += n;
    return ssize_t(n);
}

ssize_t HttplibConnection::write(const char *ptr, size_t size)
{
    // Set before anything can fail: answered() tells that an answer was begun, not that it
    // arrived.
    wrote = true;
    if (failedWrite)
        return -1;
    output.append(ptr, size);
    if (output.size() >= 65536 && !flush())
        return -1;
    return ssize_t(size);
}

bool HttplibConnection::flush()
{
    size_t done = 0;
    while (done < output.size() && !failedWrite) {
        // The timeout bounds each wait for room in the socket, not the whole answer: a large one
        // may take several.
        if (waitFor(fd, POLLOUT, options.writeTimeoutMs) <= 0) {
            failedWrite = true;
            break;
        }
        // Without MSG_NOSIGNAL, sending to a connection the client has closed would raise SIGPIPE,
        // which ends the process by default.
        const ssize_t sent = ::send(fd, output.data() + done, output.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            failedWrite = true;
        else
            done += size_t(sent);
    }
    // Dropped after a failure too: failedWrite stays set, so later writes and flushes on this
    // connection fail at once.
    output.clear();
    return !failedWrite;
}

void HttplibConnection::get_remote_ip_and_port(std::string &ip, int &port) const
{
    ip = remoteIp;
    port = remotePort;
}

void HttplibConnection::get_local_ip_and_port(std::string &ip, int &port) const
{
    ip = localIp;
    port = localPort;
}

bool HttplibConnection::awaitRequest(const std::atomic<socket_t> &listener)
{
    // The start of the next request may have been read along with the previous one; poll() would
    // not report bytes that have already left the socket.
    if (buffered() > 0)
        return true;
    const Clock::time_point until =
        Clock::now() + std::chrono::milliseconds(options.keepAliveTimeoutMs);
    while (listener != INVALID_SOCKET) {
        const int left = msUntil(until);
        // With 250 ms left the waits are about 100, 100 and 50; then left is 0, and a last poll
        // without waiting decides.
        const int ready = waitFor(fd, POLLIN, std::min(100, left));
        if (ready != 0)
            return ready > 0;
        if (left == 0)
            return false;
    }
    return false;
}

void HttplibConnection::beginRequest()
{
    // Later reads do not move the deadline, so a client that sends slowly gains no time. The two
    // flags describe one request and start afresh, while failedWrite and mustClose last as long as
    // the connection.
    deadline = Clock::now() + std::chrono::milliseconds(options.requestTimeoutMs);
    expired = false;
    wrote = false;
}

void HttplibConnection::answerTimeout()
{
    const std::string body = std::string(HttplibExchange::reasonOf(408)) + '\n';
    const std::string answer = "HTTP/1.1 408 Request Timeout\r\n"
                               "Connection: close\r\n"
                               "Content-Type: "
        + std::string(HttpResponse::plainText)
        + "\r\n"
          "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Only queued here; the caller's flush() sends it.
    write(answer.data(), answer.size());
    mustClose = true;
}

void HttplibConnection::lingerBeforeClose()
{
    flush();
    if (!mustClose)
        return;
    ::shutdown(fd, SHUT_WR);
    // One fixed end for all the reads together, and about 1 MiB at most, so that a client that
    // goes on sending cannot hold the thread.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    size_t drained = 0;
    char sink[16384];
    while (drained < 1024 * 1024 && waitFor(fd, POLLIN, msUntil(until)) > 0) {
        const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        if (got <= 0)
            break;
        drained += size_t(got);
    }
}

int HttplibConnection::readWaitMs() const
{
    // The nearer of the two limits: with a read timeout of 5000 and 1200 ms to the deadline, 1200.
    return std::min(options.readTimeoutMs, msUntil(deadline));
}

bool HttplibConnection::fill()
{
    // Discards whatever is in the buffer, so this may be called only when buffered() is 0, as
    // read() does.
    start = end = 0;
    // What was written so far may be what the client waits for (100 Continue).
    if (!output.empty() && !flush()) {
        lastRead = -1;
        return false;
    }
    for (;;) {
        // Most requests are there already: a read that need not wait saves the poll.
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int untilDeadline = msUntil(deadline);
            const int waitMs = std::min(options.readTimeoutMs, untilDeadline);
            const int ready = waitMs > 0 ? waitFor(fd, POLLIN, waitMs) : 0;
            // With a read timeout of 5000 and 3000 ms to the deadline, the deadline ended the wait
            // and expired is set; with 8000 ms to go it was the single read, and timedOut() stays
            // false.
            if (ready == 0) {
                // The request's time ran out rather than one read's.
                expired = untilDeadline <= options.readTimeoutMs;
                lastRead = -1;
                return false;
            }
            if (ready < 0) {
                lastRead = -1;
                return false;
            }
            got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        }
        // Nothing was read although poll() reported the socket ready, or a signal came between:
        // the next round works out the time left anew.
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0) {
            lastRead = got;
            return false;
        }
        end = size_t(got);
        return true;
    }
}
