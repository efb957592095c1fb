#ifndef BENCHPROGRESS_H
#define BENCHPROGRESS_H

// How a benchmark over the counting transport sees that the work it queued is done.

#include "benchpairs.h"

#include <QtGlobal>

namespace Bench {

// Reports both of the plugin's dealers have handed to the transport (GA4 and JSON counted).
quint64 pluginHandled();

} // namespace Bench

#endif // BENCHPROGRESS_H
