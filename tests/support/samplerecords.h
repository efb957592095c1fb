#ifndef SAMPLERECORDS_H
#define SAMPLERECORDS_H

#include "kivinterface.h"

// Records the tests share.
namespace SampleRecords {

// Every field set, none to its default but isVip: two ids, product, version, an event type,
// pid, an e-mail account, two labels, a dimension, a key point, a step and a core function.
KivBag full();

} // namespace SampleRecords

#endif // SAMPLERECORDS_H
