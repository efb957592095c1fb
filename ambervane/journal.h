#ifndef JOURNAL_H
#define JOURNAL_H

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

    explicit Journal(const QString &filePath);

    QString filePath() const { return path; }

    // Appends a complete line (see line()) and answers Ok or JournalFailed. The folder is
    // created on demand; the file must be a private one (see PrivateFile), and a line left
    // without its newline is ended before this one.
    int append(const QByteArray &line) const;

    // One compact JSON object with "time" (UTC, ISO 8601 with milliseconds), "operation" and
    // the fields as strings, ended by a single newline.
    static QByteArray line(const QDateTime &time, const QString &operation, const Fields &fields);

private:
    QString path;
};

} // namespace Ambervane

#endif // JOURNAL_H
