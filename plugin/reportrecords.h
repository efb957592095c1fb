#ifndef REPORTRECORDS_H
#define REPORTRECORDS_H

#include "kivinterface.h"

#include <QVariantMap>

// How the plugin turns what the host hands over into the records the dealers receive.
namespace KivRecords {

// The values of init() that complete a report.
struct Defaults
{
    QString ga3Tid;
    QString ga4Tid;
    QString productName;
    QString productVersion;
};

// The host's record with empty tracking ids, product name and version taken from the
// defaults, and an event type chosen when it has none.
KivBag completed(const KivBag &given, const Defaults &defaults);
// The same, done to the record itself.
void complete(KivBag &report, const Defaults &defaults);

// The record of a core function's start or end: only pid, account, the two flags and the
// core function's name come from the host.
KivBag coreFunction(const KivBag &given, bool start, const Defaults &defaults);

// The record of a map report (KivMapReport): the GA3 id of "tid" is taken only when "sendGa3"
// is true.
KivBag fromMap(const QVariantMap &map);
// Whether the map report goes to the own analytics backend too ("sendIt").
bool toOwnBackend(const QVariantMap &map);

} // namespace KivRecords

#endif // REPORTRECORDS_H
