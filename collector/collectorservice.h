#ifndef COLLECTORSERVICE_H
#define COLLECTORSERVICE_H

// The collector's routes: POST /report, open to every installation; the dashboard's files (/ and
// /dashboard/...), which hold no data, open to every browser; everything else (the API under
// /api/v1/) only for loopback peers and holders of the bearer token.

#include "apiaccess.h"
#include "apiendpoint.h"
#include "dashboardendpoint.h"
#include "httphandler.h"
#include "ingestendpoint.h"

class CollectorService : public HttpHandler
{
public:
    CollectorService(IngestEndpoint &ingest, ApiEndpoint &api, const DashboardEndpoint &dashboard,
                     const ApiAccess &access);

    HttpResponse handle(const HttpRequest &request) override;

    static constexpr const char *reportPath = "/report";

private:
    IngestEndpoint &ingest;
    ApiEndpoint &api;
    const DashboardEndpoint &dashboard;
    const ApiAccess &access;
};

#endif // COLLECTORSERVICE_H
