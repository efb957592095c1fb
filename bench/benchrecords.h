#ifndef BENCHRECORDS_H
#define BENCHRECORDS_H

// The inputs every benchmark over the plugin uses: what init() receives and the records the
// host hands over.

#include "kivinterface.h"
#include "reportrecords.h"

#include <QUrl>
#include <QVariantMap>

class KivPlugin;

namespace Bench {

// The values init() receives in every benchmark.
KivRecords::Defaults defaults();
const QUrl &installUrl();
const QUrl &updateUrl();
// A plugin after init() with them, owned by the caller.
KivPlugin *newPlugin();

// A report as a host hands it over: no ids, name, version or event type, so that completion
// has work to do. Four labels and short strings.
KivBag typicalRecord();
// 32 labels, a dimension of about 1 KB, and every optional GA4 suffix.
KivBag heavyRecord();
// The map of eight keys reportSpecial() receives, meant for both dealers.
QVariantMap specialMap();

} // namespace Bench

#endif // BENCHRECORDS_H
