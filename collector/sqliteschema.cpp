#include "sqliteschema.h"

#include <sqlite3.h>

namespace {

// Big caches and memory-mapped reads for the questions; temporary B-trees of GROUP BY in
// memory.
const char cachePragmas[] = "PRAGMA cache_size = -32768;"
                            "PRAGMA mmap_size = 268435456;"
                            "PRAGMA temp_store = MEMORY;";

// Text as UTF-8; a null QString as NULL.
bool bindText(sqlite3_stmt *statement, int index, const QString &text)
{
    if (text.isNull())
        return sqlite3_bind_null(statement, index) == SQLITE_OK;
    const QByteArray utf8 = text.toUtf8();
    return sqlite3_bind_text(statement, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT)
        == SQLITE_OK;
}

// The row's own bytes, which outlive the statement's step.
bool bindBytes(sqlite3_stmt *statement, int index, const QByteArray &text)
{
    if (text.isNull())
        return sqlite3_bind_null(statement, index) == SQLITE_OK;
    return sqlite3_bind_text(statement, index, text.constData(), text.size(), SQLITE_STATIC)
        == SQLITE_OK;
}

template<typename T>
bool bindOptional(sqlite3_stmt *statement, int index, const std::optional<T> &value)
{
    return (value ? sqlite3_bind_int64(statement, index, sqlite3_int64(*value))
                  : sqlite3_bind_null(statement, index))
        == SQLITE_OK;
}

} // namespace

namespace SqliteSchema {

QByteArray create()
{
    // Days are UTC day numbers (days since 1970-01-01); times milliseconds since the epoch.
    // made_at is null when the report carried no Ambervane-Made-At; the day then is that of
    // received_at. One index covers every question, so that none reads the table's rows:
    // product and day first (new rows land near its end), then the installation for the
    // distinct counts and the retention's lookups, then the columns the questions group by.
    return "CREATE TABLE events ("
           " id INTEGER PRIMARY KEY,"
           " key TEXT NOT NULL UNIQUE,"
           " made_at INTEGER,"
           " received_at INTEGER NOT NULL,"
           " day INTEGER NOT NULL,"
           " product TEXT NOT NULL,"
           " product_version TEXT NOT NULL,"
           " installation TEXT,"
           " cross_end_id TEXT,"
           " event_type TEXT,"
           " category TEXT,"
           " action TEXT,"
           " labels TEXT NOT NULL,"
           " key_point TEXT,"
           " func_step INTEGER,"
           " core_func_name TEXT,"
           " is_new INTEGER,"
           " is_login INTEGER,"
           " is_vip INTEGER,"
           " entry TEXT,"
           " brand TEXT,"
           " model TEXT,"
           " source_type TEXT,"
           " os TEXT,"
           " qt_version TEXT,"
           " has_account INTEGER NOT NULL,"
           " email TEXT,"
           " phone TEXT);"
           "CREATE INDEX events_by_day ON events (product, day, installation, entry, is_new,"
           " product_version, category, action, core_func_name, func_step);"
           "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;";
}

const char insertEvent[] =
    "INSERT OR IGNORE INTO events (key, made_at, received_at, day, product, product_version,"
    " installation, cross_end_id, event_type, category, action, labels, key_point, func_step,"
    " core_func_name, is_new, is_login, is_vip, entry, brand, model, source_type, os, qt_version,"
    " has_account, email, phone)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18,"
    " ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27)";

const char addCounter[] = "INSERT INTO counters (name, value) VALUES (?1, ?2)"
                          " ON CONFLICT (name) DO UPDATE SET value = value + excluded.value";

bool bindRow(sqlite3_stmt *statement, const EventRow &row)
{
    static const QByteArray noLabels("[]");
    return bindBytes(statement, 1, row.key) && bindOptional(statement, 2, row.madeAtMs)
        && sqlite3_bind_int64(statement, 3, row.receivedAtMs) == SQLITE_OK
        && sqlite3_bind_int64(statement, 4, row.day) == SQLITE_OK
        && bindText(statement, 5, row.product) && bindText(statement, 6, row.productVersion)
        && (row.installation.isEmpty() ? sqlite3_bind_null(statement, 7) == SQLITE_OK
                                       : bindBytes(statement, 7, row.installation))
        && bindText(statement, 8, row.crossEndId) && bindText(statement, 9, row.eventType)
        && bindText(statement, 10, row.category) && bindText(statement, 11, row.action)
        && bindBytes(statement, 12, row.labels.isNull() ? noLabels : row.labels)
        && bindText(statement, 13, row.keyPoint) && bindOptional(statement, 14, row.funcStep)
        && bindText(statement, 15, row.coreFuncName) && bindOptional(statement, 16, row.isNew)
        && bindOptional(statement, 17, row.isLogin) && bindOptional(statement, 18, row.isVip)
        && bindText(statement, 19, row.entry) && bindText(statement, 20, row.brand)
        && bindText(statement, 21, row.model) && bindText(statement, 22, row.sourceType)
        && bindText(statement, 23, row.os) && bindText(statement, 24, row.qtVersion)
        && sqlite3_bind_int(statement, 25, row.hasAccount ? 1 : 0) == SQLITE_OK
        && bindText(statement, 26, row.email) && bindText(statement, 27, row.phone);
}

QByteArray pragmas(bool full)
{
    // WAL: readers never wait for the writer. A transaction is durable against a killed
    // process once committed with either setting; FULL also syncs the log at every commit, so
    // that a power cut loses nothing acknowledged.
    return QByteArray("PRAGMA journal_mode = WAL;"
                      "PRAGMA synchronous = ")
        + (full ? "FULL" : "NORMAL") + ';' + cachePragmas;
}

QByteArray readerPragmas()
{
    return QByteArray("PRAGMA query_only = 1;") + cachePragmas;
}

} // namespace SqliteSchema
