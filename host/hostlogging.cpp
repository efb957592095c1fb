#include "hostlogging.h"

// QtFatalMsg: no level is on by default.
Q_LOGGING_CATEGORY(kivHost, "kiv.host", QtFatalMsg)
