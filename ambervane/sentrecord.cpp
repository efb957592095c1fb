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

// Every entry of the text, oldest first; lines that are no entry are skipped. *lines counts
// every line, entry or not.
QVector<SentRecord::Payload> entriesOf(const QByteArray &text, int *lines = nullptr)
{
    QVector<SentRecord::Payload> entries;
    int count = 0;
    int start = 0;
    while (start < text.size()) {
        int end = text.indexOf('\n', start);
        // A last line without its newline is one being written, or cut short: not yet an entry.
        if (end < 0)
            break;
        ++count;
        SentRecord::Payload payload;
        if (SentRecord::parse(text.mid(start, end - start), &payload))
            entries.append(payload);
        start = end + 1;
    }
    if (lines)
        *lines = count;
    return entries;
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

void SentRecord::setSettings(const Settings &settings)
{
    if (settings.maxEntries < current.maxEntries || settings.maxDays < current.maxDays)
        sinceTrim = -1;
    current = settings;
}

bool SentRecord::append(const Payload &payload)
{
    if (!current.keeps())
        return false;
    const QString folder = QFileInfo(current.path).absolutePath();
    if (!StorePath::folder(folder) || !PrivateFile::makeFolder(folder))
        return false;

    // The file named now: a trim or an erase of another process may replace or remove it
    // between the open and the lock, and a line written into the old file would be lost.
    int fd = -1;
    struct stat status;
    for (int attempt = 0;; ++attempt) {
        fd = openRecord(current.path, O_RDWR | O_APPEND | O_CREAT);
        if (fd < 0)
            return false;
        const bool locked = PrivateFile::lockBounded(fd, lockWaitMs);
        if (::fstat(fd, &status) != 0) {
            ::close(fd);
            return false;
        }
        if (!locked || attempt == 2 || PrivateFile::stillNamed(current.path, status))
            break;
        ::close(fd);
    }
    // A line cut short is ended first, so that it never swallows this one.
    const QByteArray text =
        (PrivateFile::endsInsideLine(fd, status.st_size) ? QByteArray("\n") : QByteArray())
        + line(payload);
    const bool written = writeAll(fd, text);
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    if (!written || !closed)
        return false;

    const int interval = std::max(current.maxEntries, leastTrimInterval);
    if (sinceTrim >= 0)
        ++sinceTrim;
    if (sinceTrim < 0 || sinceTrim >= interval || status.st_size + text.size() > 2 * maxKeptBytes)
        trim();
    return true;
}

bool SentRecord::trim()
{
    const int fd = openRecord(current.path, O_RDONLY);
    if (fd < 0) {
        // Nothing there (erased meanwhile): nothing to trim.
        if (errno == ENOENT)
            sinceTrim = 0;
        return errno == ENOENT;
    }
    struct stat status;
    bool ok = PrivateFile::lockBounded(fd, lockWaitMs) && ::fstat(fd, &status) == 0
        && PrivateFile::stillNamed(current.path, status);
    if (ok) {
        const QByteArray text = tailOf(fd, status.st_size, readLimit());
        int lines = 0;
        const QVector<Payload> all = entriesOf(text, &lines);
        const QVector<Payload> newest = kept(all, current, QDateTime::currentDateTimeUtc());
        // Rewritten only when it holds more than the bounds keep.
        if (qint64(text.size()) != qint64(status.st_size) || lines != newest.size()) {
            QByteArray rewritten;
            for (auto it = newest.crbegin(); it != newest.crend(); ++it)
                rewritten += line(*it);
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
        }
    }
    ::close(fd);
    if (ok)
        sinceTrim = 0;
    return ok;
}

QVector<SentRecord::Payload> SentRecord::read(const QDateTime &now) const
{
    if (!current.keeps())
        return {};
    const int fd = openRecord(current.path, O_RDONLY);
    if (fd < 0)
        return {};
    struct stat status;
    QByteArray text;
    if (::fstat(fd, &status) == 0)
        text = tailOf(fd, status.st_size, readLimit());
    ::close(fd);
    return kept(entriesOf(text), current, now);
}

bool SentRecord::erase()
{
    if (current.path.isEmpty())
        return false;
    sinceTrim = -1;
    const QByteArray temporary = QFile::encodeName(trimPathOf(current.path));
    if (::unlink(temporary.constData()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return false;
    const int fd = openRecord(current.path, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR;
    // Removed under the lock, so that an append waiting for it opens a fresh file. Whatever
    // the path names now goes, a file another process's trim put there included.
    PrivateFile::lockBounded(fd, lockWaitMs);
    const bool removed =
        ::unlink(QFile::encodeName(current.path).constData()) == 0 || errno == ENOENT;
    ::close(fd);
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
    QVector<Payload> newest;
    const qint64 mostAgeMs = qint64(settings.maxDays) * 24 * 3600 * 1000;
    qint64 bytes = 0;
    for (auto it = oldestFirst.crbegin(); it != oldestFirst.crend(); ++it) {
        if (newest.size() >= settings.maxEntries)
            break;
        if (it->sentAt.msecsTo(now) > mostAgeMs)
            continue;
        bytes += line(*it).size();
        if (bytes > maxKeptBytes)
            break;
        newest.append(*it);
    }
    return newest;
}

qint64 SentRecord::readLimit()
{
    return 2 * maxKeptBytes + (qint64(1) << 20);
}

} // namespace Ambervane
