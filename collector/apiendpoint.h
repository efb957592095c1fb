#ifndef APIENDPOINT_H
#define APIENDPOINT_H

// GET /api/v1/<question>: the read-only JSON API over the store, for loopback peers and holders
// of the bearer token only.

#include "apiaccess.h"
#include "eventstore.h"
#include "groupcommitter.h"
#include "httprequest.h"
#include "httpresponse.h"

#include <functional>

class ApiEndpoint
{
public:
    ApiEndpoint(EventStore &store, GroupCommitter &committer, std::function<qint64()> wallClockMs);

    HttpResponse handle(const HttpRequest &request);

private:
    EventStore &store;
    GroupCommitter &committer;
    const std::function<qint64()> wallClockMs;
};

#endif // APIENDPOINT_H
