/*
 * Repeats only the payload work of the two dealers, with one fixed state standing in for what the
 * own dealer would hold.
 */
#include "benchpayload.h"

#include "kivgoogledealer.h"
#include "referencedocument.h"

#include <benchmark/benchmark.h>

namespace Bench {

namespace Payload {

void google(const KivBag &r)
{
    // A record with neither id builds nothing, so a floor has to post one whose ids are set.
    if (!r.ga3Tid.isEmpty()) {
        const QStringList event = KivGoogleDealer::ga3Event(r);
        // ga3Event() must return at least seven strings, since at() does not accept an index past
        // the end.
        QByteArray ga3[7];
        for (int i = 0; i < 7; ++i)
            ga3[i] = event.at(i).toUtf8();
        // Keeps the compiler from dropping conversions whose result nothing reads.
        benchmark::DoNotOptimize(ga3);
    }
    if (!r.ga4Tid.isEmpty()) {
        const QByteArray query = KivGoogleDealer::ga4Query(r).toUtf8();
        benchmark::DoNotOptimize(query.constData());
    }
}

QByteArray json(const KivBag &report, DocumentBuilder &documents)
{
    return documents.build(report, defaultState(), false);
}

DocumentBuilder::ReportState defaultState()
{
    DocumentBuilder::ReportState state;
    state.isNew = true;
    state.brand = QStringLiteral("PC");
    state.model = QStringLiteral("PC");
    return state;
}

} // namespace Payload

QJsonObject reportObject(const KivBag &r)
{
    return ReferenceDocument::object(r, Payload::defaultState(), false);
}

} // namespace Bench
