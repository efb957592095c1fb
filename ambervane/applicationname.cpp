// The name entries carry of the application that made them.
#include "applicationname.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <mutex>

#include <unistd.h>

namespace Ambervane {

namespace {

QString executablePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
#ifdef Q_OS_LINUX
    char buffer[4096];
    const ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (size > 0)
        return QFile::decodeName(QByteArray(buffer, int(size)));
#endif
    return QString();
}

} // namespace

QByteArray ApplicationName::from(const QString &organization, const QString &application,
                                 const QString &executablePath)
{
    QString name = application;
    // Qt names an application that set none after its executable.
    if (name.isEmpty() || name == QFileInfo(executablePath).fileName())
        name = QFileInfo(executablePath).fileName();
    else if (!organization.isEmpty())
        name = organization + QLatin1Char('/') + name;
    return name.toUtf8();
}

QString ApplicationName::folder()
{
    return folderFor(current());
}

QString ApplicationName::folderFor(const QByteArray &name)
{
    QStringList parts;
    for (const QString &part : QString::fromUtf8(name).split(QLatin1Char('/'))) {
        QString safe;
        for (const QChar c : part) {
            const bool kept = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.')
                || c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char(' ');
            safe += kept ? c : QLatin1Char('_');
        }
        safe = safe.trimmed();
        // Never a way up, never a hidden or an empty folder.
        if (safe.isEmpty() || safe.startsWith(QLatin1Char('.')))
            safe.prepend(QLatin1Char('_'));
        parts.append(safe.left(64));
    }
    return parts.join(QLatin1Char('/'));
}

QByteArray ApplicationName::current()
{
    static std::once_flag once;
    static QByteArray *name = nullptr;
    std::call_once(once, [] {
        // Never destroyed: senders may ask while the process runs its static destructors.
        name = new QByteArray(from(QCoreApplication::organizationName(),
                                   QCoreApplication::applicationName(), executablePath()));
    });
    return *name;
}

} // namespace Ambervane
