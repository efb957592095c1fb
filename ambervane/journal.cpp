#include "journal.h"

#include "privatefile.h"
#include "resultcode.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Ambervane {

namespace {

// One for the process: both objects may append to the same file at the same moment.
std::mutex journalLock;

// Whether the file ends inside a line, one cut short by a writer that was killed or ran out of
// room.
bool endsInsideLine(int fd)
{
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_size == 0)
        return false;
    char last = '\n';
    ssize_t count;
    do {
        count = ::pread(fd, &last, 1, status.st_size - 1);
    } while (count < 0 && errno == EINTR);
    return count == 1 && last != '\n';
}

} // namespace

Journal::Journal(const QString &filePath)
    : path(filePath)
{ }

int Journal::append(const QByteArray &line) const
{
    if (path.isEmpty())
        return JournalFailed;

    std::lock_guard<std::mutex> locker(journalLock);
    if (!PrivateFile::makeFolder(QFileInfo(path).absolutePath()))
        return JournalFailed;
    // Read access for the look at the last byte.
    const int fd = PrivateFile::open(path, O_RDWR | O_APPEND | O_CREAT);
    if (fd < 0)
        return JournalFailed;

    // A cut line is ended first, so that it never swallows this one. One write on an O_APPEND
    // descriptor puts both at the end, even while another process appends. A short count is a
    // failure: finishing it later could split the line.
    char newline = '\n';
    iovec parts[] = {{&newline, 1}, {const_cast<char *>(line.constData()), size_t(line.size())}};
    const int first = endsInsideLine(fd) ? 0 : 1;
    const ssize_t expected = ssize_t(line.size()) + (first == 0 ? 1 : 0);
    ssize_t written;
    do {
        written = ::writev(fd, parts + first, 2 - first);
    } while (written < 0 && errno == EINTR);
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

} // namespace Ambervane
