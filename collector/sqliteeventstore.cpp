#include "sqliteeventstore.h"

#include "collectorlogging.h"
#include "kivnames.h"
#include "privatefile.h"
#include "questioncatalog.h"
#include "sqlitequestions.h"
#include "sqliteschema.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// "KIVC": tells a store of ours from any other SQLite file.
constexpr int applicationId = 0x4b495643;
const char acceptedCounter[] = "accepted";
const char duplicatesCounter[] = "duplicates";
const char rejectedPrefix[] = "rejected:";

qint64 intValue(SqliteConnection &connection, const char *sql)
{
    StoreError error;
    SqliteStatement statement = connection.prepare(sql, &error);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(statement.get(), 0);
}

bool bindName(sqlite3_stmt *statement, const char *name, const QByteArray &text)
{
    const int index = sqlite3_bind_parameter_index(statement, name);
    return index == 0
        || sqlite3_bind_text(statement, index, text.constData(), text.size(), SQLITE_TRANSIENT)
        == SQLITE_OK;
}

bool bindName(sqlite3_stmt *statement, const char *name, qint64 value)
{
    const int index = sqlite3_bind_parameter_index(statement, name);
    return index == 0 || sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
}

QVariant cell(sqlite3_stmt *statement, int column)
{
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
        std::unique_ptr<SqliteConnection> reader = store->borrowReader(&failure);
        if (!reader) {
            *error =
                QStringLiteral("cannot read the store %1: %2").arg(options.path, failure.message);
            return nullptr;
        }
        if (!store->checkSchema(*reader, false, error))
            return nullptr;
        store->giveBack(std::move(reader));
        return store;
    }
    if (!Ambervane::PrivateFile::makeFolder(file.absolutePath())) {
        *error = QStringLiteral("cannot make the folder %1: name another store with --store")
                     .arg(file.absolutePath());
        return nullptr;
    }
    // Made (or checked) as a private file before SQLite opens it; SQLite gives its log files
    // the same mode.
    const int fd = Ambervane::PrivateFile::open(options.path, O_RDWR | O_CREAT);
    if (fd < 0) {
        *error = QStringLiteral("cannot open the store %1 as a regular file of this user: name "
                                "another with --store")
                     .arg(options.path);
        return nullptr;
    }
    ::close(fd);
    if (!store->openWriter(error))
        return nullptr;
    return store;
}

