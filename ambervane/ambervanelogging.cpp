#include "ambervanelogging.h"

#include <QMutex>
#include <QSet>

// QtFatalMsg: no level is on by default.
Q_LOGGING_CATEGORY(ambervaneConfig, "ambervane.config", QtFatalMsg)
Q_LOGGING_CATEGORY(ambervaneDelivery, "ambervane.delivery", QtFatalMsg)
Q_LOGGING_CATEGORY(ambervaneOutbox, "ambervane.outbox", QtFatalMsg)

namespace Ambervane {

void logConfigOnce(const QString &line)
{
    if (!ambervaneConfig().isWarningEnabled())
        return;
    static QMutex mutex;
    static QSet<QString> said;
    {
        QMutexLocker locker(&mutex);
        // The lines name settings and files, a handful a process; the set stays small.
        if (said.contains(line))
            return;
        said.insert(line);
    }
    qCWarning(ambervaneConfig).noquote() << line;
}

} // namespace Ambervane
