// Blocks SIGXFSZ around the transport's own writes and consumes the signal they raise.
#include "filesizesignal.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace Ambervane {

namespace {

sigset_t onlyFileSize()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGXFSZ);
    return set;
}

bool fileSizePending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
}

} // namespace

FileSizeSignalGuard::FileSizeSignalGuard()
{
    const sigset_t set = onlyFileSize();
    blocked = pthread_sigmask(SIG_BLOCK, &set, &previousMask) == 0;
    pendingBefore = blocked && fileSizePending();
}

FileSizeSignalGuard::~FileSizeSignalGuard()
{
    if (!blocked)
        return;
    if (raised()) {
        // Taken while still blocked: unblocking first would deliver it.
        const sigset_t set = onlyFileSize();
        const timespec zero = {0, 0};
        while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) { }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

bool FileSizeSignalGuard::raised() const
{
    return blocked && !pendingBefore && fileSizePending();
}

} // namespace Ambervane
