#include "waitstatus.h"

#include <QTextStream>

WaitStatus::WaitStatus(QTextStream &err, const QString &what)
    : err(err)
    , what(what)
{
    clock.start();
}

void WaitStatus::say(const QString &text)
{
    const qint64 elapsed = clock.elapsed();
    err << QStringLiteral("waiting %1 s %2: %3").arg((elapsed + 500) / 1000).arg(what, text)
        << Qt::endl;
    // The next line is due at the next mark after now, however late this one was.
    while (dueAtMs(nextMark) <= elapsed)
        ++nextMark;
}
