#include "journal.h"

#include "resultcode.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Ambervane {

namespace {

// One for the process: both objects may append to the same file at the same moment.
std::mutex journalLock;

} // namespace

Journal::Journal(const QString &filePath)
    : path(filePath)
{ }

int Journal::append(const QByteArray &line) const
{
    if (path.isEmpty())
        return JournalFailed;

    std::lock_guard<std::mutex> locker(journalLock);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return JournalFailed;

    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return JournalFailed;

    // One write on an O_APPEND descriptor puts the whole line at the end, even while another
    // process appends. A short count is a failure: finishing it later could split the line.
    ssize_t written;
    do {
        written = ::write(fd, line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    return written == ssize_t(line.size()) && closed ? Ok : JournalFailed;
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
