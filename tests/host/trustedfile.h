#ifndef TRUSTEDFILE_H
#define TRUSTEDFILE_H

#include <QByteArray>
#include <QString>

// Writes a configuration file the transport trusts, whatever the umask: the user's own, mode
// 0600, in a folder (made if need be) that only the user may write to. False when it cannot.
bool writeTrustedFile(const QString &path, const QByteArray &text);

#endif // TRUSTEDFILE_H
