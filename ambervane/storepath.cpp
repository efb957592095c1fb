// Which paths may hold the transport's files, and whether a file found there is one of ours.
#include "storepath.h"

#include "journal.h"
#include "privatefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ambervane {

namespace {

// Compares cleaned absolute paths as text: ".." is folded, links are not resolved. The added slash
// keeps a sibling out: with the data folder /data/share, /data/share/x is inside and /data/share2
// is not.
bool insideDataFolder(const QString &path)
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return false;
    const QString folder = QDir::cleanPath(QDir(data).absolutePath());
    const QString cleaned = QDir::cleanPath(QDir(path).absolutePath());
    return cleaned == folder || cleaned.startsWith(folder + QLatin1Char('/'));
}

} // namespace

StorePath::Verdict StorePath::folder(const QString &path)
{
    if (path.isEmpty())
        return Verdict::refused(QStringLiteral("no folder"));
    QString current = QFileInfo(path).absoluteFilePath();
    struct stat status;
    // The nearest folder that exists: the one a missing folder would be made in.
    while (::stat(QFile::encodeName(current).constData(), &status) != 0) {
        // Goes up one level per round: with /a/b/c asked for and only /a there, it tries /a/b/c,
        // /a/b, then /a. At the root the parent equals the path itself, which ends the loop.
        const QString parent = QFileInfo(current).path();
        if (errno != ENOENT || parent == current)
            return Verdict::refused(QStringLiteral("folder %1 cannot be examined").arg(current));
        current = parent;
    }
    QString refusal;
    // stat() followed links, so the target is what is judged. Mode 0755 passes, 0775 is refused
    // for its group write bit. The refusal is kept rather than returned, as a path inside the data
    // folder lifts it below.
    if (!S_ISDIR(status.st_mode))
        refusal = QStringLiteral("%1 is not a folder").arg(current);
    else if (status.st_uid != ::geteuid() && status.st_uid != 0)
        refusal = QStringLiteral("folder %1 belongs to another user").arg(current);
    else if (status.st_mode & (S_IWGRP | S_IWOTH))
        refusal = QStringLiteral("folder %1 is writable by group or others").arg(current);
    if (refusal.isEmpty() || insideDataFolder(path))
        return {};
    return Verdict::refused(refusal);
}

StorePath::Verdict StorePath::journal(const QString &path)
{
    const Verdict place = folder(QFileInfo(path).absolutePath());
    if (!place)
        return place;
    struct stat status;
    // lstat() looks at a link itself, so a link at the path fails the regular-file test below
    // whatever it points to. Nothing there yet is accepted, as a journal may still have to be
    // created.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return errno == ENOENT ? Verdict()
                               : Verdict::refused(QStringLiteral("it cannot be examined"));
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
        return Verdict::refused(QStringLiteral("it is not a regular file of this user"));
    if (status.st_size == 0)
        return {};
    const int fd = PrivateFile::openToRead(path, PrivateFile::Links::Refused, &status);
    // Worked out before the descriptor is closed, so that both verdicts below leave it closed. A
    // failed open ends the chain before the descriptor is used.
    const bool ours = fd >= 0 && status.st_uid == ::geteuid() && Journal::holdsJournal(fd);
    if (fd >= 0)
        ::close(fd);
    if (!ours)
        return Verdict::refused(QStringLiteral("the file there is not a journal"));
    return {};
}

StorePath::Verdict StorePath::outbox(const QString &path)
{
    const Verdict place = folder(QFileInfo(path).absolutePath());
    if (!place)
        return place;
    struct stat status;
    // The fields of status are read only once lstat() has succeeded. An empty file passes because
    // SQLite takes one as a new database.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_size == 0)
        return {};
    if (!holdsSqlite(path))
        return Verdict::refused(QStringLiteral("the file there is not an SQLite database"));
    return {};
}

bool StorePath::holdsSqlite(const QString &path)
{
    struct stat status;
    const int fd = PrivateFile::openToRead(path, PrivateFile::Links::Refused, &status);
    if (fd < 0)
        return false;
    char head[sqliteHeaderSize];
    ssize_t got;
    do {
        // Only an interrupted read is repeated. A file shorter than the header gives a smaller
        // count, and memcmp() is then not reached, so unfilled bytes of head are not compared.
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got == sqliteHeaderSize && std::memcmp(head, sqliteHeader, sqliteHeaderSize) == 0;
}

} // namespace Ambervane
