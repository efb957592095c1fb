#ifndef TRANSPORTSETTINGS_H
#define TRANSPORTSETTINGS_H

#include "journal.h"
#include "outboxlimits.h"
#include "sendbudget.h"
#include "sentrecord.h"

#include <QByteArray>
#include <QString>

namespace Ambervane {

class ConfigSource;

// Where each operation goes, as the settings say when an object is created.
struct TransportSettings
{
    // A request posted directly, on the caller's thread, when the outbox cannot take it: the
    // send's budget (sendbudget.h), which larger settings are held to.
    static constexpr int defaultConnectTimeoutMs = SendBudget::directConnectMs;
    static constexpr int defaultTimeoutMs = SendBudget::directTotalMs;
    // How long the sender may go on delivering what is due once the last object is gone. The
    // window runs on the sender's thread, not the caller's; a process that exits waits for it.
    static constexpr int defaultFlushMs = 500;
    // A host's exit waits no longer than this for the sender.
    static constexpr int mostFlushMs = 1000;

    // From the environment and the configuration file in use.
    static TransportSettings fromEnvironment();
    static TransportSettings fromSource(const ConfigSource &config);
    // A positive number of milliseconds, or the fallback for anything else.
    static int timeoutFromText(const QByteArray &text, int fallback);
    // An integer from least to most, or the fallback for anything else.
    static qint64 numberFromText(const QByteArray &text, qint64 least, qint64 most,
                                 qint64 fallback);
    // The outbox beside the journal, unless AMBERVANE_OUTBOX names one. Not checked.
    static QString outboxPathFor(const QString &variable, const QString &journalPath);
    // "1" or "true" on, "0", "false" or nothing off; *valid is false for anything else (off).
    static bool switchFromText(const QByteArray &text, bool *valid);

    bool delivers() const { return !ga3Url.isEmpty() || !ga4Url.isEmpty() || !reportUrl.isEmpty(); }

    // The journal named by the settings is kept even when StorePath refuses it: its sends then
    // answer JournalFailed, rather than landing somewhere the user did not name.
    QString journalPath; // empty when no location is known
    qint64 journalMaxBytes = Journal::defaultMaxBytes;
    QByteArray ga3Url; // empty: journal instead
    QByteArray ga4Url;
    QByteArray reportUrl;
    // Added to Measurement Protocol requests when they are sent, never stored with them.
    QByteArray ga4ApiSecret;
    // Measurement Protocol hits go to the validation server of the GA4 URL's host.
    bool ga4Validate = false;
    int connectTimeoutMs = defaultConnectTimeoutMs;
    int timeoutMs = defaultTimeoutMs;

    // Where the application's own files live (the journal's folder by default): the client
    // id, the GA4 session, the outbox unless it is shared.
    QString stateFolder;
    // One outbox for every application of the user, in the transport's data folder.
    bool sharedOutbox = false;
    // The outbox every application shared before each had its own, when it is there: its
    // entries are delivered too.
    QString legacyOutboxPath;
    // Entries of a lane no longer configured are kept this long, then dropped as orphaned.
    static constexpr qint64 defaultOrphanGraceS = 24 * 3600;
    static constexpr qint64 mostOrphanGraceS = qint64(366) * 24 * 3600;
    qint64 orphanGraceS = defaultOrphanGraceS;
    // Requests one lane (an operation's URL) may have out at once. One keeps the lane's
    // order at its server and leaves at most one delivered entry per lane behind after a
    // kill; more let one slow answer not hold the rest, at the price of both (at most this many
    // copies per lane, and answers in any order).
    static constexpr int defaultLaneRequests = 1;
    static constexpr int mostLaneRequests = 16;
    int laneRequests = defaultLaneRequests;

    // Empty when no location is known or StorePath refuses it: then there is no outbox, and
    // a send with a URL posts at once.
    QString outboxPath;
    // An outbox path StorePath refused, and why, for a tool that reports on the outbox.
    QString refusedOutboxPath;
    QString outboxRefusal;
    OutboxLimits limits;
    int flushMs = defaultFlushMs;

    // What the transport delivered, kept for the user in the application's state folder
    // (SentRecord::fileName); no path without a state folder.
    SentRecord::Settings sentRecord;
};

} // namespace Ambervane

#endif // TRANSPORTSETTINGS_H
