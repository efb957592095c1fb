/*
 * Turns a CollectorConfig into connected parts: the intake's policy, the rate limit, the access
 * rule and the options for an HttpServer made elsewhere. Both endpoints get the same committer and
 * wall clock, and the service puts them behind one handler. start() and stop() act on the
 * committer alone.
 */
#include "collector.h"

#include <QDateTime>

#include <chrono>

Collector::Clocks Collector::Clocks::system()
{
    return {[] { return QDateTime::currentMSecsSinceEpoch(); },
            [] {
                // The steady clock does not jump when the system time is set; its zero is
                // arbitrary, so just differences between two readings mean something.
                return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
            }};
}

IntakePolicy Collector::policy(const CollectorConfig &config, const QByteArray &secret)
{
    IntakePolicy policy;
    policy.products = config.products;
    policy.keepPersonal = config.keepPersonal;
    policy.retainDays = config.retainDays;
    policy.secret = secret;
    return policy;
}

// Members are built in the header's order, not this list's, so each must be declared after those
// it is given. The committer's callback holds this, so a Collector must stay where it was built.
Collector::Collector(EventStore &store, const CollectorConfig &config, const QByteArray &secret,
                     const QByteArray &apiToken, const GroupCommitter::Settings &writer,
                     const Clocks &clocks)
    : clocks(clocks)
    , intake(policy(config, secret))
    , committer(
          store, writer, [this](qint64 nowMs) { return intake.firstKeptDay(nowMs); }, clocks.wallMs)
    , limiter(config.rate, config.burst)
    , access(apiToken, config.apiTokenRequired)
    , ingest(intake, committer, limiter, clocks.wallMs, clocks.steadyMs)
    , api(store, committer, clocks.wallMs)
    , service(ingest, api, dashboard, access)
{ }

bool Collector::start(QString *error)
{
    StoreError failure;
    if (!committer.start(&failure)) {
        *error = QStringLiteral("cannot read the store's counts: %1").arg(failure.message);
        return false;
    }
    return true;
}

void Collector::stop()
{
    committer.stop();
}

HttpServer::Options Collector::serverOptions(const CollectorConfig &config)
{
    HttpServer::Options options;
    options.host = config.host;
    options.port = config.port;
    options.threads = config.threads;
    options.maxBodyBytes = IngestEndpoint::maxBodyBytes;
    options.requestTimeoutMs = config.requestTimeoutSeconds * 1000;
    // At most 5 s, and no longer than the whole request may take: a request timeout of 10 s gives
    // 5000, one of 3 s gives 3000.
    options.readTimeoutMs = std::min(5000, options.requestTimeoutMs);
    options.keepAliveTimeoutMs = config.keepAliveTimeoutSeconds * 1000;
    return options;
}
