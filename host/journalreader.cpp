#include "journalreader.h"

#include "transportsettings.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

JournalReader::JournalReader(const QString &filePath)
    : path(filePath)
{ }

QString JournalReader::defaultPath()
{
    // Where the stand-in transport writes it, from the same settings.
    return Ambervane::TransportSettings::fromEnvironment().journalPath;
}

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
    offset += end + 1;

    return text.left(end).split('\n');
}
