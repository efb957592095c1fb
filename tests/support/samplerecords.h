#ifndef SAMPLERECORDS_H
#define SAMPLERECORDS_H

#include "kivinterface.h"

// Records the tests share.
namespace SampleRecords {

// Every field set, none to its default but isVip: the ids, product, version, an event type,
// pid, an e-mail account, labels, a dimension, a key point, a step and a core function.
KivBag full();

// Only the category, the action and the labels set: what tells reports apart where the rest
// comes from init() or does not matter.
KivBag event(const QString &category, const QString &action = QString(),
             const QStringList &labels = QStringList());

// What both GA hits need and no more: the two ids, product, version, category "C" and action
// "A".
KivBag addressed(const QString &ga3Tid = QStringLiteral("UA-1"),
                 const QString &ga4Tid = QStringLiteral("G-1"),
                 const QString &productName = QStringLiteral("P"),
                 const QString &productVersion = QStringLiteral("1.0"));

} // namespace SampleRecords

#endif // SAMPLERECORDS_H
