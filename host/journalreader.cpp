/*
 * Follows a growing file by a byte offset that readNew() moves past complete lines.
 */
#include "journalreader.h"

#include <QFile>
#include <QFileInfo>

JournalReader::JournalReader(const QString &filePath)
    : path(filePath)
{ }

void JournalReader::skipExisting()
{
    const QFileInfo info(path);
    offset = info.isFile() ? info.size() : 0;
}

QList<QByteArray> JournalReader::readNew()
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A journal that shrank was started afresh: all of it is new.
    if (file.size() < offset)
        offset = 0;
    if (!file.seek(offset))
        return {};
    const QByteArray text = file.readAll();
    const int end = text.lastIndexOf('\n');
    if (end < 0)
        return {};
    // For "a\nb\nc" end is 3: the offset moves by 4, and "c" is read again next time.
    offset += end + 1;

    return text.left(end).split('\n');
}
