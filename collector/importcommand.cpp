/*
 * Loads a journal's reports into the store in batches. The intake policy and the store are set up
 * first; then JournalImport::read hands over one report at a time, the intake turns it into a row
 * or names the reason against it, and full batches are written. The batch, the counters and the
 * store failure are locals that the two lambdas share. The summary is printed only when both the
 * reading and the writing went through.
 */
#include "importcommand.h"

#include "journalimport.h"
#include "reportintake.h"
#include "secretfile.h"
#include "storefactory.h"

#include <QMap>

#include <vector>

int ImportCommand::run(const CommandLine::Parsed &parsed, qint64 nowMs, QTextStream &out,
                       QTextStream &err)
{
    const CollectorConfig &config = parsed.config;
    IntakePolicy policy;
    policy.products = config.products;
    policy.keepPersonal = config.keepPersonal;
    policy.retainDays = config.retainDays;
    QString error;
    // The secret is loaded, or made on first use, only when personal fields are not kept as given;
    // without it the import stops before the store is opened.
    if (!policy.keepPersonal && !SecretFile::loadOrCreate(config.key(), &policy.secret, &error)) {
        err << "kivcollect import: " << error << '\n';
        return 1;
    }
    const std::unique_ptr<EventStore> store =
        StoreFactory::open(config, StoreFactory::Use::Import, &error);
    if (!store) {
        err << "kivcollect import: " << error << '\n';
        return 1;
    }
    QByteArray clientId = parsed.clientId;
    if (clientId.isEmpty())
        clientId = JournalImport::clientIdBeside(parsed.importFile);

    const ReportIntake intake(policy);
    const int batchRows = StoreFactory::writerSettings(config).maxBatch;
    std::vector<EventRow> batch;
    QMap<QByteArray, int> refused;
    qint64 stored = 0;
    qint64 copies = 0;
    StoreError failure;
    // The first failure sticks: later calls return at once, so the message printed at the end
    // names the write that failed first.
    const auto flush = [&] {
        if (batch.empty() || failure.failed())
            return;
        std::vector<bool> inserted;
        failure = store->write(batch, HealthCounts(), &inserted);
        if (!failure.failed()) {
            for (const bool isNew : inserted)
                (isNew ? stored : copies) += 1;
        }
        batch.clear();
    };
    JournalImport::Tally tally;
    const bool read = JournalImport::read(
        parsed.importFile, clientId, nowMs,
        [&](const IncomingReport &report) {
            EventRow row;
            Rejection why;
            if (!intake.take(report, &row, &why)) {
                ++refused[Rejection::key(why.reason)];
                return;
            }
            batch.push_back(std::move(row));
            if (int(batch.size()) >= batchRows)
                flush();
        },
        &tally, &error);
    // Writes the rows left over since the last full batch; with a batch size of 100, 250 accepted
    // reports leave 50 for this call.
    flush();
    if (!read) {
        err << "kivcollect import: " << error << '\n';
        return 1;
    }
    if (failure.failed()) {
        err << "kivcollect import: the store could not be written (" << failure.message
            << "); what was stored stays, import again to add the rest\n";
        return 1;
    }
    // What was neither stored nor a copy was refused: 10 reports with 6 stored and 1 copy give 3
    // refused. This holds only because a failed write has already returned above.
    out << parsed.importFile << ": " << tally.reports << " reports: " << stored << " stored, "
        << copies << " already in the store, " << (tally.reports - stored - copies) << " refused";
    for (auto it = refused.cbegin(); it != refused.cend(); ++it)
        out << (it == refused.cbegin() ? " (" : ", ") << it.key() << ' ' << it.value();
    out << (refused.isEmpty() ? "" : ")") << "; " << tally.otherLines << " other lines, "
        << tally.unreadable << " unreadable\n";
    out << "installation: "
        << (clientId.isEmpty()
                ? QByteArray("none (no client_id beside the journal; --client-id names one)")
                : clientId)
        << '\n';
    return 0;
}
