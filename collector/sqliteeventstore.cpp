/*
 * Stores event rows and counters in SQLite and answers questions from them. open() checks or
 * creates the file and prepares the two statements that write() reuses; for a read-only store it
 * checks one pooled reader and leaves insert null, which write() and deleteBefore() take as the
 * sign that nothing may be changed. Changes run on writer between BEGIN IMMEDIATE and COMMIT, or
 * end in rollback(). ask() and counts() borrow a reader, finalize their statement, then give the
 * reader back; after an error the reader is dropped and closed instead.
 */
#include "sqliteeventstore.h"

#include "collectorlogging.h"
#include "questioncatalog.h"
#include "sqlitequestions.h"
#include "sqliteschema.h"
#include "sqlitesetup.h"

#include <QFileInfo>

#include <sqlite3.h>

namespace {

QVariant cell(sqlite3_stmt *statement, int column)
{
    // NULL and blobs fall to the default and become an invalid QVariant, so NULL stays distinct
    // from 0 and from empty text.
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    case SQLITE_TEXT:
        return QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
            sqlite3_column_bytes(statement, column));
    default:
        break;
    }
    return QVariant();
}

} // namespace

SqliteEventStore::SqliteEventStore(const Options &options)
    : options(options)
    , readers(options.path, options.busyTimeoutMs)
{ }

SqliteEventStore::~SqliteEventStore() = default;

std::unique_ptr<SqliteEventStore> SqliteEventStore::open(const Options &options, QString *error)
{
    std::unique_ptr<SqliteEventStore> store(new SqliteEventStore(options));
    const QFileInfo file(options.path);
    if (options.readOnly) {
        if (!file.exists()) {
            *error = QStringLiteral("there is no store at %1: name one with --store, or start "
                                    "kivcollect serve to make it")
                         .arg(options.path);
            return nullptr;
        }
        // One reader now, so that a file that is no store says so at once.
        StoreError failure;
        std::unique_ptr<SqliteConnection> reader = store->readers.borrow(&failure);
        if (!reader) {
            *error =
                QStringLiteral("cannot read the store %1: %2").arg(options.path, failure.message);
            return nullptr;
        }
        if (!SqliteSetup::checkSchema(*reader, options.path, false, error))
            return nullptr;
        store->readers.giveBack(std::move(reader));
        return store;
    }
    if (!SqliteSetup::makeFile(options.path, error) || !store->openWriter(error))
        return nullptr;
    return store;
}

bool SqliteEventStore::openWriter(QString *error)
{
    if (!SqliteSetup::openWriter(writer, options.path, options.fullSync, options.busyTimeoutMs,
                                 error)
        || !SqliteSetup::checkSchema(writer, options.path, true, error))
        return false;
    StoreError failure;
    // Prepared after checkSchema(), because preparing needs the tables to exist. If the first
    // statement fails the second is not tried, so failure still holds the first error.
    insert = writer.prepare(SqliteSchema::insertEvent, &failure);
    if (insert)
        addCounter = writer.prepare(SqliteSchema::addCounter, &failure);
    if (!insert || !addCounter) {
        *error =
            QStringLiteral("cannot prepare the store %1: %2").arg(options.path, failure.message);
        return false;
    }
    return true;
}

StoreError SqliteEventStore::rollback(const StoreError &cause)
{
    // The result is ignored: after a failed BEGIN there is no transaction to undo, and the caller
    // needs the first cause, whose message was taken before this call could replace the
    // connection's.
    writer.exec("ROLLBACK");
    qCWarning(lcStore, "write failed: %s", qPrintable(cause.message));
    return cause;
}

StoreError SqliteEventStore::write(const std::vector<EventRow> &rows, const HealthCounts &counts,
                                   std::vector<bool> *inserted)
{
    // One flag per row, false until its insert stores something. The flags describe the store only
    // when the call returns without an error, as a rollback undoes the rows but not the flags.
    inserted->assign(rows.size(), false);
    if (!insert)
        return StoreError::questionsOnly();
    // IMMEDIATE takes the write lock now, so the wait for another writer happens here, within the
    // busy timeout, and not halfway through the batch.
    StoreError failure = writer.exec("BEGIN IMMEDIATE");
    if (failure.failed())
        return rollback(failure);
    sqlite3_stmt *statement = insert.get();
    qint64 added = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Reset comes first because SQLite refuses new bindings on a statement that was stepped
        // and not reset, such as one left by a failed write.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (!SqliteSchema::bindRow(statement, rows[i]))
            return rollback(writer.error(SQLITE_MISUSE, "bind"));
        // A key already stored also ends in SQLITE_DONE, but with no change made;
        // sqlite3_changes() tells the two apart.
        const int result = sqlite3_step(statement);
        if (result != SQLITE_DONE)
            return rollback(writer.error(result, "insert"));
        (*inserted)[i] = sqlite3_changes(writer.handle()) > 0;
        added += (*inserted)[i] ? 1 : 0;
    }
    sqlite3_reset(statement);

    // Counted in the same transaction as the rows, so both are kept or both undone. With 5 rows of
    // which 2 have known keys, added is 3: accepted grows by 3 and duplicates by 2, on top of what
    // the caller passed.
    HealthCounts total = counts;
    total.accepted += added;
    total.duplicates += qint64(rows.size()) - added;
    sqlite3_stmt *counter = addCounter.get();
    for (const auto &change : total.counters()) {
        sqlite3_reset(counter);
        sqlite3_bind_text(counter, 1, change.first.constData(), change.first.size(),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(counter, 2, change.second);
        const int result = sqlite3_step(counter);
        if (result != SQLITE_DONE)
            return rollback(writer.error(result, "count"));
    }
    sqlite3_reset(counter);

    failure = writer.exec("COMMIT");
    if (failure.failed())
        return rollback(failure);
    return {};
}

