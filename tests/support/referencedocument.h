#ifndef REFERENCEDOCUMENT_H
#define REFERENCEDOCUMENT_H

#include "documentbuilder.h"

#include <QByteArray>
#include <QJsonObject>

// The own dealer's document made the plain way: one QJsonObject::insert per key, nothing kept
// from one document to the next. What the tests, the fuzz target and the benchmark floor hold
// the dealer's DocumentBuilder against.
namespace ReferenceDocument {

QJsonObject object(const KivBag &report, const DocumentBuilder::ReportState &state,
                   bool includeEntry);
// The object as compact UTF-8 JSON, as the dealer hands it to the transport.
QByteArray json(const KivBag &report, const DocumentBuilder::ReportState &state, bool includeEntry);

} // namespace ReferenceDocument

#endif // REFERENCEDOCUMENT_H
