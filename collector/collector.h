#ifndef COLLECTOR_H
#define COLLECTOR_H

// One collector over a store, wired as kivcollect serve runs it: the intake with its policy,
// the writer, the rate limit, the API's access rule, the endpoints (the dashboard's too) and their
// routes. Serves
// through whatever HttpServer is given its handler(), or directly, as the tests do.

#include "apiaccess.h"
#include "apiendpoint.h"
#include "collectorconfig.h"
#include "collectorservice.h"
#include "dashboardendpoint.h"
#include "eventstore.h"
#include "groupcommitter.h"
#include "httpserver.h"
#include "ingestendpoint.h"
#include "ratelimiter.h"
#include "reportintake.h"

#include <functional>

class Collector
{
public:
    struct Clocks
    {
        std::function<qint64()> wallMs; // ms since the epoch
        std::function<qint64()> steadyMs; // for the rate limit
        static Clocks system();
    };

    Collector(EventStore &store, const CollectorConfig &config, const QByteArray &secret,
              const QByteArray &apiToken, const GroupCommitter::Settings &writer = {},
              const Clocks &clocks = Clocks::system());

    // Starts the writer; false with what went wrong.
    bool start(QString *error);
    void stop();

    HttpHandler &handler() { return service; }
    GroupCommitter &writer() { return committer; }

    // The HTTP layer's settings the configuration asks for.
    static HttpServer::Options serverOptions(const CollectorConfig &config);
    static IntakePolicy policy(const CollectorConfig &config, const QByteArray &secret);

private:
    const Clocks clocks;
    const ReportIntake intake;
    GroupCommitter committer;
    RateLimiter limiter;
    const ApiAccess access;
    IngestEndpoint ingest;
    ApiEndpoint api;
    const DashboardEndpoint dashboard;
    CollectorService service;
};

#endif // COLLECTOR_H
