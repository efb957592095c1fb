/*
 * Builds the User-Agent value from the library version, the system's name, version and CPU, and
 * the Qt version in use. The first call to text() gathers these parts and keeps the finished bytes
 * for the rest of the process; later calls return that same value.
 */
#include "useragent.h"

#include <QSysInfo>

#ifndef AMBERVANE_VERSION
#    error "AMBERVANE_VERSION must be defined, as ambervane/CMakeLists.txt does"
#endif

namespace Ambervane {

namespace {

QByteArray part(const QString &text)
{
    if (text.isEmpty())
        return QByteArrayLiteral("unknown");
    QByteArray clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // The ranges are spelled out because QChar::isLetter() would also let non-ASCII letters
        // through. "12/x" becomes "12_x"; a character outside the BMP is two UTF-16 units and
        // gives two underscores.
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
            || u == '.' || u == '_' || u == '-';
        clean += kept ? char(u) : '_';
    }
    return clean;
}

} // namespace

QByteArray UserAgent::text()
{
    // Never destroyed: the sender may still make requests in the exit hook's flush window,
    // after the static objects are gone.
    static const QByteArray *const agent = new QByteArray(compose(
        QStringLiteral(AMBERVANE_VERSION), QSysInfo::productType(), QSysInfo::productVersion(),
        QSysInfo::currentCpuArchitecture(), QString::fromLatin1(qVersion())));
    return *agent;
}

QByteArray UserAgent::compose(const QString &version, const QString &osName,
                              const QString &osVersion, const QString &cpu,
                              const QString &qtVersion)
{
    return "Ambervane/" + part(version) + " (" + part(osName) + ' ' + part(osVersion) + "; "
        + part(cpu) + ") Qt/" + part(qtVersion);
}

} // namespace Ambervane
