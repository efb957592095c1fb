#ifndef INGESTENDPOINT_H
#define INGESTENDPOINT_H

// POST /report: one document as the own dealer makes it and the stand-in posts it. Answers 200
// only once the document is durably committed (new, or a copy of one stored before under the
// same Idempotency-Key); every refusal gets its status and a one-line reason, and is counted.

#include "groupcommitter.h"
#include "httprequest.h"
#include "httpresponse.h"
#include "ratelimiter.h"
#include "reportintake.h"

#include <functional>

class IngestEndpoint
{
public:
    IngestEndpoint(const ReportIntake &intake, GroupCommitter &committer, RateLimiter &limiter,
                   std::function<qint64()> wallClockMs, std::function<qint64()> steadyClockMs);

    // The largest body taken.
    static constexpr int maxBodyBytes = 64 * 1024;

    HttpResponse handle(const HttpRequest &request);

    static bool isJson(const QByteArray &contentType);

private:
    HttpResponse refuse(RejectReason reason, const QByteArray &message);

    const ReportIntake &intake;
    GroupCommitter &committer;
    RateLimiter &limiter;
    const std::function<qint64()> wallClockMs;
    const std::function<qint64()> steadyClockMs;
};

#endif // INGESTENDPOINT_H
