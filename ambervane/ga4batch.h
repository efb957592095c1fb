#ifndef GA4BATCH_H
#define GA4BATCH_H

#include "ga4event.h"

#include <QByteArray>
#include <QVector>

namespace Ambervane {

// The Measurement Protocol body of one request.
class Ga4Batch
{
public:
    static constexpr int maxEvents = 25;
    static constexpr int maxBodyBytes = 130000; // Google's limit of a request body
    // The body's keys, for its readers too.
    static constexpr char clientIdKey[] = "client_id";
    static constexpr char timestampKey[] = "timestamp_micros";
    static constexpr char eventsKey[] = "events";

    // {"client_id": …, "timestamp_micros": the earliest report, "events": [each event with its
    // own "timestamp_micros"]}, compact, events in the given order. Empty when there are no
    // events, more than maxEvents, events of different measurement ids or clients, or an
    // event whose JSON is not an object: such a list is not one request.
    static QByteArray body(const QVector<Ga4Event> &events);
};

} // namespace Ambervane

#endif // GA4BATCH_H
