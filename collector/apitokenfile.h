#ifndef APITOKENFILE_H
#define APITOKENFILE_H

// The API token kept in a file: its first line, from a regular file only its owner may read.

#include <QByteArray>
#include <QString>

class ApiTokenFile
{
public:
    static constexpr int minLength = 16;

    static bool read(const QString &path, QByteArray *token, QString *error);
};

#endif // APITOKENFILE_H
