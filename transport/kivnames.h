#ifndef KIVNAMES_H
#define KIVNAMES_H

// Names that the plugin, the transport libraries, the demo host and the test transport must
// spell alike.
namespace KivNames {

// The transport's three send operations, as journals, outboxes and recordings name them.
inline constexpr char ga3Event[] = "sendGa3Event";
inline constexpr char ga4Hit[] = "sendGa4Hit";
inline constexpr char reportJson[] = "sendReportJson";
// Not a send: the journal's record of the answer of a Measurement Protocol validation server.
inline constexpr char ga4Validation[] = "ga4Validation";

// The entry kinds init() returns, by value (KivEntryKind), as the own backend's "entry" and
// the demo host name them.
inline constexpr const char *entryNames[] = {"icon", "install", "update"};

// The record coreFuncFlag() makes: its category, and its action at the start and at the end of
// a core function, as the own backend's collector counts them.
inline constexpr char coreFunctionCategory[] = "BigdataBasic";
inline constexpr char coreFunctionStart[] = "CoreFuncStart";
inline constexpr char coreFunctionEnd[] = "CoreFuncEnd";

} // namespace KivNames

#endif // KIVNAMES_H
