#include "httplibserver.h"

#include "collectorlogging.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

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

// One connection's socket as httplib reads and writes it: buffered reads, each bounded by the
// read timeout and by the deadline of the request being read.
class ConnectionStream : public httplib::Stream
{
public:
    ConnectionStream(int fd, const HttpServer::Options &options)
        : fd(fd)
        , options(options)
    {
        addressOf(fd, true, &remoteIp, &remotePort);
        addressOf(fd, false, &localIp, &localPort);
    }

    bool is_readable() const override
    {
        return buffered() > 0 || waitFor(fd, POLLIN, readWaitMs()) > 0;
    }
    bool is_writable() const override { return waitFor(fd, POLLOUT, options.writeTimeoutMs) > 0; }

    ssize_t read(char *ptr, size_t size) override
    {
        if (buffered() == 0 && !fill())
            return lastRead;
        const size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer + start, n);
        start += n;
        return ssize_t(n);
    }

    // Kept until the answer is complete or the next read, so that an answer's head and body
    // leave in one segment.
    ssize_t write(const char *ptr, size_t size) override
    {
        wrote = true;
        if (failedWrite)
            return -1;
        output.append(ptr, size);
        if (output.size() >= 65536 && !flush())
            return -1;
        return ssize_t(size);
    }

    bool flush()
    {
        size_t done = 0;
        while (done < output.size() && !failedWrite) {
            if (waitFor(fd, POLLOUT, options.writeTimeoutMs) <= 0) {
                failedWrite = true;
                break;
            }
            const ssize_t sent =
                ::send(fd, output.data() + done, output.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                failedWrite = true;
            else
                done += size_t(sent);
        }
        output.clear();
        return !failedWrite;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = remoteIp;
        port = remotePort;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip = localIp;
        port = localPort;
    }
    socket_t socket() const override { return fd; }

    // Waits for the next request's first byte, at most the keep-alive timeout, looking every
    // 100 ms whether the server is stopping.
    bool awaitRequest(const std::atomic<socket_t> &listener)
    {
        if (buffered() > 0)
            return true;
        const Clock::time_point until =
            Clock::now() + std::chrono::milliseconds(options.keepAliveTimeoutMs);
        while (listener != INVALID_SOCKET) {
            const int left = msUntil(until);
            const int ready = waitFor(fd, POLLIN, std::min(100, left));
            if (ready != 0)
                return ready > 0;
            if (left == 0)
                return false;
        }
        return false;
    }

    void beginRequest()
    {
        deadline = Clock::now() + std::chrono::milliseconds(options.requestTimeoutMs);
        expired = false;
        wrote = false;
    }
    bool timedOut() const { return expired; }
    bool answered() const { return wrote; }
    void answerTimeout()
    {
        static const char answer[] = "HTTP/1.1 408 Request Timeout\r\n"
                                     "Connection: close\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Length: 37\r\n\r\n"
                                     "the request was not complete in time\n";
        write(answer, sizeof answer - 1);
        mustClose = true;
    }

    // After an answer whose request was not read to its end: no more requests, and what the
    // client still sends is read and dropped for a moment, so that its answer is not lost to
    // a reset.
    void closeAfterAnswer() { mustClose = true; }
    bool closing() const { return mustClose; }
    void lingerBeforeClose()
    {
        flush();
        if (!mustClose)
            return;
        ::shutdown(fd, SHUT_WR);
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

private:
    size_t buffered() const { return end - start; }

    int readWaitMs() const { return std::min(options.readTimeoutMs, msUntil(deadline)); }

    bool fill()
    {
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

    const int fd;
    const HttpServer::Options &options;
    std::string remoteIp;
    int remotePort = -1;
    std::string localIp;
    int localPort = -1;
    char buffer[16384];
    size_t start = 0;
    size_t end = 0;
    ssize_t lastRead = 0;
    Clock::time_point deadline = Clock::now();
    std::string output;
    bool failedWrite = false;
    bool expired = false;
    bool wrote = false;
    bool mustClose = false;
};

// The connection whose request this thread is serving.
thread_local ConnectionStream *currentConnection = nullptr;

const char *reasonOf(int status)
{
    switch (status) {
    case 400:
        return "bad request";
    case 404:
        return "no such path";
    case 405:
        return "method not allowed";
    case 408:
        return "the request was not complete in time";
    case 413:
        return "body too large";
    case 414:
        return "request line too long";
    case 417:
        return "expectation failed";
    default:
        break;
    }
    return status >= 500 ? "internal error" : "request refused";
}

// Headers httplib adds to a request itself, not the client's.
bool isPseudoHeader(const std::string &name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR"
        || name == "LOCAL_PORT";
}

bool hasBody(const httplib::Request &request)
{
    return request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos
        || request.get_header_value<uint64_t>("Content-Length") > 0;
}

} // namespace

class HttplibServer::Impl : public httplib::Server
{
public:
    Impl()
    {
        Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
            serve(request, response, nullptr);
        });
        Post(".*",
             [this](const httplib::Request &request, httplib::Response &response,
                    const httplib::ContentReader &reader) { serve(request, response, &reader); });
        const Handler plain = [this](const httplib::Request &request, httplib::Response &response) {
            serve(request, response, nullptr);
        };
        Put(".*", plain);
        Patch(".*", plain);
        Delete(".*", plain);
        Options(".*", plain);
        set_error_handler(HandlerWithResponse(
            [](const httplib::Request &, httplib::Response &response) -> HandlerResponse {
                if (!response.body.empty())
                    return HandlerResponse::Unhandled;
                if (response.status == 400 || response.status == 408 || response.status == 413
                    || response.status == 414) {
                    // The rest of such a request cannot be told from the next one.
                    if (currentConnection)
                        currentConnection->closeAfterAnswer();
                    response.set_header("Connection", "close");
                }
                response.set_content(std::string(reasonOf(response.status)) + "\n",
                                     "text/plain; charset=utf-8");
                return HandlerResponse::Handled;
            }));
        set_exception_handler(
            [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
                qCWarning(lcHttp, "a request's handler threw; answered 500");
                response.status = 500;
                response.set_content("internal error\n", "text/plain; charset=utf-8");
            });
    }

    void configure(const HttpServer::Options &given)
    {
        options = given;
        const int threads = std::max(1, options.threads);
        new_task_queue = [threads] {
            return new httplib::ThreadPool(size_t(threads));
        };
        set_tcp_nodelay(true);
        // httplib's default adds SO_REUSEPORT, which would let a second collector share the
        // port and take half the reports; only the address is reused (a restart right after
        // a kill finds it free).
        set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        set_keep_alive_max_count(size_t(std::max(1, options.keepAliveMaxRequests)));
        set_keep_alive_timeout(std::max<time_t>(1, options.keepAliveTimeoutMs / 1000));
        set_read_timeout(std::chrono::milliseconds(options.readTimeoutMs));
        set_write_timeout(std::chrono::milliseconds(options.writeTimeoutMs));
        set_payload_max_length(size_t(options.maxBodyBytes));
    }

    // httplib's default backlog is 5: a burst of new connections would wait for SYN retries.
    void widenBacklog() { ::listen(svr_sock_, 1024); }

    HttpHandler *handler = nullptr;
    HttpServer::Options options;
    int boundPort = -1;
    std::atomic<bool> stopRequested{false};

