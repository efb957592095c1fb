/*
 * Sends a small sample session to the GA4 validation server through a real transport and judges
 * the answers. run() first checks that the configuration allows it, then narrows a copy of the
 * settings to GA4 validation with a temporary outbox. It sends the hits of sampleQueries(), waits
 * for the outbox to empty, and picks the answers out of the journal, which is how they come back
 * from the transport. answerText() words each answer. The order is fixed: the journal's old lines
 * are skipped before anything is sent, and the answers are read only after the sender has stopped.
 */
#include "validatecommand.h"

#include "exitcode.h"
#include "hostconfiguration.h"
#include "outboxwait.h"
#include "waitstatus.h"

#include "applicationname.h"
#include "deliveryhub.h"
#include "ga4endpoint.h"
#include "ga4parameters.h"
#include "journalfields.h"
#include "journalformat.h"
#include "journalreader.h"
#include "kivnames.h"
#include "operationnames.h"
#include "outboxreport.h"
#include "transportobject.h"
#include "transportsettings.h"
#include "wallclock.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QUrl>

#include <memory>

namespace {

namespace Fields = Ambervane::JournalFields;
namespace Ga4 = KivGa4Parameters;

// Empty when the key is missing or its value is no string.
QString textOf(const QJsonObject &record, const char *key)
{
    return record.value(QLatin1String(key)).toString();
}

// "&<name>=<value>", the name with the prefix of an event parameter where it is one.
QString parameter(const QByteArray &name, const QString &value, bool event = true)
{
    return QLatin1Char('&') + (event ? QLatin1String(Ga4::eventPrefix) : QLatin1String())
        + QLatin1String(name) + QLatin1Char('=') + value;
}

// label(2) is the label prefix followed by "2".
QByteArray label(int number)
{
    return Ga4::labelPrefix + QByteArray::number(number);
}

} // namespace

ValidateCommand::ValidateCommand(const HostOptions &options, const HostConfiguration &configuration,
                                 QTextStream &out, QTextStream &err)
    : options(options)
    , configuration(configuration)
    , out(out)
    , err(err)
{ }

// One ordinary report, then the start and the end of a core function, each a complete query
// carrying the same product parameters.
QByteArrayList ValidateCommand::sampleQueries(const QString &ga4Tid, const QString &productName,
                                              const QString &productVersion)
{
    const QString product = parameter(Ga4::trackingId, ga4Tid, false)
        + parameter(Ga4::productName, productName) + parameter(Ga4::productVersion, productVersion);
    const QLatin1String coreCategory(KivNames::coreFunctionCategory);
    // The start and the end differ in the action alone; category and event name are the same text,
    // but only the category gets the event prefix.
    const auto core = [&](const char *action) {
        return (product + parameter(Ga4::category, coreCategory)
                + parameter(Ga4::action, QLatin1String(action))
                + parameter(Ga4::eventName, coreCategory, false)
                + parameter(Ga4::coreFuncName, QStringLiteral("Export")))
            .toUtf8();
    };
    const QString file = QStringLiteral("File");
    const QString report = product + parameter(Ga4::category, file)
        + parameter(Ga4::action, QStringLiteral("Save"))
        + parameter(label(1), QStringLiteral("toolbar"))
        + parameter(label(2), QStringLiteral("ctrl-s")) + parameter(Ga4::eventName, file, false)
        + parameter(QByteArray(Ga4::customDimension) + '2', QStringLiteral("pro"));
    return {report.toUtf8(), core(KivNames::coreFunctionStart), core(KivNames::coreFunctionEnd)};
}

// With number 2, status 200, 3 events and an empty list, this gives "answer 2: HTTP 200, 3 events:
// no validation messages".
QString ValidateCommand::answerText(int number, const QJsonObject &record)
{
    QString text = QStringLiteral("answer %1: HTTP %2, %3 events: ")
                       .arg(number)
                       .arg(textOf(record, Fields::status), textOf(record, Fields::events));
    // A record with an error gets the error as its whole result; its messages are not looked at.
    if (record.contains(QLatin1String(Fields::error)))
        return text + textOf(record, Fields::error) + QLatin1Char('\n');
    // The messages are JSON text held in a string of the record, so they are parsed a second time.
    const QJsonArray messages =
        QJsonDocument::fromJson(textOf(record, Fields::validationMessages).toUtf8()).array();
    if (messages.isEmpty())
        return text + QStringLiteral("no validation messages\n");
    text += messages.size() == 1 ? QStringLiteral("1 validation message\n")
                                 : QStringLiteral("%1 validation messages\n").arg(messages.size());
    for (const QJsonValue &value : messages) {
        const QJsonObject message = value.toObject();
        QString where = textOf(message, "fieldPath");
        // A message without a field path loses the brackets too, not just the text in them.
        text += QStringLiteral("  %1%2: %3\n")
                    .arg(textOf(message, "validationCode"),
                         where.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(where),
                         textOf(message, "description"));
    }
    return text;
}

