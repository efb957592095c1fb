#ifndef JOURNALREADER_H
#define JOURNALREADER_H

#include <QByteArray>
#include <QList>
#include <QString>

// Reads the lines the transport appends to its journal, from a point on. The journal is the
// one the transport's settings name (HostConfiguration).
class JournalReader
{
public:
    explicit JournalReader(const QString &filePath);

    QString filePath() const { return path; }

    // Starts reading at the current end of the journal, or at its start when there is none.
    void skipExisting();
    // The complete lines appended since the last read, without their newlines. A line still
    // being written is left for the next read.
    QList<QByteArray> readNew();

private:
    QString path;
    qint64 offset = 0;
};

#endif // JOURNALREADER_H
