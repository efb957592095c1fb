/*
 * Builds one dealer's payload per call on the sink's thread, then counts it.
 */
#include "benchsink.h"

#include "benchpayload.h"
#include "benchtransport.h"

#include <benchmark/benchmark.h>

namespace Bench {

Sink::Sink(Kind kind)
    : kind(kind)
{ }

void Sink::setData(KivBag report)
{
    BenchTransport::waitWhileHeld();
    if (kind == Google) {
        Payload::google(report);
    } else {
        const QByteArray json = Payload::json(report, documents);
        benchmark::DoNotOptimize(json.constData());
    }
    // Counted last, with a release that pairs with the acquire in SinkPair::handled().
    handled.fetch_add(1, std::memory_order_release);
}

} // namespace Bench
