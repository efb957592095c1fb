/*
 * Runs an HTTP server on cpp-httplib with its own loop for each connection. bind() applies the
 * options and opens the port, run() then sets the handler and accepts connections until stop(). A
 * pool thread takes a connection through process_and_close_socket(), where httplib parses each
 * request and routes it to serve(), which converts it, calls the handler and writes the answer
 * back. The thread-local currentConnection joins the two ends: code inside httplib's callbacks can
 * ask through it whether the request's time ran out, and mark the connection for closing.
 */
#include "httplibserver.h"

#include "collectorlogging.h"
#include "httplibconnection.h"
#include "httplibexchange.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The connection whose request this thread is serving.
thread_local HttplibConnection *currentConnection = nullptr;

// No more requests on this connection after the answer.
void closeAfterAnswer(httplib::Response &response)
{
    // Both steps are needed: the mark ends the connection's loop on this side, the header tells
    // the client not to send another request.
    if (currentConnection)
        currentConnection->closeAfterAnswer();
    HttplibExchange::announceClose(response);
}

} // namespace

// Derives from httplib's server to replace its connection loop and to reach its protected members,
// such as the listening socket and process_request().
class HttplibServer::Impl : public httplib::Server
{
public:
    Impl()
    {
        // The pattern matches every path, so unknown paths are the handler's to answer. httplib
        // sends HEAD requests through the GET routes as well.
        Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
            serve(request, response, nullptr);
        });
        // With a content reader httplib leaves the body unread until serve() asks for it, so the
        // limit and the cause of a failed read are handled there.
        Post(".*",
             [this](const httplib::Request &request, httplib::Response &response,
                    const httplib::ContentReader &reader) { serve(request, response, &reader); });
        // For these methods httplib reads the body itself before the call, and serve() finds it in
        // request.body.
        const Handler plain = [this](const httplib::Request &request, httplib::Response &response) {
            serve(request, response, nullptr);
        };
        Put(".*", plain);
        Patch(".*", plain);
        Delete(".*", plain);
        Options(".*", plain);
        // httplib calls this for the handler's own error answers too; those that have a body are
        // left as they are, the others get the standard line for their status.
        set_error_handler(HandlerWithResponse(
            [](const httplib::Request &, httplib::Response &response) -> HandlerResponse {
                if (!response.body.empty())
                    return HandlerResponse::Unhandled;
                // The rest of such a request cannot be told from the next one.
                if (response.status == 400 || response.status == 408 || response.status == 413
                    || response.status == 414)
                    closeAfterAnswer(response);
                HttplibExchange::answerWithReason(response);
                return HandlerResponse::Handled;
            }));
        // The body set here also keeps the error handler above from changing the answer.
        set_exception_handler(
            [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
                qCWarning(lcHttp, "a request's handler threw; answered 500");
                response.status = 500;
                HttplibExchange::answerWithReason(response);
            });
    }

    void configure(const HttpServer::Options &given)
    {
        options = given;
        // A pool without threads would accept connections and serve none. A connection keeps its
        // thread for as long as it lives, waits between requests included, so this is also the
        // number of connections served at once.
        const int threads = std::max(1, options.threads);
        // The count is captured by value because httplib calls this later, when it starts
        // listening; it owns the pool it gets.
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
        // httplib takes whole seconds here: 2500 ms becomes 2, and 400 ms would become 0 but is
        // raised to 1. The loop below waits by the exact milliseconds through awaitRequest().
        set_keep_alive_timeout(std::max<time_t>(1, options.keepAliveTimeoutMs / 1000));
        set_read_timeout(std::chrono::milliseconds(options.readTimeoutMs));
        set_write_timeout(std::chrono::milliseconds(options.writeTimeoutMs));
        set_payload_max_length(size_t(options.maxBodyBytes));
    }

    // httplib's default backlog is 5: a burst of new connections would wait for SYN retries.
    void widenBacklog() { ::listen(svr_sock_, 1024); }

    // Borrowed from run()'s caller; it must outlive the serving of requests.
    HttpHandler *handler = nullptr;
    HttpServer::Options options;
    int boundPort = -1;
    // Remembers a stop() that came before run().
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
            // The stream keeps a reference to options and has a scope of its own, so that it is
            // gone before the descriptor is closed.
            HttplibConnection stream(sock, options);
            int served = 0;
            // Once the listening socket is closed, the request in hand is still answered, but no
            // further one is awaited.
            while (svr_sock_ != INVALID_SOCKET && stream.awaitRequest(svr_sock_)) {
                stream.beginRequest();
                // With a limit of 100 the hundredth request is the last, and httplib is told so
                // that its answer announces the close. A limit of 0 or less still lets one request
                // through.
                const bool last = ++served >= options.keepAliveMaxRequests;
                bool closedByClient = false;
                currentConnection = &stream;
                result = process_request(stream, last, closedByClient, nullptr);
                currentConnection = nullptr;
                // A request whose head did not arrive in time never reached httplib's answer.
                if (!result && stream.timedOut() && !stream.answered())
                    stream.answerTimeout();
                // The answer has only been gathered so far. Without this it would stay in memory
                // while the loop waits for a next request that the client may not send before it
                // has its answer.
                if (!stream.flush())
                    break;
                if (!result || closedByClient || last || stream.closing())
                    break;
            }
            // Must precede the shutdown and close: it sends what is left and lets the client read
            // its answer.
            stream.lingerBeforeClose();
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return result;
    }

    void serve(const httplib::Request &request, httplib::Response &response,
               const httplib::ContentReader *reader)
    {
        HttpRequest mine = HttplibExchange::requestOf(request);
        if (reader && HttplibExchange::hasBody(request)) {
            // readBody() sees only that the reading stopped. The status httplib has set and the
            // connection's expired deadline then turn Broken into TooLarge or TimedOut where they
            // apply.
            mine.bodyState =
                HttplibExchange::readBody(*reader, size_t(options.maxBodyBytes), &mine.body);
            // httplib answers 413 itself to a Content-Length over its limit.
            if (mine.bodyState == HttpRequest::Body::Broken) {
                if (response.status == 413)
                    mine.bodyState = HttpRequest::Body::TooLarge;
                else if (currentConnection && currentConnection->timedOut())
                    mine.bodyState = HttpRequest::Body::TimedOut;
            }
        } else {
            mine.body = QByteArray::fromStdString(request.body);
        }

        // Called whatever became of the body, so the handler has to look at bodyState before it
        // uses body.
        const HttpResponse answer = handler->handle(mine);
        // After an incomplete body the unread rest would be taken for the start of the next
        // request, so the connection cannot be used again.
        const bool close = answer.closeConnection || mine.bodyState != HttpRequest::Body::Complete;
        if (close && currentConnection)
            currentConnection->closeAfterAnswer();
        HttplibExchange::writeAnswer(answer, close, response);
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
    // Cleared so that a failure which sets no errno is not reported with the cause of some earlier
    // call.
    errno = 0;
    // With port 0 the system picks a free one, which port() then reports.
    if (options.port == 0) {
        impl->boundPort = impl->bind_to_any_port(host);
    } else {
        impl->boundPort = impl->bind_to_port(host, options.port) ? options.port : -1;
    }
    if (impl->boundPort < 0) {
        // Saved first, since the calls that build the message may change errno.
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
    // httplib is already listening at this point; calling listen() again on the same socket only
    // changes its backlog.
    impl->widenBacklog();
    return true;
}

int HttplibServer::port() const
{
    return impl->boundPort;
}

bool HttplibServer::run(HttpHandler &handler)
{
    // Set before connections are accepted, because serve() uses the pointer without a check.
    impl->handler = &handler;
    // A stop() that came first counts as an orderly end, not as a failure. Otherwise the call
    // below blocks until the server stops.
    if (impl->stopRequested)
        return true;
    return impl->listen_after_bind();
}

void HttplibServer::stop()
{
    // The flag goes first, so that a run() which begins after this returns at once instead of
    // listening.
    impl->stopRequested = true;
    impl->stop();
}