bool SqliteEventStore::openWriter(QString *error)
{
    StoreError failure =
        writer.open(options.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!failure.failed()) {
        sqlite3_busy_timeout(writer.handle(), options.busyTimeoutMs);
        // A file that is no database says so before any setting is tried on it.
        if (intValue(writer, "PRAGMA user_version") < 0) {
            *error = QStringLiteral("%1 is not an SQLite database: name another store with --store")
                         .arg(options.path);
            return false;
        }
        failure = writer.exec(SqliteSchema::pragmas(options.fullSync).constData());
    }
    if (failure.failed()) {
        *error = QStringLiteral("cannot open the store %1: %2").arg(options.path, failure.message);
        return false;
    }
    if (!checkSchema(writer, true, error))
        return false;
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

bool SqliteEventStore::checkSchema(SqliteConnection &connection, bool mayCreate, QString *error)
{
    const qint64 version = intValue(connection, "PRAGMA user_version");
    const qint64 application = intValue(connection, "PRAGMA application_id");
    const qint64 tables = intValue(connection, "SELECT COUNT(*) FROM sqlite_master");
    if (version < 0 || tables < 0) {
        *error = QStringLiteral("%1 is not an SQLite database: name another store with --store")
                     .arg(options.path);
        return false;
    }
    if (version == 0 && tables == 0 && mayCreate) {
        const QByteArray make = "BEGIN IMMEDIATE;" + SqliteSchema::create()
            + "PRAGMA user_version = " + QByteArray::number(SqliteSchema::version)
            + ";PRAGMA application_id = " + QByteArray::number(applicationId) + ";COMMIT;";
        const StoreError failure = connection.exec(make.constData());
        if (failure.failed()) {
            connection.exec("ROLLBACK");
            *error = QStringLiteral("cannot make the tables of %1: %2")
                         .arg(options.path, failure.message);
            return false;
        }
        return true;
    }
    if (application != applicationId) {
        *error = QStringLiteral("%1 is a database of another program, not a kivcollect store: "
                                "name another with --store")
                     .arg(options.path);
        return false;
    }
    if (version != SqliteSchema::version) {
        *error = QStringLiteral("%1 is a store of another kivcollect version (%2, this one reads "
                                "%3): use that version")
                     .arg(options.path)
                     .arg(version)
                     .arg(SqliteSchema::version);
        return false;
    }
    return true;
}

StoreError SqliteEventStore::rollback(const StoreError &cause)
{
    writer.exec("ROLLBACK");
    qCWarning(lcStore, "write failed: %s", qPrintable(cause.message));
    return cause;
}

StoreError SqliteEventStore::write(const std::vector<EventRow> &rows, const HealthCounts &counts,
                                   std::vector<bool> *inserted)
{
    inserted->assign(rows.size(), false);
    if (!insert) {
        StoreError readOnly;
        readOnly.kind = StoreError::ReadOnly;
        readOnly.message = QStringLiteral("the store is open for questions only");
        return readOnly;
    }
    StoreError failure = writer.exec("BEGIN IMMEDIATE");
    if (failure.failed())
        return rollback(failure);
    sqlite3_stmt *statement = insert.get();
    qint64 added = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (!SqliteSchema::bindRow(statement, rows[i]))
            return rollback(writer.error(SQLITE_MISUSE, "bind"));
        const int result = sqlite3_step(statement);
        if (result != SQLITE_DONE)
            return rollback(writer.error(result, "insert"));
        (*inserted)[i] = sqlite3_changes(writer.handle()) > 0;
        added += (*inserted)[i] ? 1 : 0;
    }
    sqlite3_reset(statement);

    HealthCounts total = counts;
    total.accepted += added;
    total.duplicates += qint64(rows.size()) - added;
    QVector<QPair<QByteArray, qint64>> changes{{acceptedCounter, total.accepted},
                                               {duplicatesCounter, total.duplicates}};
    for (auto it = total.rejected.cbegin(); it != total.rejected.cend(); ++it)
        changes.append({rejectedPrefix + it.key(), it.value()});
    sqlite3_stmt *counter = addCounter.get();
    for (const auto &change : qAsConst(changes)) {
        if (change.second == 0)
            continue;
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
    nextProduct.reset();
    remove.reset();
    failure = writer.exec("COMMIT");
    if (failure.failed())
        return rollback(failure);
    return {};
}

std::unique_ptr<SqliteConnection> SqliteEventStore::borrowReader(StoreError *error)
{
    {
        std::lock_guard<std::mutex> locker(readersLock);
        if (!idleReaders.empty()) {
            std::unique_ptr<SqliteConnection> reader = std::move(idleReaders.back());
            idleReaders.pop_back();
            return reader;
        }
    }
    auto reader = std::make_unique<SqliteConnection>();
    *error = reader->open(options.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (error->failed())
        return nullptr;
    sqlite3_busy_timeout(reader->handle(), options.busyTimeoutMs);
    *error = reader->exec("PRAGMA query_only = 1;PRAGMA cache_size = -32768;"
                          "PRAGMA mmap_size = 268435456;PRAGMA temp_store = MEMORY;");
    if (error->failed())
        return nullptr;
    return reader;
}

void SqliteEventStore::giveBack(std::unique_ptr<SqliteConnection> reader)
{
    std::lock_guard<std::mutex> locker(readersLock);
    idleReaders.push_back(std::move(reader));
}

StoreError SqliteEventStore::ask(const QuestionQuery &query, ResultTable *table)
{
    const QuestionSpec &spec = QuestionCatalog::of(query.question);
    const char *sql = SqliteQuestions::sql(query.question);
    *table = ResultTable();
    table->columns = spec.columns;
    StoreError failure;
    if (!sql) {
        failure.kind = StoreError::Unavailable;
        failure.message = QStringLiteral("no such question for this engine");
        return failure;
    }
    std::unique_ptr<SqliteConnection> reader = borrowReader(&failure);
    if (!reader)
        return failure;
    {
        SqliteStatement statement = reader->prepare(sql, &failure);
        if (!statement)
            return failure;
        sqlite3_stmt *s = statement.get();
        const bool bound = bindName(s, ":product", query.product.toUtf8())
            && bindName(s, ":from", query.fromDay) && bindName(s, ":to", query.toDay)
            && bindName(s, ":category", query.category.toUtf8())
            && bindName(s, ":core_category", QByteArray(KivNames::coreFunctionCategory))
            && bindName(s, ":core_start", QByteArray(KivNames::coreFunctionStart))
            && bindName(s, ":core_end", QByteArray(KivNames::coreFunctionEnd));
        if (!bound)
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
    giveBack(std::move(reader));
    return {};
}

StoreError SqliteEventStore::counts(HealthCounts *counts)
{
    *counts = HealthCounts();
    StoreError failure;
    std::unique_ptr<SqliteConnection> reader = borrowReader(&failure);
    if (!reader)
        return failure;
    {
        SqliteStatement statement = reader->prepare("SELECT name, value FROM counters", &failure);
        if (!statement)
            return failure;
        int result;
        const QByteArray prefix(rejectedPrefix);
        while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
            const QByteArray name(
                reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), 0)));
            const qint64 value = sqlite3_column_int64(statement.get(), 1);
            if (name == acceptedCounter)
                counts->accepted = value;
            else if (name == duplicatesCounter)
                counts->duplicates = value;
            else if (name.startsWith(prefix))
                counts->rejected.insert(name.mid(prefix.size()), value);
        }
        if (result != SQLITE_DONE)
            return reader->error(result, "counts");
    }
    giveBack(std::move(reader));
    return {};
}

qint64 SqliteEventStore::sizeBytes()
{
    return QFileInfo(options.path).size() + QFileInfo(options.path + QStringLiteral("-wal")).size();
}
