#ifndef BENCHPAYLOAD_H
#define BENCHPAYLOAD_H

// The dealers' payload building alone, as a floor does it where the plugin would deliver.

#include "documentbuilder.h"
#include "kivinterface.h"

#include <QByteArray>
#include <QJsonObject>

namespace Bench {

namespace Payload {
// The GA dealer's seven GA3 strings and GA4 query as UTF-8.
void google(const KivBag &report);
// The own dealer's document, from the builder the caller keeps.
QByteArray json(const KivBag &report, DocumentBuilder &documents);
// What the own dealer has after init() in a run that is the first of the day, before any
// cross-end id arrives.
DocumentBuilder::ReportState defaultState();
} // namespace Payload

// The object the own dealer serialises for a report in that state, without "entry", built
// with one QJsonObject::insert per key.
QJsonObject reportObject(const KivBag &report);

} // namespace Bench

#endif // BENCHPAYLOAD_H
