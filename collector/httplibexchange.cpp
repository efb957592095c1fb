/*
 * Translates between cpp-httplib's request and response objects and the handler's own types, by
 * copying and without state of its own. A request passes through requestOf() and, where hasBody()
 * finds one announced, readBody(); the handler's answer goes back through writeAnswer(). An error
 * status without a text gets its line from reasonOf() by way of answerWithReason().
 */
#include "httplibexchange.h"

namespace {

// Headers httplib adds to a request itself, not the client's.
bool isPseudoHeader(const std::string &name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR"
        || name == "LOCAL_PORT";
}

} // namespace

namespace HttplibExchange {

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
    // Statuses not listed fall in two groups: 503 gives "internal error", 411 "request refused".
    return status >= 500 ? "internal error" : "request refused";
}

void answerWithReason(httplib::Response &response)
{
    response.set_content(std::string(reasonOf(response.status)) + "\n", HttpResponse::plainText);
}

void announceClose(httplib::Response &response)
{
    response.set_header("Connection", "close");
}

HttpRequest requestOf(const httplib::Request &request)
{
    HttpRequest mine;
    mine.method = QByteArray::fromStdString(request.method);
    mine.path = QByteArray::fromStdString(request.path);
    for (const auto &parameter : request.params) {
        const QByteArray name = QByteArray::fromStdString(parameter.first);
        // For a=1&a=2 this keeps 1; QMap::insert() alone would replace it with 2.
        if (!mine.query.contains(name))
            mine.query.insert(name, QByteArray::fromStdString(parameter.second));
    }
    mine.headers.reserve(int(request.headers.size()));
    for (const auto &header : request.headers) {
        if (!isPseudoHeader(header.first)) {
            // Lower case because HttpRequest::header() compares names exactly.
            mine.headers.append(qMakePair(QByteArray::fromStdString(header.first).toLower(),
                                          QByteArray::fromStdString(header.second)));
        }
    }
    mine.peerAddress = QByteArray::fromStdString(request.remote_addr);
    return mine;
}

bool hasBody(const httplib::Request &request)
{
    return request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos
        || request.get_header_value<uint64_t>("Content-Length") > 0;
}

HttpRequest::Body readBody(const httplib::ContentReader &reader, size_t limit, QByteArray *body)
{
    std::string read;
    bool tooLarge = false;
    const bool complete = reader([&](const char *data, size_t length) {
        // Checked before appending, so that no more than limit bytes are kept: with a limit of 100
        // and 90 read, a piece of 10 fits and one of 11 stops the reading. Returning false makes
        // the reader report failure, and tooLarge then tells this case from a broken connection.
        if (read.size() + length > limit) {
            tooLarge = true;
            return false;
        }
        read.append(data, length);
        return true;
    });
    if (complete) {
        *body = QByteArray::fromStdString(read);
        return HttpRequest::Body::Complete;
    }
    // *body is left as it was: a part of a body is not handed on.
    return tooLarge ? HttpRequest::Body::TooLarge : HttpRequest::Body::Broken;
}

void writeAnswer(const HttpResponse &answer, bool close, httplib::Response &response)
{
    response.status = answer.status;
    for (const auto &header : answer.headers)
        response.set_header(header.first.toStdString(), header.second.toStdString());
    if (close)
        announceClose(response);
    // The size is passed along, so a body containing zero bytes is not cut short.
    response.set_content(answer.body.constData(), size_t(answer.body.size()),
                         answer.contentType.toStdString());
}

} // namespace HttplibExchange
