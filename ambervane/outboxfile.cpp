// The outbox file's safety: what is at its names, its mode, and moving a damaged one aside.
#include "outboxfile.h"

#include "outboxschema.h"
#include "privatefile.h"
#include "storepath.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ambervane {

namespace {

// Every SQLite database begins with StorePath::sqliteHeader; its first page holds the user
// version at 60 and, from 100 on, the header of the schema table's b-tree: its kind, then at
// 103 how many cells (schema rows) it holds.
constexpr int headSize = 108;
// Offsets in bytes from the start of the file; SQLite stores these numbers big-endian.
constexpr int userVersionAt = 60;
constexpr int treeKindAt = 100;
constexpr int cellCountAt = 103;
// A schema table that has outgrown one page has another kind here, so it cannot be empty.
constexpr unsigned char leafTable = 0x0d;

// Reads size bytes from at, highest first: 01 02 gives 1 * 256 + 2 = 258. The caller makes sure
// that the range lies within bytes, and size is at most 4.
quint32 bigEndian(const QByteArray &bytes, int at, int size)
{
    quint32 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint32(static_cast<unsigned char>(bytes.at(at + i)));
    return value;
}

// Expects the result of lstat, which describes a link itself, so that a link fails the S_ISREG
// test whatever it points to.
bool ownRegular(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
}

// The first bytes of the file, read without blocking; -1 when it cannot be opened.
int readHead(const QString &path, char *head, int size)
{
    struct stat status;
    const int fd = PrivateFile::openToRead(path, PrivateFile::Links::Refused, &status);
    if (fd < 0)
        return -1;
    ssize_t got;
    do {
        got = ::read(fd, head, size_t(size));
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    // Can be less than size for a short file, which classifyHeader then takes for no outbox; a
    // failed read gives -1 as a failed open does.
    return int(got);
}

} // namespace

// The checks run from names to content: the side files, then type and owner, then size, and only
// then is the file opened and its header read. The first check that fails decides the state.
OutboxFile::State OutboxFile::inspect(const QString &path)
{
    if (path.isEmpty())
        return State::Refused;
    for (const char *suffix : {"-wal", "-shm"}) {
        if (!PrivateFile::acceptable(path + QLatin1String(suffix)))
            return State::Refused;
    }
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    // Only a missing file counts as absent. Any other failure, such as a folder that may not be
    // searched, is refused, so that no outbox is made where the path could not be examined.
    if (::lstat(name.constData(), &status) != 0)
        return errno == ENOENT ? State::Absent : State::Refused;
    if (!ownRegular(status))
        return State::Refused;
    // SQLite takes a file of no bytes for a new, empty database.
    if (status.st_size == 0)
        return State::Absent;
    char head[headSize] = {};
    int got = readHead(path, head, headSize);
    // Resetting the mode helps only when permission was the obstacle and the mode is not 0600
    // already; other failures go straight to Unreadable.
    if (got < 0 && errno == EACCES && (status.st_mode & 07777) != 0600) {
        // The user's own file, made unreadable: the outbox is private, never inaccessible.
        if (::chmod(name.constData(), 0600) == 0)
            got = readHead(path, head, headSize);
    }
    if (got < 0)
        return State::Unreadable;
    return classifyHeader(QByteArray(head, got), OutboxSchema::version);
}

// With outboxVersion 3, a stored 4 is Newer and 1 to 3 are Usable; 0 is Usable only with an empty
// schema table. The version is compared unsigned, so a negative one counts as Newer.
OutboxFile::State OutboxFile::classifyHeader(const QByteArray &head, int outboxVersion)
{
    // The length is tested first, because the reads below rely on all headSize bytes being there.
    if (head.size() < headSize
        || std::memcmp(head.constData(), StorePath::sqliteHeader, StorePath::sqliteHeaderSize) != 0)
        return State::NotOurs;
    const quint32 version = bigEndian(head, userVersionAt, 4);
    if (version > quint32(outboxVersion))
        return State::Newer;
    if (version >= 1)
        return State::Usable;
    // No version: ours only while it holds no table yet.
    const bool noTables = static_cast<unsigned char>(head.at(treeKindAt)) == leafTable
        && bigEndian(head, cellCountAt, 2) == 0;
    return noTables ? State::Usable : State::NotOurs;
}

void OutboxFile::restrictMode(const QString &path)
{
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QByteArray name = QFile::encodeName(path + QLatin1String(suffix));
        struct stat status;
        if (::lstat(name.constData(), &status) == 0 && ownRegular(status)
            && (status.st_mode & 07777) != 0600)
            ::chmod(name.constData(), 0600);
    }
}

bool OutboxFile::makePrivate(const QString &path)
{
    if (!PrivateFile::makeFolder(QFileInfo(path).absolutePath()))
        return false;
    // Without O_TRUNC, an existing file keeps its content.
    const int fd = PrivateFile::open(path, O_RDWR | O_CREAT);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

QString OutboxFile::asideName(const QString &path, const QDateTime &time)
{
    const QString base = path + QLatin1String(".corrupt-")
        + time.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = base;
    // A name already taken gets -2, then -3 and so on. exists() follows links and misses a
    // dangling one, hence the second test: a rename would replace that link.
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

QString OutboxFile::moveAside(const QString &path)
{
    const QString aside = asideName(path, QDateTime::currentDateTimeUtc());
    const QByteArray from = QFile::encodeName(path);
    const QByteArray to = QFile::encodeName(aside);
    if (::rename(from.constData(), to.constData()) != 0)
        return QString();
    // SQLite looks for the log under the database's name plus -wal, so it has to take the new name
    // too. It may hold commits not yet written back to the database. The -shm is only an index of
    // the log, which SQLite can rebuild.
    const QByteArray wal = from + "-wal";
    struct stat status;
    if (::lstat(wal.constData(), &status) == 0)
        ::rename(wal.constData(), QByteArray(to + "-wal").constData());
    ::unlink(QByteArray(from + "-shm").constData());
    return aside;
}

// The inode number stays with a file through a rename, while a fresh file at the path normally has
// another. OutboxRepair::setAside compares it before moving anything.
ino_t OutboxFile::identity(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_ino;
}

} // namespace Ambervane
