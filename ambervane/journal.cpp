#include "journal.h"

#include "ambervanelogging.h"
#include "filesizesignal.h"
#include "privatefile.h"
#include "resultcode.h"
#include "storepath.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>
#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Ambervane {

namespace {

// One for the process: both objects may append to the same file at the same moment.
std::mutex journalLock;

using FileKey = QPair<quint64, quint64>; // device, inode

FileKey keyOf(const struct stat &status)
{
    return {quint64(status.st_dev), quint64(status.st_ino)};
}

// The start of a file, which appending never changes.
QByteArray prefixOf(int fd)
{
    char prefix[64];
    ssize_t got;
    do {
        got = ::pread(fd, prefix, sizeof prefix, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? QByteArray(prefix, int(got)) : QByteArray();
}

// The files this process found to be journals, or wrote into, with the start of each: a file
// is read to its first line's end once (a transport object's settings look at it too), and
// its inode, once freed and given to another file, does not pass for it.
std::mutex knownLock;
QHash<FileKey, QByteArray> knownJournals;

bool isKnownJournal(int fd, const struct stat &status)
{
    const QByteArray prefix = prefixOf(fd);
    std::lock_guard<std::mutex> locker(knownLock);
    const auto found = knownJournals.constFind(keyOf(status));
    return found != knownJournals.constEnd() && !prefix.isEmpty() && *found == prefix;
}

void rememberJournal(int fd, const struct stat &status)
{
    const QByteArray prefix = prefixOf(fd);
    std::lock_guard<std::mutex> locker(knownLock);
    knownJournals.insert(keyOf(status), prefix);
}

void forgetJournal(const struct stat &status)
{
    std::lock_guard<std::mutex> locker(knownLock);
    knownJournals.remove(keyOf(status));
}

// The rule of Journal::holdsJournal(), on the file's first line.
bool firstLineIsJournal(int fd)
{
    // The first line, read in pieces up to the longest line the journal takes.
    QByteArray head;
    int end = -1;
    while (end < 0 && head.size() < Journal::maxLineBytes) {
        char piece[4096];
        ssize_t got;
        do {
            got = ::pread(fd, piece, sizeof piece, head.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        end = QByteArray::fromRawData(piece, int(got)).indexOf('\n');
        if (end >= 0)
            end += head.size();
        head.append(piece, int(got));
    }
    const QByteArray first = end >= 0 ? head.left(end) : head;

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(first, &error);
    if (error.error == QJsonParseError::NoError) {
        const QJsonObject object = document.object();
        return object.value(QLatin1String("time")).isString()
            && object.value(QLatin1String("operation")).isString();
    }
    // No JSON: a line cut short, which is ours when it begins as compact JSON objects do, or,
    // as all there is, with the start of that. ("{" and a newline begins pretty-printed JSON.)
    static const QByteArray opening("{\"");
    return first.startsWith(opening) || (end < 0 && !first.isEmpty() && opening.startsWith(first));
}

// The journal at the path, created when missing. An existing file is taken only when it is
// empty or a journal; its mode is changed only then.
int openJournal(const QString &path)
{
    // Read access for the look at the first line and the last byte.
    return PrivateFile::open(path, O_RDWR | O_APPEND | O_CREAT,
                             [](int fd, const struct stat &status) {
                                 return status.st_size == 0 || Journal::holdsJournal(fd);
                             });
}

// Writers of every process hold the journal's lock (flock) for the look at its end and their
// write, so that none takes a line still being written for one cut short, and for starting it
// afresh. A holder keeps it for one write; a writer that does not get it within this bound
// (a holder that was stopped) writes without it.
constexpr int lockWaitMs = 100;

// Renames the full journal to its previous path, replacing an older one that is ours.
bool startAfresh(const QString &path, const struct stat &status)
{
    const QString previous = Journal::previousPath(path);
    const StorePath::Verdict verdict = StorePath::journal(previous);
    if (!verdict) {
        logConfigOnce(QStringLiteral("journal %1 is full and %2 cannot take its place (%3): "
                                     "nothing more is written")
                          .arg(path, previous, verdict.reason));
        return false;
    }
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(previous).constData()) != 0)
        return false;
    forgetJournal(status);
    return true;
}

} // namespace

Journal::Journal(const QString &filePath, qint64 maxBytes)
    : path(filePath)
    , maxBytes(maxBytes)
{ }

QString Journal::previousPath(const QString &filePath)
{
    return filePath + QLatin1String(".1");
}

int Journal::append(const QByteArray &line) const
{
    if (path.isEmpty())
        return JournalFailed;
    if (line.size() > maxLineBytes)
        return EntryTooLarge;

    std::lock_guard<std::mutex> locker(journalLock);
    const QString folder = QFileInfo(path).absolutePath();
    if (!StorePath::folder(folder) || !PrivateFile::makeFolder(folder))
        return JournalFailed;

    // The file to write to: the journal, or, when the line would take it past its size, a
    // fresh one after it was renamed. Several processes may find it full at once: the one
    // with the lock renames it; one that gets the lock after that finds another file at the
    // name and takes that one (a third try writes where it is).
    int fd = -1;
    struct stat status;
    bool cut = false;
    for (int attempt = 0;; ++attempt) {
        fd = openJournal(path);
        if (fd < 0)
            return JournalFailed;
        const bool locked = PrivateFile::lockBounded(fd, lockWaitMs);
        if (::fstat(fd, &status) != 0) {
            ::close(fd);
            return JournalFailed;
        }
        cut = PrivateFile::endsInsideLine(fd, status.st_size);
        const bool full =
            status.st_size > 0 && status.st_size + (cut ? 1 : 0) + line.size() > maxBytes;
        if (!full || !locked || attempt == 2)
            break;
        // Not named any more: renamed by another process while this one waited for the lock.
        const bool renamed = !PrivateFile::stillNamed(path, status) || startAfresh(path, status);
        ::close(fd);
        if (!renamed)
            return JournalFailed;
    }

    // A cut line is ended first, so that it never swallows this one. One write on an O_APPEND
    // descriptor puts both at the end, even while another process appends. A short count is a
    // failure: finishing it later could split the line. Past the file size limit the write
    // stops short or fails with EFBIG, like one on a full disk, and the guard keeps the
    // signal it raises from ending the host.
    char newline = '\n';
    iovec parts[] = {{&newline, 1}, {const_cast<char *>(line.constData()), size_t(line.size())}};
    const int first = cut ? 0 : 1;
    const ssize_t expected = ssize_t(line.size()) + (cut ? 1 : 0);
    ssize_t written;
    {
        const FileSizeSignalGuard guard;
        do {
            written = ::writev(fd, parts + first, 2 - first);
        } while (written < 0 && errno == EINTR);
    }
    // This process wrote into it: no need to read its first line when it is opened again.
    if (written == expected && status.st_size == 0)
        rememberJournal(fd, status);
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    return written == expected && closed ? Ok : JournalFailed;
}

QByteArray Journal::line(const QDateTime &time, const QString &operation, const Fields &fields)
{
    QJsonObject object;
    object.insert(QLatin1String("time"), time.toUTC().toString(Qt::ISODateWithMs));
    object.insert(QLatin1String("operation"), operation);
    for (const auto &field : fields)
        object.insert(field.first, field.second);
    // Compact JSON escapes every newline inside the strings, so the record is one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

bool Journal::holdsJournal(int fd)
{
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    if (isKnownJournal(fd, status))
        return true;
    if (!firstLineIsJournal(fd))
        return false;
    rememberJournal(fd, status);
    return true;
}

} // namespace Ambervane