int ValidateCommand::run()
{
    // A copy, as the changes made further down are for this run only.
    Ambervane::TransportSettings settings = configuration.settings();
    const QUrl url = QUrl::fromEncoded(settings.ga4Url);
    QString problem;
    // Only the first problem found is reported, so the checks go from the URL itself to what is
    // needed along with it.
    if (settings.ga4Url.isEmpty())
        problem = QStringLiteral("no GA4 URL (AMBERVANE_GA4_URL, or ga4_url in a "
                                 "configuration file)");
    else if (!Ambervane::Ga4Endpoint::isMeasurementProtocol(url))
        problem = QStringLiteral("the GA4 URL %1 is no Measurement Protocol URL (its path must "
                                 "end in /mp/collect)")
                      .arg(Ambervane::Ga4Endpoint::shown(url));
    else if (settings.ga4ApiSecret.isEmpty())
        problem = QStringLiteral("no API secret (AMBERVANE_GA4_API_SECRET, or ga4_api_secret in "
                                 "a configuration file)");
    else if (settings.journalPath.isEmpty())
        problem = QStringLiteral("no journal for the answers (no data location and no "
                                 "AMBERVANE_JOURNAL)");
    // Removed with all it holds when run() returns, on the early returns too.
    QTemporaryDir outboxFolder;
    if (problem.isEmpty() && !outboxFolder.isValid())
        problem = QStringLiteral("no folder for an outbox of its own");
    if (!problem.isEmpty()) {
        err << "kivhost: validate: " << problem << Qt::endl;
        return ExitCode::failed;
    }

    // Only the GA4 hits, and only to the validation server.
    settings.ga3Url.clear();
    settings.reportUrl.clear();
    settings.ga4Validate = true;
    // An outbox of its own keeps the sample events apart from entries waiting in the configured
    // one, and the waiting below counts nothing else.
    settings.outboxPath = outboxFolder.filePath(QStringLiteral("outbox.sqlite"));
    settings.flushMs = 0;
    // Built for display only: the transport takes its target from settings.
    const QUrl validation = Ambervane::Ga4Endpoint::measurementUrl(
        Ambervane::Ga4Endpoint::validationUrl(url), options.ga4Tid);
    out << "validate: " << Ambervane::Ga4Endpoint::shown(validation) << '\n';
    out << "journal: " << settings.journalPath << '\n';

    JournalReader journal(settings.journalPath);
    // Must come before the first hit, or answers of an earlier run would be counted as this one's.
    journal.skipExisting();
    const QByteArrayList queries =
        sampleQueries(options.ga4Tid, options.productName, options.productVersion);
    out << QStringLiteral("sample session: %1 GA4 events of %2 %3\n")
               .arg(queries.size())
               .arg(options.productName, options.productVersion);
    out.flush();

    bool sent = true;
    OutboxProgress progress;
    qint64 waitedMs = 0;
    {
        // A session in memory: the installation's own goes on as if this never happened.
        const qint64 startUs = Ambervane::WallClock::nowUs();
        // Read before the transport exists, so that everything it stores counts as new.
        const OutboxReport::Snapshot start = OutboxReport::read(settings.outboxPath);
        Ambervane::TransportObject transport(settings, Ambervane::Ga4Session(QString()));
        for (const QByteArray &query : queries) {
            const int result = transport.sendGa4Hit(query.constData());
            // A refused hit does not stop the others, but the run then ends as failed however good
            // the answers are.
            if (result != 0) {
                err << "kivhost: validate: the transport answered " << result << Qt::endl;
                sent = false;
            }
        }
        // Until every event has its answer, or nothing more can come within the timeout.
        WaitStatus status(err, QStringLiteral("for the validation server"));
        // settings.timeoutMs is the patience before the status mentions a missing answer;
        // options.timeoutMs below is what bounds the wait.
        OutboxWait wait(
            Ambervane::SenderSettings::from(settings, Ambervane::ApplicationName::current()), start,
            startUs, status, settings.timeoutMs);
        // A plain sleep is enough here, as the transport's thread makes the tries; with false, the
        // wait makes none itself.
        progress = wait.run(
            options.timeoutMs, [](int ms) { QThread::msleep(ulong(ms)); }, false);
        // Kept outside the block, as status ends with it and the failure text below needs the
        // time.
        waitedMs = status.elapsedMs();
    }
    // Its outbox goes with the temporary folder: only once the sender has let go of it.
    Ambervane::DeliveryHub::awaitStopped(settings.outboxPath);

    // The journal can hold lines of other operations as well; only validation answers count.
    QVector<QJsonObject> answers;
    for (const QByteArray &line : journal.readNew()) {
        if (JournalFormat::operation(line)
            == QLatin1String(Ambervane::OperationNames::ga4Validation))
            answers.append(QJsonDocument::fromJson(line).object());
    }
    // No answer at all is never a success. From here on a single error or validation message
    // settles the result: of three answers with 0, 1 and 0 messages, all are printed and the run
    // fails.
    bool clean = sent && !answers.isEmpty();
    for (int i = 0; i < answers.size(); ++i) {
        const QJsonObject &record = answers.at(i);
        out << answerText(i + 1, record);
        clean = clean && !record.contains(QLatin1String(Fields::error))
            && QJsonDocument::fromJson(textOf(record, Fields::validationMessages).toUtf8())
                   .array()
                   .isEmpty();
    }
    // Silence has an exit status of its own, so that a caller can tell it from answers that found
    // something wrong.
    if (answers.isEmpty()) {
        out << QStringLiteral("no answer from the validation server within %1 ms")
                   .arg(options.timeoutMs);
        if (!progress.lastError.isEmpty())
            out << "; last error: " << QString::fromUtf8(progress.lastError);
        out << '\n';
        out.flush();
        // May be empty although no answer came; the plain "no answer" then takes its place.
        const QString failure = progress.failure(waitedMs);
        err << "kivhost: validate: " << (failure.isEmpty() ? QStringLiteral("no answer") : failure)
            << Qt::endl;
        return ExitCode::notDelivered;
    }
    out.flush();
    return clean ? ExitCode::ok : ExitCode::failed;
}
