#ifndef GA4SESSION_H
#define GA4SESSION_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>

namespace Ambervane {

// The GA4 session the reports of this installation belong to. A session starts with the first
// report and ends after timeoutMs without one; its state lives in "ga4_session" beside the
// client id, so a restart within the timeout continues it.
//
// The objects of one process that name the same folder share one state in memory: the file is
// read when the first of them marks a report, written at most every persistIntervalMs while
// reports come, and when the last of them goes. So a report costs no file rewrite; a process
// killed loses at most the last few seconds of it, and the next run's session continues all
// the same (its engagement time counts from the last report written).
class Ga4Session
{
public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    static constexpr qint64 timeoutMs = 30 * 60 * 1000;
    // The most the stored state lags behind the one in memory while reports come.
    static constexpr qint64 persistIntervalMs = 5000;

    struct State
    {
        qint64 sessionId = 0; // 0: no session yet
        qint64 lastReportMs = 0;
    };

    // What one report carries.
    struct Mark
    {
        qint64 sessionId = 0; // seconds since the epoch at the session's first report
        qint64 engagementTimeMs = 1; // since the session's previous report, at least 1
        qint64 reportTimeMs = 0;
    };

    // The rule: a report within timeoutMs of the previous one (either way, so a clock set back
    // a little does not end the session) continues its session. Any other report starts a
    // new session, with engagement time 1 and an id that differs from the previous one.
    static Mark advance(State &state, qint64 nowMs);

    static QByteArray stateText(const State &state);
    // A state without a session for text that is not a complete state.
    static State stateFromText(const QByteArray &text);

    static QString filePath(const QString &folder);

    // Without a clock the system clock is used. An empty folder, one StorePath refuses, one
    // where the state cannot be stored, or anything but a regular file of this user at the
    // file's name (left as it is, see PrivateFile) keeps the state in this object only.
    explicit Ga4Session(const QString &folder, Clock clock = {});
    Ga4Session(const Ga4Session &other);
    Ga4Session &operator=(const Ga4Session &) = delete;
    // The last object of the folder writes the state that is not written yet.
    ~Ga4Session();

    // One report made now: advances the state (read first, if this process has not yet) and
    // writes it when it was last written persistIntervalMs ago or more.
    Mark mark();

private:
    struct Shared;
    // Never destroyed: objects may go while the process runs its static destructors.
    static std::map<QString, Shared *> &sharedStates();

    QString folder;
    Clock clock;
    // The state of a folder that cannot hold it, for this object alone.
    State memory;
    Shared *shared = nullptr; // null for such a folder
};

} // namespace Ambervane

#endif // GA4SESSION_H