private:
    // The connection's loop of keep-alive requests, in place of httplib's own, so that each
    // request runs against a deadline of its own.
    bool process_and_close_socket(socket_t sock) override
    {
        const int on = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        bool result = true;
        {
            ConnectionStream stream(sock, options);
            int served = 0;
            while (svr_sock_ != INVALID_SOCKET && stream.awaitRequest(svr_sock_)) {
                stream.beginRequest();
                const bool last = ++served >= options.keepAliveMaxRequests;
                bool closedByClient = false;
                currentConnection = &stream;
                result = process_request(stream, last, closedByClient, nullptr);
                currentConnection = nullptr;
                // A request whose head did not arrive in time never reached httplib's answer.
                if (!result && stream.timedOut() && !stream.answered())
                    stream.answerTimeout();
                if (!stream.flush())
                    break;
                if (!result || closedByClient || last || stream.closing())
                    break;
            }
            stream.lingerBeforeClose();
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return result;
    }

    void serve(const httplib::Request &request, httplib::Response &response,
               const httplib::ContentReader *reader)
    {
        HttpRequest mine;
        mine.method = QByteArray::fromStdString(request.method);
        mine.path = QByteArray::fromStdString(request.path);
        for (const auto &parameter : request.params) {
            const QByteArray name = QByteArray::fromStdString(parameter.first);
            if (!mine.query.contains(name))
                mine.query.insert(name, QByteArray::fromStdString(parameter.second));
        }
        mine.headers.reserve(int(request.headers.size()));
        for (const auto &header : request.headers) {
            if (!isPseudoHeader(header.first)) {
                mine.headers.append(qMakePair(QByteArray::fromStdString(header.first).toLower(),
                                              QByteArray::fromStdString(header.second)));
            }
        }
        mine.peerAddress = QByteArray::fromStdString(request.remote_addr);
        if (reader && hasBody(request)) {
            std::string body;
            bool tooLarge = false;
            const size_t limit = size_t(options.maxBodyBytes);
            const bool read = (*reader)([&](const char *data, size_t length) {
                if (body.size() + length > limit) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
            if (!read) {
                if (tooLarge || response.status == 413)
                    mine.bodyState = HttpRequest::Body::TooLarge;
                else if (currentConnection && currentConnection->timedOut())
                    mine.bodyState = HttpRequest::Body::TimedOut;
                else
                    mine.bodyState = HttpRequest::Body::Broken;
            } else {
                mine.body = QByteArray::fromStdString(body);
            }
        } else {
            mine.body = QByteArray::fromStdString(request.body);
        }

        const HttpResponse answer = handler->handle(mine);
        response.status = answer.status;
        for (const auto &header : answer.headers)
            response.set_header(header.first.toStdString(), header.second.toStdString());
        if (answer.closeConnection || mine.bodyState != HttpRequest::Body::Complete) {
            if (currentConnection)
                currentConnection->closeAfterAnswer();
            response.set_header("Connection", "close");
        }
        response.set_content(answer.body.constData(), size_t(answer.body.size()),
                             answer.contentType.toStdString());
    }
};

HttplibServer::HttplibServer()
    : impl(std::make_unique<Impl>())
{ }

HttplibServer::~HttplibServer()
{
    stop();
}

bool HttplibServer::bind(const Options &options, QString *error)
{
    impl->configure(options);
    const std::string host = options.host.toStdString();
    errno = 0;
    if (options.port == 0) {
        impl->boundPort = impl->bind_to_any_port(host);
    } else {
        impl->boundPort = impl->bind_to_port(host, options.port) ? options.port : -1;
    }
    if (impl->boundPort < 0) {
        const int cause = errno;
        *error =
            QStringLiteral("cannot listen on %1:%2%3: choose another address or port with "
                           "--listen HOST:PORT")
                .arg(QString::fromLatin1(options.host))
                .arg(options.port)
                .arg(cause
                         ? QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(cause)))
                         : QString());
        return false;
    }
    impl->widenBacklog();
    return true;
}

int HttplibServer::port() const
{
    return impl->boundPort;
}

bool HttplibServer::run(HttpHandler &handler)
{
    impl->handler = &handler;
    if (impl->stopRequested)
        return true;
    return impl->listen_after_bind();
}

void HttplibServer::stop()
{
    impl->stopRequested = true;
    impl->stop();
}
