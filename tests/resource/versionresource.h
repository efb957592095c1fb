#ifndef VERSIONRESOURCE_H
#define VERSIONRESOURCE_H

// Reads the version resource back from a compiled Windows resource file (.res, as rc.exe and
// windres write it): the VS_VERSIONINFO block of the first RT_VERSION resource, its fixed
// part and the strings of its first string table. Every offset is checked against the data:
// a short or malformed file gives an invalid result, never a read past its end.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QtGlobal>

namespace VersionResource {

struct VersionInfo
{
    bool valid = false;
    // VS_FIXEDFILEINFO, each version as its four parts, most significant first.
    quint16 fileVersion[4] = {};
    quint16 productVersion[4] = {};
    quint32 fileOs = 0;
    quint32 fileType = 0;
    // The key of the first string table ("040904B0") and its strings, trailing NULs removed.
    QString stringTable;
    QMap<QString, QString> strings;
    // VarFileInfo's Translation: language in the low word, code page in the high one.
    quint32 translation = 0;
};

VersionInfo read(const QByteArray &resourceFile);

} // namespace VersionResource

#endif // VERSIONRESOURCE_H