StoreError SqliteEventStore::deleteBefore(qint64 firstKeptDay, int maxRows, int *deleted)
{
    *deleted = 0;
    if (!insert)
        return {};
    StoreError failure;
    // Product by product along the index, each a seek rather than a scan.
    SqliteStatement nextProduct = writer.prepare(
        "SELECT product FROM events WHERE product > ?1 ORDER BY product LIMIT 1", &failure);
    SqliteStatement remove = nextProduct
        ? writer.prepare("DELETE FROM events WHERE id IN (SELECT id FROM events WHERE"
                         " product = ?1 AND day < ?2 LIMIT ?3)",
                         &failure)
        : SqliteStatement();
    if (!remove)
        return failure;
    failure = writer.exec("BEGIN IMMEDIATE");
    if (failure.failed())
        return rollback(failure);
    QByteArray product("");
    // maxRows is one budget for all products: with 100, if the first product loses 60 rows, the
    // next may lose at most 40. Each round seeks the first name after the last one handled, so a
    // product is visited once.
    while (*deleted < maxRows) {
        sqlite3_reset(nextProduct.get());
        sqlite3_bind_text(nextProduct.get(), 1, product.constData(), product.size(),
                          SQLITE_TRANSIENT);
        const int found = sqlite3_step(nextProduct.get());
        if (found == SQLITE_DONE)
            break;
        if (found != SQLITE_ROW)
            return rollback(writer.error(found, "retention"));
        product =
            QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(nextProduct.get(), 0)),
                       sqlite3_column_bytes(nextProduct.get(), 0));
        sqlite3_reset(remove.get());
        sqlite3_bind_text(remove.get(), 1, product.constData(), product.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(remove.get(), 2, firstKeptDay);
        sqlite3_bind_int(remove.get(), 3, maxRows - *deleted);
        const int result = sqlite3_step(remove.get());
        if (result != SQLITE_DONE)
            return rollback(writer.error(result, "retention"));
        *deleted += sqlite3_changes(writer.handle());
    }
    // The loop can stop at maxRows with nextProduct still on a row. Finalizing it ends that read,
    // so that none stays open on the writer past the commit.
    nextProduct.reset();
    remove.reset();
    failure = writer.exec("COMMIT");
    if (failure.failed())
        return rollback(failure);
    return {};
}

StoreError SqliteEventStore::ask(const QuestionQuery &query, ResultTable *table)
{
    const QuestionDefinition &definition = QuestionCatalog::of(query.question);
    const char *sql = SqliteQuestions::sql(query.question);
    *table = ResultTable();
    table->columns = definition.columns;
    if (!sql)
        return StoreError::unknownQuestion();
    StoreError failure;
    std::unique_ptr<SqliteConnection> reader = readers.borrow(&failure);
    if (!reader)
        return failure;
    {
        // The inner block finalizes the statement before giveBack(): once back in the pool the
        // connection may go to another thread, and it was opened without SQLite's own mutex.
        SqliteStatement statement = reader->prepare(sql, &failure);
        if (!statement)
            return failure;
        sqlite3_stmt *s = statement.get();
        if (!SqliteQuestions::bind(s, query))
            return reader->error(SQLITE_MISUSE, "bind");
        const int columns = sqlite3_column_count(s);
        int result;
        while ((result = sqlite3_step(s)) == SQLITE_ROW) {
            QVariantList row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c)
                row.append(cell(s, c));
            table->rows.append(row);
        }
        if (result != SQLITE_DONE)
            return reader->error(result, "question");
    }
    readers.giveBack(std::move(reader));
    return {};
}

StoreError SqliteEventStore::counts(HealthCounts *counts)
{
    *counts = HealthCounts();
    StoreError failure;
    std::unique_ptr<SqliteConnection> reader = readers.borrow(&failure);
    if (!reader)
        return failure;
    {
        SqliteStatement statement = reader->prepare("SELECT name, value FROM counters", &failure);
        if (!statement)
            return failure;
        int result;
        // A counter without a row keeps the value that HealthCounts() gave it above.
        while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
            counts->setCounter(
                QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), 0))),
                sqlite3_column_int64(statement.get(), 1));
        }
        if (result != SQLITE_DONE)
            return reader->error(result, "counts");
    }
    readers.giveBack(std::move(reader));
    return {};
}

qint64 SqliteEventStore::sizeBytes()
{
    // Commits sit in the -wal file until a checkpoint copies them into the main one, so both
    // count; a missing file has size 0.
    return QFileInfo(options.path).size() + QFileInfo(options.path + QStringLiteral("-wal")).size();
}
