#ifndef BENCHPROGRESS_H
#define BENCHPROGRESS_H

// How a benchmark over the counting transport sees that the work it queued is done.

#include <QtGlobal>

#include <functional>

namespace Bench {

// Reports both of the plugin's dealers have handed to the transport (GA4 and JSON counted).
quint64 pluginHandled();

// Polls done() every 50 us; false once timeoutMs have passed without it.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 120000);

} // namespace Bench

#endif // BENCHPROGRESS_H
