#ifndef PROCESSMEMORY_H
#define PROCESSMEMORY_H

#include <QFile>
#include <QList>

#include <unistd.h>

// The resident memory of this process, as the kernel counts it.
inline qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> pages = statm.readAll().split(' ');
    return pages.size() > 1 ? pages.at(1).toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

// AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer keeps shadow memory
// and histories of its own, so resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#    define KIV_MEMORY_IS_MEASURABLE 0
#elif defined(__has_feature)
#    if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#        define KIV_MEMORY_IS_MEASURABLE 0
#    endif
#endif
#ifndef KIV_MEMORY_IS_MEASURABLE
#    define KIV_MEMORY_IS_MEASURABLE 1
#endif

#endif // PROCESSMEMORY_H
