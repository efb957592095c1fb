#ifndef GA4SESSION_H
#define GA4SESSION_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace Ambervane {

// The GA4 session the reports of this installation belong to. A session starts with the first
// report and ends after timeoutMs without one; its state lives in "ga4_session" beside the
// client id, so a restart within the timeout continues it.
class Ga4Session
{
public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    static constexpr qint64 timeoutMs = 30 * 60 * 1000;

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

    // One report made now: reads the stored state, advances it and stores it again.
    Mark mark();

private:
    QString folder;
    Clock clock;
    State memory;
};

} // namespace Ambervane

#endif // GA4SESSION_H
