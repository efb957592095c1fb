#ifndef OUTBOXLANE_H
#define OUTBOXLANE_H

#include <QByteArray>

#include <tuple>

namespace Ambervane {

// The queue an outbox entry waits in: the application that made it, its operation and its URL.
// Each lane keeps its order and its backoff of its own, so that one endpoint that fails never
// holds back another's entries.
struct OutboxLane
{
    QByteArray application; // empty: made before entries carried their application
    QByteArray operation;
    QByteArray url;

    bool operator<(const OutboxLane &other) const
    {
        return std::tie(application, operation, url)
            < std::tie(other.application, other.operation, other.url);
    }
    bool operator==(const OutboxLane &other) const
    {
        return application == other.application && operation == other.operation && url == other.url;
    }
};

} // namespace Ambervane

#endif // OUTBOXLANE_H
