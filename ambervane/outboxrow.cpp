// Reading an outbox statement's result columns by name, and binding its text parameters.
#include "outboxrow.h"

#include <sqlite3.h>

#include <cstring>

namespace Ambervane {

// Scans the statement's columns on each call, comparing names exactly, case included; if two
// columns share a name, the first one wins.
int OutboxRow::column(const char *name) const
{
    const int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        const char *named = sqlite3_column_name(statement, i);
        // SQLite returns a null name when it runs out of memory, and strcmp must not be given one.
        if (named && std::strcmp(named, name) == 0)
            return i;
    }
    Q_ASSERT_X(false, "OutboxRow", name);
    return -1;
}

qint64 OutboxRow::integer(const char *name) const
{
    const int at = column(name);
    return at < 0 ? 0 : sqlite3_column_int64(statement, at);
}

double OutboxRow::real(const char *name) const
{
    const int at = column(name);
    return at < 0 ? 0 : sqlite3_column_double(statement, at);
}

QByteArray OutboxRow::bytes(const char *name) const
{
    const int at = column(name);
    if (at < 0)
        return QByteArray();
    // The blob is fetched before its length, the order SQLite advises, since fetching may convert
    // the value. The array is a deep copy, so it stays valid after the next step or reset.
    const auto *data = static_cast<const char *>(sqlite3_column_blob(statement, at));
    return QByteArray(data, sqlite3_column_bytes(statement, at));
}

void OutboxRow::bindText(sqlite3_stmt *statement, int index, const QByteArray &text)
{
    sqlite3_bind_text(statement, index, text.constData(), text.size(), SQLITE_STATIC);
}

} // namespace Ambervane
