#include "ambervanelogging.h"

#include <QSet>

#include <mutex>

// Made as Q_LOGGING_CATEGORY would, but never destroyed: a sender may still say something
// while the process runs its static destructors. QtFatalMsg: no level is on by default.
#define AMBERVANE_LOGGING_CATEGORY(function, name) \
    const QLoggingCategory &function() \
    { \
        static const QLoggingCategory *const category = new QLoggingCategory(name, QtFatalMsg); \
        return *category; \
    }

AMBERVANE_LOGGING_CATEGORY(ambervaneConfig, "ambervane.config")
AMBERVANE_LOGGING_CATEGORY(ambervaneDelivery, "ambervane.delivery")
AMBERVANE_LOGGING_CATEGORY(ambervaneOutbox, "ambervane.outbox")

namespace Ambervane {

void logConfigOnce(const QString &line)
{
    if (!ambervaneConfig().isWarningEnabled())
        return;
    // Never destroyed: a sender may still say something while the process runs its static
    // destructors.
    static std::mutex *const lock = new std::mutex;
    static QSet<QString> *const said = new QSet<QString>;
    {
        std::lock_guard<std::mutex> locker(*lock);
        // The lines name settings and files, a handful a process; the set stays small.
        if (said->contains(line))
            return;
        said->insert(line);
    }
    qCWarning(ambervaneConfig).noquote() << line;
}

} // namespace Ambervane
