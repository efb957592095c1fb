#ifndef JOURNAL_H
#define JOURNAL_H

#include "outboxlimits.h"

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

class QDateTime;

namespace Ambervane {

// The file every send is appended to when no URL is configured for its operation.
class Journal
{
public:
    using Fields = QVector<QPair<QString, QString>>;

    // The size at which the journal is started afresh (journal_max_bytes), and its range.
    static constexpr qint64 defaultMaxBytes = 16 * 1024 * 1024;
    static constexpr qint64 leastMaxBytes = OutboxLimits::maxEntryBytes;
    static constexpr qint64 mostMaxBytes = qint64(1) << 30;
    // A longer line is refused, as the outbox refuses a longer request.
    static constexpr qint64 maxLineBytes = OutboxLimits::maxEntryBytes;

    // The file stays open between lines while any journal object exists.
    explicit Journal(const QString &filePath, qint64 maxBytes = defaultMaxBytes);
    Journal(const Journal &other);
    Journal &operator=(const Journal &other) = default;
    ~Journal();

    QString filePath() const { return path; }
    // Where the journal goes when it is started afresh, replacing what was there.
    static QString previousPath(const QString &filePath);

    // Appends a complete line (see line()) and answers Ok, EntryTooLarge (a line longer than
    // maxLineBytes: nothing is written) or JournalFailed. The folder must be one StorePath
    // accepts and is created on demand; the file must be a private one (see PrivateFile) that
    // is empty or holds a journal, and a line left without its newline is ended before this
    // one. When the line would take the file past maxBytes, the file is renamed to
    // previousPath() first and a fresh one started. A write past the process's file size
    // limit fails like one on a full disk.
    int append(const QByteArray &line) const;

    // One compact JSON object with "time" (UTC, ISO 8601 with milliseconds), "operation" and
    // the fields as strings, ended by a single newline.
    static QByteArray line(const QDateTime &time, const QString &operation, const Fields &fields);

    // Whether the regular file open at fd (for reading) is a journal: its first line is a
    // JSON object with "time" and "operation", or a line cut short that begins as every
    // journal line does, with {" (or, as the whole file, is the start of that). Reads at most
    // a line's length, once a process for a file found to be a journal.
    static bool holdsJournal(int fd);

private:
    QString path;
    qint64 maxBytes;
};

} // namespace Ambervane

#endif // JOURNAL_H
