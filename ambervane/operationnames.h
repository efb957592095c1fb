#ifndef OPERATIONNAMES_H
#define OPERATIONNAMES_H

namespace Ambervane {

// The names of the three send operations, as the journal and the outbox record them.
namespace OperationNames {

constexpr char ga3Event[] = "sendGa3Event";
constexpr char ga4Hit[] = "sendGa4Hit";
constexpr char reportJson[] = "sendReportJson";

} // namespace OperationNames

} // namespace Ambervane

#endif // OPERATIONNAMES_H
