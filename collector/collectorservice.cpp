/*
 * Routes a request by its path and, past the open paths, by its sender. The order of the tests is
 * the access rule: reports and dashboard files are matched before the check, and whatever comes
 * after it is closed to peers it refuses. Such a peer therefore gets 401 even for an unknown path.
 */
#include "collectorservice.h"

#include "questioncatalog.h"

CollectorService::CollectorService(IngestEndpoint &ingest, ApiEndpoint &api,
                                   const DashboardEndpoint &dashboard, const ApiAccess &access)
    : ingest(ingest)
    , api(api)
    , dashboard(dashboard)
    , access(access)
{ }

HttpResponse CollectorService::handle(const HttpRequest &request)
{
    if (request.path == reportPath)
        return ingest.handle(request);
    if (DashboardEndpoint::serves(request.path))
        return dashboard.handle(request);
    if (!access.allows(request.peerAddress, request.header("authorization"))) {
        HttpResponse response = HttpResponse::text(
            401,
            access.hasToken() ? "send Authorization: Bearer <the API token>"
                              : "the API answers loopback peers only (no API token is set)");
        response.addHeader("WWW-Authenticate", "Bearer realm=\"kivcollect\"");
        // With a body not read whole, its rest could be taken for the next request, so the
        // connection is not kept.
        response.closeConnection = request.bodyState != HttpRequest::Body::Complete;
        return response;
    }
    if (request.path.startsWith("/api/"))
        return api.handle(request);
    return HttpResponse::text(404,
                              "no such path: the dashboard is at /, reports go to POST /report, "
                              "questions to GET "
                                  + QByteArray(QuestionCatalog::pathPrefix) + "<question>");
}
