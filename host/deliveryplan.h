#ifndef DELIVERYPLAN_H
#define DELIVERYPLAN_H

#include "hostaction.h"

#include "transportsettings.h"

#include <QStringList>

// What the transport receives for an action, so that kivhost knows what to wait for.
namespace DeliveryPlan {

// The transport operations an action leads to once the plugin has been initialised with the
// two tracking ids: a GA3 event when the report has a GA3 id, a GA4 hit when it has a GA4 id,
// a JSON document unless it is a map report without "sendIt". Nothing for a track id, a
// consent or a flush, nor for anything while the consent is denied (the caller's to know).
QStringList operations(const HostAction &action, const QString &ga3Tid, const QString &ga4Tid);

// The operations the transport journals: one with a URL in the transport's settings (the
// environment or its configuration file) is posted instead.
QStringList journalled(const QStringList &operations, const Ambervane::TransportSettings &settings);

} // namespace DeliveryPlan

#endif // DELIVERYPLAN_H
