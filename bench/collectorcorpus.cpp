#include "collectorcorpus.h"

#include "documentbuilder.h"
#include "reportheaders.h"
#include "reportintake.h"

#include <QUuid>

#include <random>

namespace {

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
    std::vector<QByteArray> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(
            QUuid::createUuidV5(QUuid(), QByteArray::number(i)).toByteArray(QUuid::WithoutBraces));
    return ids;
}

} // namespace

std::vector<PostedReport> CollectorCorpus::make(int count, int days, int installations,
                                                unsigned seed, qint64 nowMs)
{
    std::mt19937 random(seed);
    const std::vector<QByteArray> clients = installationIds(installations);
    DocumentBuilder builder;
    std::vector<PostedReport> reports;
    reports.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        KivBag record;
        record.productName = QLatin1String(product);
        record.productVersion = QLatin1String(versions[random() % 5]);
        const int kind = int(random() % 20);
        if (kind < 2) {
            record.eventType = QStringLiteral("CoreFuncEvent");
            record.category = QStringLiteral("BigdataBasic");
            record.action =
                kind == 0 ? QStringLiteral("CoreFuncStart") : QStringLiteral("CoreFuncEnd");
            record.coreFuncName = QLatin1String(functions[random() % 4]);
        } else {
            record.eventType = QStringLiteral("event");
            record.category = QLatin1String(categories[random() % 8]);
            record.action = QLatin1String(actions[random() % 5]);
            for (int l = int(random() % 4); l > 0; --l)
                record.labels.append(QStringLiteral("label%1").arg(random() % 50));
            if (record.category == QLatin1String("Wizard"))
                record.funcStep = int(1 + random() % 5);
        }
        if (random() % 3 == 0)
            record.account = QStringLiteral("user%1@example.org").arg(random() % 1000);
        DocumentBuilder::ReportState state;
        state.isNew = random() % 4 == 0;
        state.brand = QStringLiteral("PC");
        state.model = QStringLiteral("PC");
        state.crossEndId = QStringLiteral("cross-%1").arg(random() % 5000);
        state.entryKind = KivEntryKind(random() % 3);
        const bool entry = random() % 10 == 0;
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
        if (intake.take(incoming, &row, &why))
            rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<EventRow> CollectorCorpus::syntheticRows(int count, int days, int installations,
                                                     unsigned seed, qint64 nowMs)
{
    std::mt19937 random(seed);
    const std::vector<QByteArray> clients = installationIds(installations);
    std::vector<EventRow> rows;
    rows.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        EventRow row;
        row.key = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        row.madeAtMs =
            nowMs - qint64(random() % unsigned(days)) * dayMs - qint64(random() % 3600000);
        row.receivedAtMs = nowMs;
        row.day = *row.madeAtMs / dayMs;
        row.product = QLatin1String(product);
        row.productVersion = QLatin1String(versions[random() % 5]);
        row.installation = clients[random() % clients.size()];
        row.crossEndId = QStringLiteral("%1").arg(random() % 5000, 64, 16, QLatin1Char('0'));
        const int kind = int(random() % 20);
        if (kind < 2) {
            row.eventType = QStringLiteral("CoreFuncEvent");
            row.category = QStringLiteral("BigdataBasic");
            row.action =
                kind == 0 ? QStringLiteral("CoreFuncStart") : QStringLiteral("CoreFuncEnd");
            row.coreFuncName = QLatin1String(functions[random() % 4]);
            row.labels = "[]";
        } else {
            row.eventType = QStringLiteral("event");
            row.category = QLatin1String(categories[random() % 8]);
            row.action = QLatin1String(actions[random() % 5]);
            row.labels = "[\"label" + QByteArray::number(int(random() % 50)) + "\"]";
            if (row.category == QLatin1String("Wizard"))
                row.funcStep = 1 + random() % 5;
        }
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
