#ifndef PLUGINLOGGING_H
#define PLUGINLOGGING_H

#include <QLoggingCategory>

// The plugin's diagnostics: off at every level unless the host's logging rules turn
// "kiv.plugin" on. Never a report's account, phone or email.
Q_DECLARE_LOGGING_CATEGORY(kivPlugin)

#endif // PLUGINLOGGING_H
