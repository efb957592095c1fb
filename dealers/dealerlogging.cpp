#include "dealerlogging.h"

// QtFatalMsg: no level is on by default.
Q_LOGGING_CATEGORY(kivDealer, "kiv.dealer", QtFatalMsg)
