/*
 * Makes a store file ready for use and refuses one that is not a store, with a message for the
 * user. For a writer the order is makeFile(), openWriter(), checkSchema(); a reader needs only
 * checkSchema() with mayCreate false. The checks rest on intValue(), whose -1 means that the value
 * could not be read.
 */
#include "sqlitesetup.h"

#include "privatefile.h"
#include "sqliteschema.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// "KIVC": tells a store of ours from any other SQLite file.
constexpr int applicationId = 0x4b495643;
const char userVersion[] = "PRAGMA user_version";

qint64 intValue(SqliteConnection &connection, const char *sql)
{
    StoreError error;
    SqliteStatement statement = connection.prepare(sql, &error);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(statement.get(), 0);
}

QString notDatabase(const QString &path)
{
    return QStringLiteral("%1 is not an SQLite database: name another store with --store")
        .arg(path);
}

} // namespace

namespace SqliteSetup {

// The descriptor is closed before SQLite opens the file, since on POSIX closing any descriptor of
// a file drops the locks the process holds on it. A newly made file is empty, which SQLite reads
// as a database with no tables and version 0.
bool makeFile(const QString &path, QString *error)
{
    const QFileInfo file(path);
    if (!Ambervane::PrivateFile::makeFolder(file.absolutePath())) {
        *error = QStringLiteral("cannot make the folder %1: name another store with --store")
                     .arg(file.absolutePath());
        return false;
    }
    // Made (or checked) as a private file before SQLite opens it; SQLite gives its log files
    // the same mode.
    const int fd = Ambervane::PrivateFile::open(path, O_RDWR | O_CREAT);
    if (fd < 0) {
        *error = QStringLiteral("cannot open the store %1 as a regular file of this user: name "
                                "another with --store")
                     .arg(path);
        return false;
    }
    ::close(fd);
    return true;
}

bool openWriter(SqliteConnection &writer, const QString &path, bool fullSync, int busyTimeoutMs,
                QString *error)
{
    StoreError failure =
        writer.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!failure.failed()) {
        // Set before the first read, so that a lock held by another process is waited for rather
        // than turning up as -1 from intValue().
        sqlite3_busy_timeout(writer.handle(), busyTimeoutMs);
        // A file that is no database says so before any setting is tried on it.
        if (intValue(writer, userVersion) < 0) {
            *error = notDatabase(path);
            return false;
        }
        failure = writer.exec(SqliteSchema::pragmas(fullSync).constData());
    }
    if (failure.failed()) {
        *error = QStringLiteral("cannot open the store %1: %2").arg(path, failure.message);
        return false;
    }
    return true;
}

bool checkSchema(SqliteConnection &connection, const QString &path, bool mayCreate, QString *error)
{
    const qint64 version = intValue(connection, userVersion);
    const qint64 application = intValue(connection, "PRAGMA application_id");
    const qint64 tables = intValue(connection, "SELECT COUNT(*) FROM sqlite_master");
    // application needs no test here: its -1 fails the comparison with applicationId below.
    if (version < 0 || tables < 0) {
        *error = notDatabase(path);
        return false;
    }
    if (version == 0 && tables == 0 && mayCreate) {
        // One transaction, so that the file gets its tables and both header values together or not
        // at all. A process stopped halfway leaves version 0 and no tables, and the next start
        // comes here again.
        const QByteArray make = "BEGIN IMMEDIATE;" + SqliteSchema::create()
            + "PRAGMA user_version = " + QByteArray::number(SqliteSchema::version)
            + ";PRAGMA application_id = " + QByteArray::number(applicationId) + ";COMMIT;";
        const StoreError failure = connection.exec(make.constData());
        if (failure.failed()) {
            // sqlite3_exec() stops at the statement that fails, which can leave the transaction
            // open.
            connection.exec("ROLLBACK");
            *error = QStringLiteral("cannot make the tables of %1: %2").arg(path, failure.message);
            return false;
        }
        return true;
    }
    if (application != applicationId) {
        *error = QStringLiteral("%1 is a database of another program, not a kivcollect store: "
                                "name another with --store")
                     .arg(path);
        return false;
    }
    // Compared after the application id, as another program's database may well carry the same
    // user_version.
    if (version != SqliteSchema::version) {
        *error = QStringLiteral("%1 is a store of another kivcollect version (%2, this one reads "
                                "%3): use that version")
                     .arg(path)
                     .arg(version)
                     .arg(SqliteSchema::version);
        return false;
    }
    return true;
}

} // namespace SqliteSetup
