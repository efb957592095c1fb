#ifndef OPERATIONNAMES_H
#define OPERATIONNAMES_H

namespace Ambervane {

// The names of the three send operations, as the journal and the outbox record them.
namespace OperationNames {

constexpr char ga3Event[] = "sendGa3Event";
constexpr char ga4Hit[] = "sendGa4Hit";
constexpr char reportJson[] = "sendReportJson";
// Not a send: the journal's record of a Measurement Protocol validation server's answer.
constexpr char ga4Validation[] = "ga4Validation";

} // namespace OperationNames

} // namespace Ambervane

#endif // OPERATIONNAMES_H
