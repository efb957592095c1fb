#include "ga4session.h"

#include "filesizesignal.h"
#include "privatefile.h"
#include "storepath.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <mutex>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Ambervane {

namespace {

// The objects of one process share a folder's state; the lock keeps their advances apart.
std::mutex sessionLock;

const QLatin1String sessionIdKey("session_id");
const QLatin1String lastReportKey("last_report_ms");

// The state file is a few dozen bytes; anything longer is not one.
constexpr int maxStateSize = 256;

// The state is read and written as a private file (see PrivateFile): a link, a FIFO, a
// folder, a device or another user's file at its name is neither read nor replaced.
QByteArray readState(const QString &path)
{
    const int fd = PrivateFile::open(path, O_RDONLY);
    if (fd < 0)
        return {};
    char buffer[maxStateSize + 1];
    qint64 size = 0;
    while (size < qint64(sizeof buffer)) {
        const ssize_t got = ::read(fd, buffer + size, sizeof buffer - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += got;
    }
    ::close(fd);
    return size > maxStateSize ? QByteArray() : QByteArray(buffer, int(size));
}

// Written beside the file and renamed over it, so a reader sees the old or the new state.
bool writeState(const QString &path, const QByteArray &text)
{
    if (!PrivateFile::acceptable(path))
        return false;
    const QString temporary = path + QLatin1Char('.') + QString::number(::getpid());
    const int fd = PrivateFile::open(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return false;
    qint64 written = 0;
    {
        const FileSizeSignalGuard guard;
        while (written < text.size()) {
            const ssize_t put =
                ::write(fd, text.constData() + written, size_t(text.size() - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                break;
            written += put;
        }
    }
    const bool complete = ::close(fd) == 0 && written == text.size();
    const QByteArray from = QFile::encodeName(temporary);
    if (!complete || ::rename(from.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(from.constData());
        return false;
    }
    return true;
}

qint64 positiveInteger(const QJsonValue &value)
{
    // JSON numbers are doubles; the times here stay far below 2^53, where they are exact.
    const double number = value.toDouble(-1);
    return number >= 1 && number < 9007199254740992.0 && number == qint64(number) ? qint64(number)
                                                                                  : 0;
}

} // namespace

Ga4Session::Mark Ga4Session::advance(State &state, qint64 nowMs)
{
    Mark mark;
    mark.reportTimeMs = nowMs;
    const qint64 gap = nowMs - state.lastReportMs;
    if (state.sessionId > 0 && gap < timeoutMs && -gap < timeoutMs) {
        mark.sessionId = state.sessionId;
        mark.engagementTimeMs = qMax<qint64>(1, gap);
    } else {
        mark.sessionId = nowMs / 1000;
        // Only a clock set back by more than the timeout can meet the previous id again.
        if (mark.sessionId == state.sessionId)
            ++mark.sessionId;
        mark.engagementTimeMs = 1;
    }
    state.sessionId = mark.sessionId;
    state.lastReportMs = nowMs;
    return mark;
}

QByteArray Ga4Session::stateText(const State &state)
{
    const QJsonObject object{{sessionIdKey, state.sessionId}, {lastReportKey, state.lastReportMs}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

Ga4Session::State Ga4Session::stateFromText(const QByteArray &text)
{
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    State state;
    state.sessionId = positiveInteger(object.value(sessionIdKey));
    state.lastReportMs = positiveInteger(object.value(lastReportKey));
    if (state.sessionId == 0 || state.lastReportMs == 0)
        return {};
    return state;
}

QString Ga4Session::filePath(const QString &folder)
{
    return folder + QLatin1String("/ga4_session");
}

// A folder's state in this process, for as long as an object names it.
struct Ga4Session::Shared
{
    int objects = 0;
    bool loaded = false;
    bool unwritten = false;
    qint64 writtenMs = 0;
    State state;
};

std::map<QString, Ga4Session::Shared *> &Ga4Session::sharedStates()
{
    static auto *states = new std::map<QString, Shared *>;
    return *states;
}

namespace {

bool storable(const QString &folder)
{
    return !folder.isEmpty() && StorePath::folder(folder);
}

void write(const QString &folder, const Ga4Session::State &state)
{
    if (PrivateFile::makeFolder(folder))
        writeState(Ga4Session::filePath(folder), Ga4Session::stateText(state));
}

} // namespace

Ga4Session::Ga4Session(const QString &folder, Clock clock)
    : folder(folder)
    , clock(clock ? std::move(clock) : Clock(&QDateTime::currentMSecsSinceEpoch))
{
    if (!storable(folder))
        return;
    std::lock_guard<std::mutex> locker(sessionLock);
    Shared *&found = sharedStates()[folder];
    if (!found)
        found = new Shared;
    shared = found;
    ++shared->objects;
}

Ga4Session::Ga4Session(const Ga4Session &other)
    : folder(other.folder)
    , clock(other.clock)
    , memory(other.memory)
    , shared(other.shared)
{
    if (!shared)
        return;
    std::lock_guard<std::mutex> locker(sessionLock);
    ++shared->objects;
}

Ga4Session::~Ga4Session()
{
    if (!shared)
        return;
    std::lock_guard<std::mutex> locker(sessionLock);
    if (--shared->objects > 0)
        return;
    if (shared->unwritten)
        write(folder, shared->state);
    sharedStates().erase(folder);
    delete shared;
}

Ga4Session::Mark Ga4Session::mark()
{
    std::lock_guard<std::mutex> locker(sessionLock);
    const qint64 now = clock();
    if (!shared)
        return advance(memory, now);

    if (!shared->loaded) {
        // A missing or damaged file starts a new session. The first report's state waits for
        // the interval like the rest: a process's first report, often made on a host's GUI
        // thread, pays no file rewrite either.
        shared->state = stateFromText(readState(filePath(folder)));
        shared->loaded = true;
        shared->writtenMs = now;
    }
    const Mark mark = advance(shared->state, now);
    const qint64 since = now - shared->writtenMs;
    if (since >= persistIntervalMs || since < 0) {
        write(folder, shared->state);
        shared->writtenMs = now;
        shared->unwritten = false;
    } else {
        shared->unwritten = true;
    }
    return mark;
}

} // namespace Ambervane
