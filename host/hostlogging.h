#ifndef HOSTLOGGING_H
#define HOSTLOGGING_H

#include <QLoggingCategory>

// kivhost's own diagnostics ("kiv.host"), on with the plugin's and the transport's
// (--diagnostics, or QT_LOGGING_RULES): where each setting of the transport came from. Never
// a setting's value.
Q_DECLARE_LOGGING_CATEGORY(kivHost)

#endif // HOSTLOGGING_H
