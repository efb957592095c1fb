#ifndef PROCESSMEMORY_H
#define PROCESSMEMORY_H

// The memory of this process as Linux reports it in /proc/self.

#include <QtGlobal>

namespace Bench {

// VmRSS or VmHWM of this process in bytes, from /proc/self/status; -1 if it cannot be read.
qint64 statusBytes(const char *field);
// Sets VmHWM back to the current VmRSS.
void resetPeakMemory();

} // namespace Bench

#endif // PROCESSMEMORY_H
