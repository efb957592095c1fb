/*
 * Loads the API token from a file, refusing it with a message in *error unless the file's type,
 * permissions and first line all pass.
 */
#include "apitokenfile.h"

#include <QFile>

#include <sys/stat.h>

bool ApiTokenFile::read(const QString &path, QByteArray *token, QString *error)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = QStringLiteral("cannot read the API token file %1").arg(path);
        return false;
    }
    // One permission bit for group or others is enough to refuse: 0600 and 0400 pass, 0640 does
    // not.
    if (status.st_mode & (S_IRWXG | S_IRWXO)) {
        *error =
            QStringLiteral("the API token file %1 can be read by others: chmod 600 %1").arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("cannot read the API token file %1: %2").arg(path, file.errorString());
        return false;
    }
    // Trimmed before the length check, so the line's newline does not count towards the 16
    // characters.
    const QByteArray line = file.readLine(4096).trimmed();
    if (line.size() < minLength || line.contains(' ')) {
        *error = QStringLiteral("the API token in %1 must be one line of at least %2 characters "
                                "without spaces")
                     .arg(path)
                     .arg(minLength);
        return false;
    }
    *token = line;
    return true;
}
