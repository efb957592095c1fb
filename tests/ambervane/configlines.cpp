/*
 * Filters Qt's process-wide messages by category into one list, under a mutex because messages can
 * come from any thread; take() empties the list as it returns it.
 */
#include "configlines.h"

#include <QMutex>
#include <QtGlobal>

#include <utility>

namespace {

QMutex linesMutex;
QStringList lines;

void keepConfigLines(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    if (qstrcmp(context.category, "ambervane.config") == 0) {
        QMutexLocker locker(&linesMutex);
        lines << message;
    }
}

} // namespace

namespace ConfigLines {

void capture()
{
    qInstallMessageHandler(keepConfigLines);
}

QStringList take()
{
    QMutexLocker locker(&linesMutex);
    return std::exchange(lines, {});
}

} // namespace ConfigLines
