#ifndef DEALERLOGGING_H
#define DEALERLOGGING_H

#include <QLoggingCategory>

// The dealers' diagnostics: off at every level unless the host's logging rules turn "kiv.dealer"
// on. Never a report's account, phone or email.
Q_DECLARE_LOGGING_CATEGORY(kivDealer)

#endif // DEALERLOGGING_H
