#ifndef COLLECTORLOGGING_H
#define COLLECTORLOGGING_H

// The collector's logging categories, off unless turned on
// (QT_LOGGING_RULES="kivcollect.*=true"): what the store, the writer and the HTTP layer did.
// None of them ever carries a client address, a token, a key or a personal value.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcStore)
Q_DECLARE_LOGGING_CATEGORY(lcWriter)
Q_DECLARE_LOGGING_CATEGORY(lcHttp)

#endif // COLLECTORLOGGING_H
