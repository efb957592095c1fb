#ifndef USERAGENT_H
#define USERAGENT_H

#include <QByteArray>
#include <QString>

namespace Ambervane {

// The User-Agent header of every request:
// "Ambervane/<version> (<OS name> <OS version>; <CPU architecture>) Qt/<version>".
class UserAgent
{
public:
    // For this library on this system.
    static QByteArray text();

    // Each part keeps A-Z a-z 0-9 "." "_" "-"; every other character becomes "_", and an empty
    // part is "unknown", so the header stays one line of plain ASCII.
    static QByteArray compose(const QString &version, const QString &osName,
                              const QString &osVersion, const QString &cpu,
                              const QString &qtVersion);
};

} // namespace Ambervane

#endif // USERAGENT_H
