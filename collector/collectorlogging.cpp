/*
 * Defines the categories; by default, warnings and worse get through.
 */
#include "collectorlogging.h"

Q_LOGGING_CATEGORY(lcStore, "kivcollect.store", QtWarningMsg)
Q_LOGGING_CATEGORY(lcWriter, "kivcollect.writer", QtWarningMsg)
Q_LOGGING_CATEGORY(lcHttp, "kivcollect.http", QtWarningMsg)
