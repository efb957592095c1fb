#include "pluginlogging.h"

// QtFatalMsg: no level is on by default.
Q_LOGGING_CATEGORY(kivPlugin, "kiv.plugin", QtFatalMsg)
