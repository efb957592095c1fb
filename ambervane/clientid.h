#ifndef CLIENTID_H
#define CLIENTID_H

#include <QByteArray>
#include <QString>

namespace Ambervane {

// The per-installation id Google Analytics counts users by: a random UUID kept in "client_id"
// in the journal's folder.
class ClientId
{
public:
    // The stored id, or a new one stored first. Objects and processes starting at the same
    // moment all end up with the one id that was stored. Empty when nothing can be stored, when
    // StorePath refuses the folder, or when anything but a regular file of this user has the
    // name (see PrivateFile).
    static QByteArray obtain(const QString &folder);

    static QString filePath(const QString &folder);
};

} // namespace Ambervane

#endif // CLIENTID_H
