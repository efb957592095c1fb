#ifndef THREADCOUNT_H
#define THREADCOUNT_H

#include <QDir>
#include <QTest>

// The threads of this process, as the kernel counts them.
inline int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// The count once the workers of earlier cases have left: a finished QThread's thread is
// detached and leaves /proc a moment after wait() returned.
inline int settledThreadCount()
{
    int count = threadCount();
    for (int same = 0; same < 3;) {
        QTest::qWait(30);
        const int now = threadCount();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

#endif // THREADCOUNT_H
