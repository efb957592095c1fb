#ifndef COLLECTORSERVICE_H
#define COLLECTORSERVICE_H

// The collector's routes: POST /report, open to every installation; everything else (the API
// under /api/v1/) only for loopback peers and holders of the bearer token.

#include "apiaccess.h"
#include "apiendpoint.h"
#include "httphandler.h"
#include "ingestendpoint.h"

class CollectorService : public HttpHandler
{
public:
    CollectorService(IngestEndpoint &ingest, ApiEndpoint &api, const ApiAccess &access);

    HttpResponse handle(const HttpRequest &request) override;

    static constexpr const char *reportPath = "/report";

private:
    IngestEndpoint &ingest;
    ApiEndpoint &api;
    const ApiAccess &access;
};

#endif // COLLECTORSERVICE_H
