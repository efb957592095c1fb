/*
 * Keeps a product's denial as the mere presence of a file; its content is never read. The file
 * name is derived from the product name alone, so placing, finding and removing a marker meet at
 * the same file with no state shared between calls or runs. On Unix what is at the name is judged
 * by type and owner through system calls; elsewhere Qt's file classes do the work.
 */
#include "consentmarker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#ifdef Q_OS_UNIX
#    include <cerrno>
#    include <fcntl.h>
#    include <sys/stat.h>
#    include <unistd.h>
#else
#    include <QDir>
#endif

namespace {

// Room for the suffix within the 255 bytes most file systems allow a name.
constexpr int longestName = 200;

QString fileName(const QString &productName)
{
    QByteArray name = QUrl::toPercentEncoding(productName);
    // The length is taken after encoding: 30 characters of three UTF-8 bytes each become 270
    // bytes, so the 64 hex digits of the hash stand in. A "/" has become "%2F" by now, so the name
    // cannot lead into another folder.
    if (name.size() > longestName)
        name = QCryptographicHash::hash(productName.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(name) + QLatin1String(".consent-denied");
}

#ifdef Q_OS_UNIX

enum class Found { Nothing, Marker, Other };

Found lookAt(const QByteArray &name)
{
    struct stat info = {};
    // lstat() does not follow a link, so a link is Other even when it points to a regular file of
    // the user.
    if (::lstat(name.constData(), &info) != 0)
        return errno == ENOENT ? Found::Nothing : Found::Other;
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() ? Found::Marker : Found::Other;
}

// The folder and the missing ones above it, each made with mode 0700 whatever the umask.
// Existing folders are taken as they are.
bool makeFolder(const QString &path)
{
    QStringList missing;
    QString current = path;
    struct stat info = {};
    // Climbs to the nearest existing folder. With only /home/u there, "/home/u/a/b" leaves missing
    // as "/home/u/a", "/home/u/a/b": parents first, the order mkdir() needs.
    while (::stat(QFile::encodeName(current).constData(), &info) != 0) {
        if (errno != ENOENT)
            return false;
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        // The root is its own parent; without this stop the climb would never end.
        if (parent == current)
            return false;
        current = parent;
    }
    if (!S_ISDIR(info.st_mode))
        return false;
    for (const QString &folder : qAsConst(missing)) {
        const QByteArray name = QFile::encodeName(folder);
        if (::mkdir(name.constData(), 0700) != 0) {
            // Another process may have made the folder since the climb; it will do if it is a
            // folder.
            if (errno != EEXIST || ::stat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
                return false;
        } else if (::chmod(name.constData(), 0700) != 0) {
            return false;
        }
    }
    return true;
}

#endif

} // namespace

namespace KivConsentMarker {

QString path(const QString &productName)
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return QString();
    return data + QLatin1String("/molvera/") + fileName(productName);
}

#ifdef Q_OS_UNIX

bool present(const QString &productName)
{
    const QString marker = path(productName);
    return !marker.isEmpty() && lookAt(QFile::encodeName(marker)) == Found::Marker;
}

bool place(const QString &productName)
{
    const QString marker = path(productName);
    if (marker.isEmpty() || !makeFolder(QFileInfo(marker).path()))
        return false;
    const QByteArray name = QFile::encodeName(marker);
    int fd;
    do {
        // O_NONBLOCK: a FIFO at the name would otherwise hold the open until a writer came.
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat info = {};
    // Asked of the open descriptor, so the answer concerns the very file opened, even if the name
    // changes hands meanwhile.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    // The mode given to open() applies only to a new file and is cut by the umask; an existing
    // marker with 0644 is brought to 0600 here.
    if (ok && (info.st_mode & 07777) != 0600)
        ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

bool remove(const QString &productName)
{
    const QString marker = path(productName);
    if (marker.isEmpty())
        return true;
    const QByteArray name = QFile::encodeName(marker);
    // Whatever else is at the name is no marker, and not this code's to remove.
    if (lookAt(name) != Found::Marker)
        return true;
    // ENOENT means the marker went between the look and the unlink, which is the result wanted.
    return ::unlink(name.constData()) == 0 || errno == ENOENT;
}

#else

bool present(const QString &productName)
{
    const QString marker = path(productName);
    return !marker.isEmpty() && QFileInfo(marker).isFile();
}

bool place(const QString &productName)
{
    const QString marker = path(productName);
    if (marker.isEmpty() || !QDir().mkpath(QFileInfo(marker).path()))
        return false;
    QFile file(marker);
    // Opening for writing creates the file; the destructor of QFile closes it.
    return file.open(QIODevice::WriteOnly);
}

bool remove(const QString &productName)
{
    const QString marker = path(productName);
    return marker.isEmpty() || !QFileInfo(marker).isFile() || QFile::remove(marker);
}

#endif

} // namespace KivConsentMarker
