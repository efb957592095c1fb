#include "privatefile.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ambervane {

namespace {

constexpr mode_t fileMode = 0600;
constexpr mode_t folderMode = 0700;

bool isFolder(const QByteArray &name)
{
    struct stat status;
    return ::stat(name.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

bool PrivateFile::makeFolder(const QString &path)
{
    if (path.isEmpty())
        return false;

    // The nearest folder that exists, and the ones to make below it, outermost first.
    QStringList missing;
    QString current = QFileInfo(path).absoluteFilePath();
    struct stat status;
    while (::stat(QFile::encodeName(current).constData(), &status) != 0) {
        if (errno != ENOENT)
            return false;
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            return false;
        current = parent;
    }
    if (!S_ISDIR(status.st_mode))
        return false;

    for (const QString &folder : qAsConst(missing)) {
        const QByteArray name = QFile::encodeName(folder);
        if (::mkdir(name.constData(), folderMode) != 0) {
            // Made by someone else at the same moment: taken as it is, like any existing one.
            if (errno != EEXIST || !isFolder(name))
                return false;
            continue;
        }
        // The umask may have narrowed the mode given to mkdir.
        if (::chmod(name.constData(), folderMode) != 0)
            return false;
    }
    return true;
}

int PrivateFile::openToRead(const QString &path, Links links, struct stat *status)
{
    const QByteArray name = QFile::encodeName(path);
    const bool follow = links == Links::Followed;
    // Not even a non-blocking open for a FIFO, a device or a socket (see open()).
    if ((follow ? ::stat(name.constData(), status) : ::lstat(name.constData(), status)) != 0)
        return -1;
    if (!S_ISREG(status->st_mode)) {
        errno = EPERM;
        return -1;
    }
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = ::open(name.constData(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    // What was opened, which may not be what was looked at a moment before.
    const bool examined = ::fstat(fd, status) == 0;
    if (!examined || !S_ISREG(status->st_mode)) {
        const int error = examined ? EPERM : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int PrivateFile::open(const QString &path, int flags, const Check &check)
{
    if (path.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    const QByteArray name = QFile::encodeName(path);
    // Not even a non-blocking open for a FIFO, a device or a socket: opening some devices
    // has effects of its own.
    struct stat before;
    if (::lstat(name.constData(), &before) == 0 && !S_ISREG(before.st_mode)) {
        errno = EPERM;
        return -1;
    }
    // Truncating before the checks could empty a file that is then refused.
    const bool truncate = flags & O_TRUNC;
    // O_NONBLOCK: opening a FIFO would otherwise wait for its other end.
    const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd;
    do {
        fd = ::open(name.constData(), openFlags, fileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;

    struct stat status;
    bool ok = ::fstat(fd, &status) == 0;
    if (ok && (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())) {
        errno = EPERM;
        ok = false;
    }
    if (ok && check && !check(fd, status)) {
        errno = EPERM;
        ok = false;
    }
    if (ok && (status.st_mode & 07777) != fileMode)
        ok = ::fchmod(fd, fileMode) == 0;
    if (ok) {
        const int statusFlags = ::fcntl(fd, F_GETFL);
        ok = statusFlags != -1 && ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) == 0;
    }
    if (ok && truncate)
        ok = ::ftruncate(fd, 0) == 0;
    if (!ok) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool PrivateFile::acceptable(const QString &path)
{
    if (path.isEmpty())
        return false;
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return errno == ENOENT;
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
}

bool PrivateFile::lockBounded(int fd, int waitMs)
{
    for (int waited = 0;; ++waited) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= waitMs)
            return false;
        ::usleep(1000);
    }
}

bool PrivateFile::stillNamed(const QString &path, const struct stat &status)
{
    struct stat named;
    return ::lstat(QFile::encodeName(path).constData(), &named) == 0
        && named.st_dev == status.st_dev && named.st_ino == status.st_ino;
}

bool PrivateFile::endsInsideLine(int fd, qint64 size)
{
    if (size <= 0)
        return false;
    char last = '\n';
    ssize_t count;
    do {
        count = ::pread(fd, &last, 1, off_t(size - 1));
    } while (count < 0 && errno == EINTR);
    return count == 1 && last != '\n';
}

} // namespace Ambervane
