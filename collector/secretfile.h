#ifndef SECRETFILE_H
#define SECRETFILE_H

// The collector's secret for the keyed hash: 32 random bytes, made on first use and kept as hex
// in a file only this user may read (mode 0600, never through a symbolic link, never another
// user's file). Losing it makes the hashes of new reports differ from the stored ones.

#include <QByteArray>
#include <QString>

class SecretFile
{
public:
    // The secret in the file, made first when there is none. On failure says what to fix.
    static bool loadOrCreate(const QString &path, QByteArray *secret, QString *error);
};

#endif // SECRETFILE_H
