#ifndef APPLICATIONNAME_H
#define APPLICATIONNAME_H

#include <QByteArray>
#include <QString>

namespace Ambervane {

// Which application this process is, as the outbox records it with each entry: Qt's
// organization and application names ("Molvera/Notes"), or the executable's name where the
// application has none. Decided once, at the first call, for the rest of the process.
class ApplicationName
{
public:
    static QByteArray current();
    // The folder the application's state lives in, below the transport's data folder: the
    // name's parts ("Molvera/Notes" gives two folders), each made safe as a file name.
    static QString folder();
    static QString folderFor(const QByteArray &name);

    // The rule, for the tests: organization/application, the application alone, or the
    // executable's name.
    static QByteArray from(const QString &organization, const QString &application,
                           const QString &executablePath);
};

} // namespace Ambervane

#endif // APPLICATIONNAME_H
