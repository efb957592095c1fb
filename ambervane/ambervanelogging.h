#ifndef AMBERVANELOGGING_H
#define AMBERVANELOGGING_H

#include <QLoggingCategory>
#include <QString>

// The transport's diagnostics, off at every level unless the host's logging rules turn them on
// ("ambervane.*=true"). Never an API secret, a client id or a report's content.
Q_DECLARE_LOGGING_CATEGORY(ambervaneConfig) // "ambervane.config": the settings in use
Q_DECLARE_LOGGING_CATEGORY(ambervaneDelivery) // "ambervane.delivery": what was not delivered
// "ambervane.outbox", at debug level: the outbox file's ordinary path (opened, schema brought up,
// checkpoints, evictions) and each SQLite failure it met, with SQLite's message and code.
Q_DECLARE_LOGGING_CATEGORY(ambervaneOutbox)

namespace Ambervane {

// Settings are read for every transport object; each of their diagnostics is said once a
// process.
void logConfigOnce(const QString &line);

} // namespace Ambervane

#endif // AMBERVANELOGGING_H
