#ifndef FILESIZESIGNAL_H
#define FILESIZESIGNAL_H

#include <QtGlobal>

#include <signal.h>

namespace Ambervane {

// Keeps the host alive when a write of ours goes past the process's file size limit
// (RLIMIT_FSIZE, `ulimit -f`). The kernel then raises SIGXFSZ, whose default action ends the
// process, in the writing thread; the write itself fails with EFBIG (or stops short), which
// the caller treats like a full disk.
//
// While a guard lives, SIGXFSZ is blocked for the thread that made it (pthread_sigmask), so
// the signal of such a write only becomes pending. The destructor consumes a SIGXFSZ that
// became pending meanwhile, then restores the thread's previous mask. A SIGXFSZ that was
// pending already when the guard was made is left alone. The process-wide disposition, which
// belongs to the host, is never changed.
//
// Make one on the stack around every write to a file (a journal line, an SQLite transaction);
// it must be destroyed on the thread that made it. Guards nest.
class FileSizeSignalGuard
{
public:
    FileSizeSignalGuard();
    ~FileSizeSignalGuard();

    // Whether a write made under this guard has raised SIGXFSZ so far.
    bool raised() const;

private:
    Q_DISABLE_COPY(FileSizeSignalGuard)

    sigset_t previousMask;
    bool pendingBefore = false;
    bool blocked = false;
};

} // namespace Ambervane

#endif // FILESIZESIGNAL_H
