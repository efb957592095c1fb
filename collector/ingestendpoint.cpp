/*
 * Takes one posted report through a fixed order of checks: method, rate limit, state of the body,
 * content type, then the intake's own checks. A report that passes becomes a row, which is
 * submitted to the committer, and the committer's outcome decides the answer. The arrival made
 * near the start lives until the answer is ready and is passed along with the row. Two clocks are
 * used: the steady one for rate limiting, the wall clock for the time of receipt.
 */
#include "ingestendpoint.h"

#include "reportheaders.h"

namespace {

QByteArray lowerCase(const char *name)
{
    return QByteArray(name).toLower();
}

} // namespace

IngestEndpoint::IngestEndpoint(const ReportIntake &intake, GroupCommitter &committer,
                               RateLimiter &limiter, std::function<qint64()> wallClockMs,
                               std::function<qint64()> steadyClockMs)
    : intake(intake)
    , committer(committer)
    , limiter(limiter)
    , wallClockMs(std::move(wallClockMs))
    , steadyClockMs(std::move(steadyClockMs))
{ }

// Parameters after the semicolon, case and outer spaces do not matter: "Application/JSON;
// charset=utf-8" passes. An empty value does not.
bool IngestEndpoint::isJson(const QByteArray &contentType)
{
    const int semicolon = contentType.indexOf(';');
    const QByteArray type = (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed();
    return type.toLower() == "application/json";
}

// Counter and status come from the same reason, so the health figures and the answers sent cannot
// drift apart.
HttpResponse IngestEndpoint::refuse(RejectReason reason, const QByteArray &message)
{
    committer.countRejection(reason);
    return HttpResponse::text(Rejection::status(reason), message);
}

HttpResponse IngestEndpoint::handle(const HttpRequest &request)
{
    if (request.method != "POST")
        return HttpResponse::methodNotAllowed("POST a report to /report", "POST");
    // The writer waits for this request (within its linger) while it is checked.
    GroupCommitter::Arrival arrival(committer);

    // Asked before the body's state is looked at, so requests with a broken or oversized body go
    // through the limiter too.
    const RateLimiter::Decision decision = limiter.take(request.peerAddress, steadyClockMs());
    if (!decision.allowed) {
        HttpResponse response =
            refuse(RejectReason::RateLimited, "too many reports from this address; try again later")
                .withRetryAfter(decision.retryAfterSeconds);
        // An unread rest of the body would be taken for the start of the next request on a
        // connection kept open, so only a complete body lets it stay open.
        response.closeConnection = request.bodyState != HttpRequest::Body::Complete;
        return response;
    }
    // Only a complete body gets past this switch; the other states answer here and close the
    // connection.
    switch (request.bodyState) {
    case HttpRequest::Body::Complete:
        break;
    case HttpRequest::Body::TooLarge: {
        HttpResponse response = refuse(RejectReason::TooLarge,
                                       "body larger than " + QByteArray::number(maxBodyBytes / 1024)
                                           + " KiB; a report is a few hundred bytes");
        response.closeConnection = true;
        return response;
    }
    case HttpRequest::Body::TimedOut: {
        HttpResponse response =
            refuse(RejectReason::Timeout, "the request was not complete in time");
        response.closeConnection = true;
        return response;
    }
    case HttpRequest::Body::Broken: {
        HttpResponse response = refuse(RejectReason::Incomplete, "the body could not be read");
        response.closeConnection = true;
        return response;
    }
    }
    if (!isJson(request.header("content-type")))
        return refuse(RejectReason::ContentType, "Content-Type must be application/json");

    IncomingReport report;
    report.body = request.body;
    report.idempotencyKey = request.header("idempotency-key");
    // The temporary from lowerCase lives until the end of the full statement, so the pointer is
    // valid during the lookup; do not keep it in a variable.
    report.madeAt = request.header(lowerCase(Ambervane::ReportHeaders::madeAt).constData());
    report.clientId = request.header(lowerCase(Ambervane::ReportHeaders::clientId).constData());
    report.userAgent = request.header("user-agent");
    report.receivedAtMs = wallClockMs();
    EventRow row;
    Rejection why;
    if (!intake.take(report, &row, &why))
        return refuse(why.reason, why.message);

    // The row is moved away here and must not be used afterwards.
    const GroupCommitter::Result result = committer.submit(std::move(row), &arrival);
    switch (result.outcome) {
    case GroupCommitter::Outcome::Stored:
        return HttpResponse::text(200, "stored");
    // A copy gets 200 like a new report, so a client that retries after a lost answer knows it is
    // done.
    case GroupCommitter::Outcome::Duplicate:
        return HttpResponse::text(200, "duplicate");
    case GroupCommitter::Outcome::StoreFailed:
        return refuse(RejectReason::StoreUnavailable,
                      "the store cannot be written at the moment; try again later")
            .withRetryAfter(result.error.retryAfterSeconds());
    // Both outcomes count as Overloaded and ask for a fixed wait of one second, while a store
    // failure brings its own wait.
    case GroupCommitter::Outcome::Overloaded:
    case GroupCommitter::Outcome::TimedOut:
        return refuse(RejectReason::Overloaded,
                      "too many reports waiting for the store; try again later")
            .withRetryAfter(1);
    case GroupCommitter::Outcome::Stopped:
        break;
    }
    return HttpResponse::text(503, "the collector is stopping; try again later").withRetryAfter(1);
}
