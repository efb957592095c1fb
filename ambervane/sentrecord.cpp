// The record of what was delivered: its lines, its bounds and its file.
#include "sentrecord.h"

#include "filesizesignal.h"
#include "ga4endpoint.h"
#include "privatefile.h"
#include "storepath.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Ambervane {

namespace {

const QLatin1String timeKey("time");
const QLatin1String operationKey("operation");
const QLatin1String destinationKey("destination");
const QLatin1String bodyKey("body");

// How many appends a trim waits for at least, so that a small bound is not trimmed at every
// delivery.
constexpr int leastTrimInterval = 16;

// A file the record may use: empty, or beginning as every one of its lines does.
bool holdsRecord(int fd, const struct stat &status)
{
    if (status.st_size == 0)
        return true;
    char start[2];
    ssize_t got;
    do {
        got = ::pread(fd, start, sizeof start, 0);
    } while (got < 0 && errno == EINTR);
    return got == ssize_t(sizeof start) && start[0] == '{' && start[1] == '"';
}

int openRecord(const QString &path, int flags)
{
    return PrivateFile::open(path, flags, holdsRecord);
}

// The file's end, at most limit bytes of it, from the start of a line.
QByteArray tailOf(int fd, qint64 size, qint64 limit)
{
    const qint64 from = std::max<qint64>(0, size - limit);
    QByteArray text(int(size - from), Qt::Uninitialized);
    qint64 done = 0;
    while (done < text.size()) {
        const ssize_t got =
            ::pread(fd, text.data() + done, size_t(text.size() - done), off_t(from + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    text.truncate(int(done));
    if (from > 0) {
        const int newline = text.indexOf('\n');
        text.remove(0, newline < 0 ? text.size() : newline + 1);
    }
    return text;
}

bool writeAll(int fd, const QByteArray &text)
{
    const FileSizeSignalGuard guard;
    qint64 done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return true;
}

QString trimPathOf(const QString &path)
{
    return path + QLatin1String(".new");
}

} // namespace

SentRecord::SentRecord(const Settings &settings)
    : current(settings)
{ }

SentRecord::~SentRecord()
{
    close();
}

void SentRecord::setSettings(const Settings &settings)
{
    if (settings.path != current.path)
        close();
    if (settings.maxEntries < current.maxEntries || settings.maxDays < current.maxDays)
        sinceTrim = -1;
    current = settings;
}

void SentRecord::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    end = -1;
}

bool SentRecord::openNamed()
{
    if (fd >= 0)
        return true;
    const QString folder = QFileInfo(current.path).absolutePath();
    if (!StorePath::folder(folder) || !PrivateFile::makeFolder(folder))
        return false;
    fd = openRecord(current.path, O_RDWR | O_APPEND | O_CREAT);
    return fd >= 0;
}

bool SentRecord::append(const Payload &payload)
{
    if (!current.keeps())
        return false;
    const QByteArray entry = line(payload);
    // The file the path names, under its lock: a trim or an erase of another process replaces
    // or removes it, and a line written into the old one would be lost.
    struct stat status;
    bool locked = false;
    for (int attempt = 0;; ++attempt) {
        if (!openNamed())
            return false;
        locked = PrivateFile::lockBounded(fd, lockWaitMs);
        if (::fstat(fd, &status) != 0) {
            close();
            return false;
        }
        if (!locked || attempt == 2 || PrivateFile::stillNamed(current.path, status))
            break;
        close();
    }
    // Opened up by someone meanwhile: private again.
    if ((status.st_mode & 07777) != 0600)
        ::fchmod(fd, 0600);
    // A line cut short is ended first, so that it never swallows this one. Only a file that
    // others wrote to since this object's last line can end inside one.
    const bool cut = status.st_size != end && PrivateFile::endsInsideLine(fd, status.st_size);
    const QByteArray text = cut ? '\n' + entry : entry;
    const bool written = writeAll(fd, text);
    if (locked)
        ::flock(fd, LOCK_UN);
    if (!written) {
        close();
        return false;
    }
    end = status.st_size + text.size();

    const int interval = std::max(current.maxEntries, leastTrimInterval);
    if (sinceTrim >= 0)
        ++sinceTrim;
    if (sinceTrim < 0 || sinceTrim >= interval || end > 2 * maxKeptBytes)
        trim();
    return true;
}

bool SentRecord::trim()
{
    if (!openNamed())
        return false;
    struct stat status;
    bool ok = PrivateFile::lockBounded(fd, lockWaitMs) && ::fstat(fd, &status) == 0
        && PrivateFile::stillNamed(current.path, status);
    bool replaced = false;
    if (ok) {
        const QByteArray text = tailOf(fd, status.st_size, readLimit());
        const QVector<QByteArray> newest =
            keptLines(text, current, QDateTime::currentDateTimeUtc());
        // Rewritten only when it holds more than the bounds keep.
        if (qint64(text.size()) != qint64(status.st_size) || text.count('\n') != newest.size()) {
            QByteArray rewritten;
            for (auto it = newest.crbegin(); it != newest.crend(); ++it)
                rewritten += *it + '\n';
            const QString temporary = trimPathOf(current.path);
            const int out = PrivateFile::open(temporary, O_WRONLY | O_CREAT | O_TRUNC);
            ok = out >= 0 && writeAll(out, rewritten);
            if (out >= 0)
                ok = (::close(out) == 0 || errno == EINTR) && ok;
            // Replaced whole: a reader sees the old file or the new one, never a part.
            ok = ok
                && ::rename(QFile::encodeName(temporary).constData(),
                            QFile::encodeName(current.path).constData())
                    == 0;
            if (!ok)
                ::unlink(QFile::encodeName(temporary).constData());
            replaced = ok;
        }
    }
    // The lock goes with the old file; the next append opens the new one.
    if (replaced)
        close();
    else
        ::flock(fd, LOCK_UN);
    if (ok)
        sinceTrim = 0;
    return ok;
}

QVector<SentRecord::Payload> SentRecord::read(const QDateTime &now) const
{
    if (!current.keeps())
        return {};
    const int in = openRecord(current.path, O_RDONLY);
    if (in < 0)
        return {};
    struct stat status;
    QByteArray text;
    if (::fstat(in, &status) == 0)
        text = tailOf(in, status.st_size, readLimit());
    ::close(in);
    QVector<Payload> payloads;
    for (const QByteArray &kept : keptLines(text, current, now)) {
        Payload payload;
        if (parse(kept, &payload))
            payloads.append(payload);
    }
    return payloads;
}

bool SentRecord::erase()
{
    if (current.path.isEmpty())
        return false;
    close();
    sinceTrim = -1;
    const QByteArray temporary = QFile::encodeName(trimPathOf(current.path));
    if (::unlink(temporary.constData()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return false;
    const int held = openRecord(current.path, O_RDONLY);
    if (held < 0)
        return errno == ENOENT || errno == ENOTDIR;
    // Removed under the lock, so that an append waiting for it opens a fresh file. Whatever
    // the path names now goes, a file another process's trim put there included.
    PrivateFile::lockBounded(held, lockWaitMs);
    const bool removed =
        ::unlink(QFile::encodeName(current.path).constData()) == 0 || errno == ENOENT;
    ::close(held);
    return removed;
}

SentRecord::Payload SentRecord::made(const QDateTime &sentAt, const QByteArray &operation,
                                     const QByteArray &url, const QByteArray &body)
{
    Payload payload;
    payload.sentAt = sentAt.toUTC();
    payload.operation = QString::fromUtf8(operation);
    payload.destination = shownDestination(url);
    payload.body = QString::fromUtf8(body);
    return payload;
}

QString SentRecord::shownDestination(const QByteArray &url)
{
    // Nothing to take out or decode: as it is, without parsing it at every delivery.
    if (!url.contains("api_secret") && !url.contains('@') && !url.contains('%'))
        return QString::fromLatin1(url);
    return Ga4Endpoint::shown(QUrl::fromEncoded(url));
}

QByteArray SentRecord::line(const Payload &payload)
{
    QJsonObject object;
    object.insert(timeKey, payload.sentAt.toUTC().toString(Qt::ISODateWithMs));
    object.insert(operationKey, payload.operation);
    object.insert(destinationKey, payload.destination);
    object.insert(bodyKey, payload.body);
    // Compact JSON escapes every newline inside the strings, so the entry is one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

bool SentRecord::parse(const QByteArray &line, Payload *payload)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    for (const QLatin1String &key : {timeKey, operationKey, destinationKey, bodyKey}) {
        if (!object.value(key).isString())
            return false;
    }
    QDateTime time = QDateTime::fromString(object.value(timeKey).toString(), Qt::ISODateWithMs);
    if (!time.isValid())
        return false;
    payload->sentAt = time.toUTC();
    payload->operation = object.value(operationKey).toString();
    payload->destination = object.value(destinationKey).toString();
    payload->body = object.value(bodyKey).toString();
    return true;
}

QVector<SentRecord::Payload> SentRecord::kept(const QVector<Payload> &oldestFirst,
                                              const Settings &settings, const QDateTime &now)
{
    QByteArray text;
    for (const Payload &payload : oldestFirst)
        text += line(payload);
    QVector<Payload> newest;
    for (const QByteArray &kept : keptLines(text, settings, now)) {
        Payload payload;
        if (parse(kept, &payload))
            newest.append(payload);
    }
    return newest;
}

QVector<QByteArray> SentRecord::keptLines(const QByteArray &text, const Settings &settings,
                                          const QDateTime &now)
{
    QVector<QByteArray> newest;
    const qint64 mostAgeMs = qint64(settings.maxDays) * 24 * 3600 * 1000;
    qint64 bytes = 0;
    // From the end: the last complete line is the newest.
    int stop = text.lastIndexOf('\n');
    while (stop >= 0 && newest.size() < settings.maxEntries) {
        const int start = stop == 0 ? -1 : text.lastIndexOf('\n', stop - 1);
        const QByteArray candidate = text.mid(start + 1, stop - start - 1);
        stop = start;
        const QDateTime time = timeOf(candidate);
        if (!time.isValid() || time.msecsTo(now) > mostAgeMs)
            continue;
        bytes += candidate.size() + 1;
        if (bytes > maxKeptBytes)
            break;
        newest.append(candidate);
    }
    return newest;
}

QDateTime SentRecord::timeOf(const QByteArray &line)
{
    // The keys stand in order, "time" last: {"body":…,"destination":…,"operation":…,"time":"…"}
    constexpr char key[] = "\"time\":\"";
    if (!line.startsWith("{\"") || !line.endsWith("\"}"))
        return {};
    const int at = line.lastIndexOf(key);
    if (at < 0)
        return {};
    const int from = at + int(sizeof(key)) - 1;
    const QDateTime time = QDateTime::fromString(
        QString::fromLatin1(line.constData() + from, line.size() - from - 2), Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC() : QDateTime();
}

qint64 SentRecord::readLimit()
{
    return 2 * maxKeptBytes + (qint64(1) << 20);
}

} // namespace Ambervane
