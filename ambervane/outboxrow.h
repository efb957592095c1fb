#ifndef OUTBOXROW_H
#define OUTBOXROW_H

#include <QByteArray>

struct sqlite3_stmt;

namespace Ambervane {

// The current result row of an outbox statement, its columns read by the names the statement's
// SQL gives them (outboxstatements.cpp), so that a column added or moved there cannot shift
// what the code reads. A name the row does not have reads as 0 or empty (and asserts in a debug
// build).
class OutboxRow
{
public:
    explicit OutboxRow(sqlite3_stmt *statement)
        : statement(statement)
    { }

    qint64 integer(const char *name) const;
    double real(const char *name) const;
    QByteArray bytes(const char *name) const;

    // Binds text (or a blob's bytes as text) without copying: it must outlive the step.
    static void bindText(sqlite3_stmt *statement, int index, const QByteArray &text);

private:
    int column(const char *name) const;

    sqlite3_stmt *statement;
};

} // namespace Ambervane

#endif // OUTBOXROW_H
