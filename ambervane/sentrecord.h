#ifndef SENTRECORD_H
#define SENTRECORD_H

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

namespace Ambervane {

// The user's own record of what the transport delivered: one compact JSON line per request a
// server accepted, appended to a private file in the application's state folder, so that an
// application can show its users what left their machine. Bounded by a number of entries, an
// age in days and a size; the file is trimmed to the bounds now and then (about once every
// maxEntries deliveries, never synced to disk), and every read applies them too. The file
// stays open between appends, so that an append costs a handful of system calls.
//
// Not thread-safe: SentRecordBook serialises the callers of a process. Several processes may
// append to one record; an exclusive flock (waited for at most lockWaitMs) keeps a trim from
// losing another process's line.
class SentRecord
{
public:
    // The record's name in the application's state folder.
    static constexpr char fileName[] = "sent.jsonl";
    // sent_record_entries: 0 keeps no record at all.
    static constexpr int defaultEntries = 100;
    static constexpr int mostEntries = 10000;
    // sent_record_days.
    static constexpr int defaultDays = 7;
    static constexpr int leastDays = 1;
    static constexpr int mostDays = 366;
    // The most the kept entries may take together, whatever the count allows: a Measurement
    // Protocol batch alone may be 130 kB.
    static constexpr qint64 maxKeptBytes = 4 * 1024 * 1024;
    // How long an append or a trim waits for another process's hold on the file.
    static constexpr int lockWaitMs = 100;

    struct Settings
    {
        QString path; // empty: no record is kept
        int maxEntries = defaultEntries;
        int maxDays = defaultDays;

        bool keeps() const { return !path.isEmpty() && maxEntries > 0; }
    };

    // One delivered request, as the record keeps it.
    struct Payload
    {
        QDateTime sentAt; // when its server accepted it, UTC
        QString operation; // sendGa3Event, sendGa4Hit or sendReportJson
        QString destination; // the URL without an API secret or a password
        QString body;

        bool operator==(const Payload &other) const
        {
            return sentAt == other.sentAt && operation == other.operation
                && destination == other.destination && body == other.body;
        }
    };

    explicit SentRecord(const Settings &settings);
    ~SentRecord();
    SentRecord(const SentRecord &) = delete;
    SentRecord &operator=(const SentRecord &) = delete;

    const Settings &settings() const { return current; }
    // New bounds for the same file; the next append trims to them.
    void setSettings(const Settings &settings);

    // Appends one entry and, when due, trims the file to the bounds. False when the record is
    // off or the file could not be written (a folder that may not hold it, anything but a
    // private file of this user at the path, a full disk).
    bool append(const Payload &payload);
    // What the record holds within its bounds at now, newest first. Reads at most the last
    // readLimit() bytes of the file; a line that is not one of the record's is skipped.
    QVector<Payload> read(const QDateTime &now) const;
    // Removes the file. True when no record is left.
    bool erase();

    // What an entry of a delivered request holds: the URL as shownDestination() gives it.
    static Payload made(const QDateTime &sentAt, const QByteArray &operation, const QByteArray &url,
                        const QByteArray &body);
    // The URL without any api_secret item and without a password, as text.
    static QString shownDestination(const QByteArray &url);
    // The entry as one line: {"time","operation","destination","body"}, ended by a newline.
    static QByteArray line(const Payload &payload);
    // The entry a line holds; false for a line that is not one of the record's.
    static bool parse(const QByteArray &line, Payload *payload);
    // Of entries oldest first, those the bounds keep at now: at most maxEntries, none older
    // than maxDays, at most maxKeptBytes of lines; newest first.
    static QVector<Payload> kept(const QVector<Payload> &oldestFirst, const Settings &settings,
                                 const QDateTime &now);
    // The same on the file's text, line by line without parsing more of each than its time:
    // the lines the bounds keep, newest first, each without its newline. A last line without
    // its newline (being written, or cut short) and a line without a time are not kept.
    static QVector<QByteArray> keptLines(const QByteArray &text, const Settings &settings,
                                         const QDateTime &now);
    // The time of a line of the record (its last key); invalid for any other line.
    static QDateTime timeOf(const QByteArray &line);
    // The most of a file that read() and a trim look at: the kept size twice, and a line.
    static qint64 readLimit();

private:
    // The file open for appending, as the path names it now: false when it cannot be.
    bool openNamed();
    void close();
    bool trim();

    Settings current;
    int fd = -1;
    // Where this object's last line ended, to know when others wrote after it.
    qint64 end = -1;
    // Lines appended since the file was last trimmed; -1 until this object has trimmed it once.
    int sinceTrim = -1;
};

} // namespace Ambervane

#endif // SENTRECORD_H
