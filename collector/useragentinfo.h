#ifndef USERAGENTINFO_H
#define USERAGENTINFO_H

// What the stand-in's User-Agent tells about the installation:
// "Ambervane/<version> (<OS name> <OS version>; <CPU architecture>) Qt/<version>".

#include <QByteArray>
#include <QString>

struct UserAgentInfo
{
    QString os; // "<OS name> <OS version>", e.g. "debian 12"
    QString qtVersion; // e.g. "5.15.8"

    // Both null for any other User-Agent.
    static UserAgentInfo parse(const QByteArray &userAgent);
};

#endif // USERAGENTINFO_H
