#ifndef SQLITESETUP_H
#define SQLITESETUP_H

// What an SQLite store needs before its first write or question: its file made private before
// SQLite opens it, the writer's connection settings, and the tables made in an empty file or
// checked in one there is (a store of ours, by its application id, of this version, by its
// user_version). Each failure says what to fix.

#include "sqliteconnection.h"

#include <QString>

namespace SqliteSetup {

// Makes the file (mode 0600, its folder 0700), or checks it is a regular file of this user.
bool makeFile(const QString &path, QString *error);
// Opens the writer's connection to the file at path and gives it the pragmas of every
// connection; fullSync: synchronous = FULL.
bool openWriter(SqliteConnection &writer, const QString &path, bool fullSync, int busyTimeoutMs,
                QString *error);
// Checks that the file is a store of this version; mayCreate: makes the tables in an empty
// one.
bool checkSchema(SqliteConnection &connection, const QString &path, bool mayCreate, QString *error);

} // namespace SqliteSetup

#endif // SQLITESETUP_H
