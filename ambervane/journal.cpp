#include "journal.h"

#include "ambervanelogging.h"
#include "filedescriptor.h"
#include "filesizesignal.h"
#include "journalfields.h"
#include "privatefile.h"
#include "resultcode.h"
#include "storepath.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <mutex>
#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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
        return object.value(QLatin1String(JournalFields::time)).isString()
            && object.value(QLatin1String(JournalFields::operation)).isString();
    }
    // No JSON: a line cut short, which is ours when it begins as compact JSON objects do, or,
    // as all there is, with the start of that. ("{" and a newline begins pretty-printed JSON.)
    constexpr char opening[] = "{\"";
    return first.startsWith(opening)
        || (end < 0 && !first.isEmpty() && QByteArray::fromRawData(opening, 2).startsWith(first));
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

// The journals this process has open while a journal object exists, by path, so that a line
// costs no open and no look at the folder: the path is looked at to see it still names the
// file (another process may have started it afresh).
struct OpenJournal
{
    FileDescriptor fd;
    FileKey key;
    // The file's size after this process's last line, which ended it: while it has that size,
    // nothing was cut off since and its end need not be read. -1: not known.
    off_t end = -1;
};

// Guarded by journalLock, like the count of journal objects. Never destroyed: objects may go
// while the process runs its static destructors.
std::map<QString, OpenJournal> &openJournals()
{
    static auto *const open = new std::map<QString, OpenJournal>;
    return *open;
}
int journalObjects = 0;

// The journal open at the path, opened (and checked) when it is not, or no longer named so.
OpenJournal *journalAt(const QString &path)
{
    auto found = openJournals().find(path);
    if (found != openJournals().end()) {
        struct stat named;
        if (::lstat(QFile::encodeName(path).constData(), &named) == 0
            && keyOf(named) == found->second.key)
            return &found->second;
        openJournals().erase(found);
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!StorePath::folder(folder) || !PrivateFile::makeFolder(folder))
        return nullptr;
    FileDescriptor fd(openJournal(path));
    struct stat status;
    if (!fd.isValid() || ::fstat(fd.get(), &status) != 0)
        return nullptr;
    OpenJournal &open = openJournals()[path];
    open.fd = std::move(fd);
    open.key = keyOf(status);
    open.end = -1;
    return &open;
}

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
{
    std::lock_guard<std::mutex> locker(journalLock);
    ++journalObjects;
}

Journal::Journal(const Journal &other)
    : path(other.path)
    , maxBytes(other.maxBytes)
{
    std::lock_guard<std::mutex> locker(journalLock);
    ++journalObjects;
}

Journal::~Journal()
{
    // The files stay open only while someone may write to them.
    std::lock_guard<std::mutex> locker(journalLock);
    if (--journalObjects == 0)
        openJournals().clear();
}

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
    OpenJournal *open = journalAt(path);
    if (!open)
        return JournalFailed;

    // The file to write to: the journal, or, when the line would take it past its size, a
    // fresh one after it was renamed. Several processes may find it full at once: the one
    // with the lock renames it; one that gets the lock after that finds another file at the
    // name and takes that one (a third try writes where it is).
    struct stat status;
    bool cut = false;
    bool locked = false;
    for (int attempt = 0;; ++attempt) {
        const int fd = open->fd.get();
        locked = PrivateFile::lockBounded(fd, lockWaitMs);
        if (::fstat(fd, &status) != 0) {
            if (locked)
                ::flock(fd, LOCK_UN);
            openJournals().erase(path);
            return JournalFailed;
        }
        // Ended by this process's last line and not written since: nothing to look at.
        cut = status.st_size != open->end && PrivateFile::endsInsideLine(fd, status.st_size);
        const bool full =
            status.st_size > 0 && status.st_size + (cut ? 1 : 0) + line.size() > maxBytes;
        if (!full || !locked || attempt == 2)
            break;
        // Not named any more: renamed by another process while this one waited for the lock.
        const bool renamed = !PrivateFile::stillNamed(path, status) || startAfresh(path, status);
        ::flock(fd, LOCK_UN);
        locked = false;
        openJournals().erase(path);
        if (!renamed || !(open = journalAt(path)))
            return JournalFailed;
    }

    // A cut line is ended first, so that it never swallows this one. One write on an O_APPEND
    // descriptor puts both at the end, even while another process appends. A short count is a
    // failure: finishing it later could split the line. Past the file size limit the write
    // stops short or fails with EFBIG, like one on a full disk, and the guard keeps the
    // signal it raises from ending the host.
    const int fd = open->fd.get();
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
    // Where it ends now, unless another process appended meanwhile (then the next line looks).
    open->end = written == expected ? status.st_size + written : -1;
    if (locked)
        ::flock(fd, LOCK_UN);
    if (written != expected) {
        // A full disk or the size limit: opened afresh next time, its end looked at.
        openJournals().erase(path);
        return JournalFailed;
    }
    return Ok;
}

QByteArray Journal::line(const QDateTime &time, const QString &operation, const Fields &fields)
{
    QJsonObject object;
    object.insert(QLatin1String(JournalFields::time), time.toUTC().toString(Qt::ISODateWithMs));
    object.insert(QLatin1String(JournalFields::operation), operation);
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
