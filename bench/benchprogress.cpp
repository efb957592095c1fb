/*
 * Counts a report once the slower dealer is through, by the smaller of two transport counters.
 */
#include "benchprogress.h"

#include "benchtransport.h"

#include <algorithm>

namespace Bench {

quint64 pluginHandled()
{
    return std::min(BenchTransport::ga4Hits(), BenchTransport::reportJsons());
}

} // namespace Bench
