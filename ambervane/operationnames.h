#ifndef OPERATIONNAMES_H
#define OPERATIONNAMES_H

#include "kivnames.h"

#include <iterator>

namespace Ambervane {

// The names of the send operations, as the journal and the outbox record them, and the list of
// them.
namespace OperationNames {

using namespace KivNames;

inline constexpr const char *sends[] = {ga3Event, ga4Hit, reportJson};
inline constexpr int sendCount = int(std::size(sends));
static_assert(sendCount == 3, "the transport has three send operations (kivnames.h)");

} // namespace OperationNames

} // namespace Ambervane

#endif // OPERATIONNAMES_H
