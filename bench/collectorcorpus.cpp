/*
 * Makes benchmark input for the collector in two ways. One builds whole documents through
 * DocumentBuilder, with their header values, and a second step passes them through ReportIntake to
 * get rows; the other fills EventRow fields directly and skips both. Both ways take their content
 * from the same draw() on a generator seeded by the caller, so the mix of events is alike, while
 * the keys come from QUuid::createUuid() and differ from run to run. The SQLite filler uses the
 * direct way, one tenth of the rows at a time.
 */
#include "collectorcorpus.h"

#include "sqliteschema.h"

#include <QFile>

#include <sqlite3.h>

#include "documentbuilder.h"
#include "reportheaders.h"
#include "reportintake.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <random>

namespace {

// The draws below use a literal modulus equal to each array's length, 8, 5, 5, 4 and 3 in this
// order: an entry added without raising it is never drawn, and one removed without lowering it
// lets the index run past the end.
const char *const categories[] = {"File",   "Edit",  "View", "Export",
                                  "Wizard", "Share", "Help", "Settings"};
const char *const actions[] = {"Open", "Save", "Close", "Next", "Apply"};
const char *const versions[] = {"2.3.0", "2.3.1", "2.4.0", "2.4.1", "2.5.0"};
const char *const functions[] = {"Render", "Export", "Import", "Sync"};
const char *const entries[] = {"icon", "install", "update"};
constexpr qint64 dayMs = 86400000;

// The client ids of that many installations, the same in every run.
std::vector<QByteArray> installationIds(int count)
{
    // A version 5 UUID is a hash of its namespace and name, so id i depends on i alone: the ids
    // for 10 installations are the first 10 of those for 100.
    std::vector<QByteArray> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(
            QUuid::createUuidV5(QUuid(), QByteArray::number(i)).toByteArray(QUuid::WithoutBraces));
    return ids;
}

// What one report does, drawn alike for the documents and for the rows made directly.
struct Draw
{
    QString version;
    QString eventType;
    QString category;
    QString action;
    QString coreFunction; // null: none
    // 0 means no step; only the Wizard category gets one, from 1 to 5.
    int step = 0;
    QStringList labels;
};

// How many numbers this takes from the generator depends on what it draws, so adding, removing or
// moving a draw shifts what the later reports of the same variant get.
Draw draw(std::mt19937 &random)
{
    Draw report;
    report.version = QLatin1String(versions[random() % 5]);
    // Two of the 20 values, 0 and 1, give the start or end of a core function, about one report in
    // ten; these return before labels or a step are drawn.
    const int kind = int(random() % 20);
    if (kind < 2) {
        report.eventType = QStringLiteral("CoreFuncEvent");
        report.category = QStringLiteral("BigdataBasic");
        report.action = kind == 0 ? QStringLiteral("CoreFuncStart") : QStringLiteral("CoreFuncEnd");
        report.coreFunction = QLatin1String(functions[random() % 4]);
        return report;
    }
    report.eventType = QStringLiteral("event");
    report.category = QLatin1String(categories[random() % 8]);
    report.action = QLatin1String(actions[random() % 5]);
    // The number of labels, 0 to 3, is drawn once; each label is then drawn on its own out of 50,
    // so one can appear twice.
    for (int l = int(random() % 4); l > 0; --l)
        report.labels.append(QStringLiteral("label%1").arg(random() % 50));
    if (report.category == QLatin1String("Wizard"))
        report.step = int(1 + random() % 5);
    return report;
}

} // namespace

// days and installations must be above zero when count is, since both end up as a modulus.
std::vector<PostedReport> CollectorCorpus::make(int count, int days, int installations,
                                                unsigned variant, qint64 nowMs)
{
    std::mt19937 random(variant);
    const std::vector<QByteArray> clients = installationIds(installations);
    DocumentBuilder builder;
    std::vector<PostedReport> reports;
    reports.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const Draw drawn = draw(random);
        KivBag record;
        record.productName = QLatin1String(product);
        record.productVersion = drawn.version;
        record.eventType = drawn.eventType;
        record.category = drawn.category;
        record.action = drawn.action;
        record.coreFuncName = drawn.coreFunction;
        record.funcStep = drawn.step;
        record.labels = drawn.labels;
        if (random() % 3 == 0)
            record.account = QStringLiteral("user%1@example.org").arg(random() % 1000);
        DocumentBuilder::ReportState state;
        state.isNew = random() % 4 == 0;
        state.brand = QStringLiteral("PC");
        state.model = QStringLiteral("PC");
        state.crossEndId = QStringLiteral("cross-%1").arg(random() % 5000);
        state.entryKind = KivEntryKind(random() % 3);
        const bool entry = random() % 10 == 0;
        // Goes back 0 to days - 1 whole days and then less than an hour more: with days = 7 the
        // oldest time is 6 days, 59 minutes and 59.999 seconds before nowMs.
        const qint64 madeAt =
            nowMs - qint64(random() % unsigned(days)) * dayMs - qint64(random() % 3600000);
        reports.push_back({builder.build(record, state, entry),
                           QUuid::createUuid().toByteArray(QUuid::WithoutBraces),
                           Ambervane::ReportHeaders::madeAtValue(madeAt * 1000),
                           clients[random() % clients.size()]});
    }
    return reports;
}

std::vector<EventRow> CollectorCorpus::rows(const std::vector<PostedReport> &reports, qint64 nowMs)
{
    IntakePolicy policy;
    policy.secret = QByteArray(32, 'k');
    const ReportIntake intake(policy);
    std::vector<EventRow> rows;
    rows.reserve(reports.size());
    for (const PostedReport &report : reports) {
        IncomingReport incoming{report.body,           report.key, report.madeAt, report.clientId,
                                QByteArray(userAgent), nowMs};
        EventRow row;
        Rejection why;
        // A refused report leaves no row and its reason is dropped, so the result can be shorter
        // than the input and must not be matched to it by index.
        if (intake.take(incoming, &row, &why))
            rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<EventRow> CollectorCorpus::syntheticRows(int count, int days, int installations,
                                                     unsigned variant, qint64 nowMs)
{
    // The time is drawn before the content here and after it in make(), so the same variant does
    // not give the rows of make()'s reports.
    std::mt19937 random(variant);
    const std::vector<QByteArray> clients = installationIds(installations);
    std::vector<EventRow> rows;
    rows.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        EventRow row;
        row.key = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        row.madeAtMs =
            nowMs - qint64(random() % unsigned(days)) * dayMs - qint64(random() % 3600000);
        row.receivedAtMs = nowMs;
        // Whole UTC days since 1970: 3 * 86400000 + 5 gives 3.
        row.day = *row.madeAtMs / dayMs;
        row.product = QLatin1String(product);
        const Draw drawn = draw(random);
        row.productVersion = drawn.version;
        row.installation = clients[random() % clients.size()];
        // 64 hexadecimal digits, padded on the left: 4999 becomes 60 zeros and then 1387.
        row.crossEndId = QStringLiteral("%1").arg(random() % 5000, 64, 16, QLatin1Char('0'));
        row.eventType = drawn.eventType;
        row.category = drawn.category;
        row.action = drawn.action;
        row.coreFuncName = drawn.coreFunction;
        // Without a step the field keeps its default instead of being set to 0.
        if (drawn.step > 0)
            row.funcStep = drawn.step;
        QJsonArray labels;
        for (const QString &label : drawn.labels)
            labels.append(label);
        row.labels = QJsonDocument(labels).toJson(QJsonDocument::Compact);
        row.isNew = random() % 4 == 0 ? 1 : 0;
        row.isLogin = 0;
        row.isVip = 0;
        if (random() % 10 == 0)
            row.entry = QLatin1String(entries[random() % 3]);
        row.brand = row.model = QStringLiteral("PC");
        row.sourceType = QStringLiteral("product");
        row.os = QStringLiteral("debian 12");
        row.qtVersion = QStringLiteral("5.15.8");
        row.hasAccount = random() % 3 == 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

void CollectorCorpus::fillSqlite(const QString &path, int count, int days, int installations,
                                 qint64 nowMs)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, SqliteSchema::pragmas(false).constData(), nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v3(db, SqliteSchema::insertEvent, -1, 0, &insert, nullptr);
    // Each part has its own seed, 1000 to 1009; a shared one would repeat the same content ten
    // times. The division drops the remainder: 1005 gives ten parts of 100.
    for (int part = 0; part < 10; ++part) {
        const std::vector<EventRow> rows =
            syntheticRows(count / 10, days, installations, 1000 + unsigned(part), nowMs);
        // Without an open transaction SQLite commits each insert on its own, which is far slower.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const EventRow &row : rows) {
            SqliteSchema::bindRow(insert, row);
            sqlite3_step(insert);
            // A stepped statement has to be reset before new values can be bound to it.
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Must come before the close: sqlite3_close() refuses a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(insert);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); ANALYZE", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}
