#include "hostsession.h"

#include "deliveryplan.h"
#include "journalformat.h"
#include "pageprinter.h"
#include "pluginlocation.h"
#include "transportsettings.h"
#include "wallclock.h"

#include "kivcontrol.h"
#include "kivinterface.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimer>

#include <memory>

namespace {

// How often the journal is looked at while waiting: the event loop runs in between, so the
// plugin's own timers fire.
constexpr int pollIntervalMs = 10;

QString commandText(const QStringList &words)
{
    static const QRegularExpression plain(QStringLiteral("^[^\\s'\"\\\\]+$"));
    QStringList shown;
    for (const QString &word : words) {
        if (plain.match(word).hasMatch())
            shown.append(word);
        else
            shown.append(QLatin1Char('\'')
                         + QString(word).replace(QLatin1Char('\''), QLatin1String("'\\''"))
                         + QLatin1Char('\''));
    }
    return shown.join(QLatin1Char(' '));
}

} // namespace

HostSession::HostSession(const HostOptions &options, QTextStream &out, QTextStream &err)
    : options(options)
    , out(out)
    , err(err)
    , journal(JournalReader::defaultPath())
    , outboxPath(Ambervane::TransportSettings::fromEnvironment().outboxPath)
    , outboxAtStart(OutboxReport::read(outboxPath))
    , startUs(Ambervane::WallClock::nowUs())
{ }

int HostSession::run()
{
    const QString pluginPath =
        options.pluginPath.isEmpty() ? PluginLocation::defaultPath() : options.pluginPath;
    // Before the transport exists, so that no line of this run is missed.
    journal.skipExisting();

    std::unique_ptr<PagePrinter> pages;
    if (!options.openPages)
        pages = std::make_unique<PagePrinter>(out);

    QPluginLoader loader(pluginPath);
    KivInterface *kiv = qobject_cast<KivInterface *>(loader.instance());
    if (!kiv) {
        const QString reason =
            loader.isLoaded() ? QStringLiteral("it is no Kiv plugin") : loader.errorString();
        err << "kivhost: cannot load the plugin " << pluginPath << ": " << reason << Qt::endl;
        return 1;
    }
    out << "plugin: " << pluginPath << " (version " << kiv->getVersion() << ")\n";
    out << "journal: "
        << (journal.filePath().isEmpty() ? QStringLiteral("(none)") : journal.filePath()) << '\n';
    out << "init: product " << options.productName << ' ' << options.productVersion << ", GA3 id "
        << (options.ga3Tid.isEmpty() ? QStringLiteral("(none)") : options.ga3Tid) << ", GA4 id "
        << (options.ga4Tid.isEmpty() ? QStringLiteral("(none)") : options.ga4Tid) << Qt::endl;

    const int entry = kiv->init(options.ga3Tid, options.ga4Tid, options.productName,
                                options.productVersion, options.installUrl, options.updateUrl);
    out << "entry: " << JournalFormat::entryName(KivEntryKind(entry)) << Qt::endl;
    KivControl *kivControl = qobject_cast<KivControl *>(loader.instance());

    const Ambervane::TransportSettings transportSettings =
        Ambervane::TransportSettings::fromEnvironment();
    QVector<Delivery> deliveries;
    bool complete = true;
    qint64 posted = 0; // records meant for the outbox
    for (int i = 0; i < options.actions.size(); ++i) {
        const HostAction &action = options.actions.at(i);
        Delivery delivery;
        const QStringList operations =
            DeliveryPlan::operations(action, options.ga3Tid, options.ga4Tid);
        delivery.expected = DeliveryPlan::journalled(operations, transportSettings);
        for (const QString &operation : operations) {
            if (!delivery.expected.contains(operation))
                delivery.posted.append(operation);
        }
        if (journal.filePath().isEmpty())
            delivery.expected.clear();
        if (!operations.isEmpty() && kivControl && kivControl->consent() == KivConsent::Denied) {
            delivery.expected.clear();
            delivery.posted.clear();
            delivery.note = QStringLiteral("not handed to the transport: consent denied");
        }

        if (action.kind == HostAction::Consent || action.kind == HostAction::Flush) {
            bool succeeded = false;
            if (kivControl) {
                delivery.note = control(kivControl, action, &succeeded);
            } else {
                delivery.note = QStringLiteral("the plugin offers no KivControl");
                err << "kivhost: [" << i + 1 << "] " << commandText(action.words) << ": "
                    << delivery.note << Qt::endl;
            }
            complete = complete && succeeded;
            deliveries.append(delivery);
            continue;
        }
        const qint64 storedBefore = delivery.posted.isEmpty() ? 0 : storedSinceStart();
        perform(kiv, action);
        delivery.lines = collect(delivery.expected.size());
        if (!delivery.posted.isEmpty()) {
            posted += delivery.posted.size();
            const qint64 stored =
                awaitStored(storedBefore + delivery.posted.size(), kivControl) - storedBefore;
            delivery.stored = int(qBound<qint64>(0, stored, delivery.posted.size()));
            if (delivery.stored < delivery.posted.size()) {
                complete = false;
                err << QStringLiteral("kivhost: [%1] %2: the outbox stored %3 of %4 records "
                                      "within %5 ms; the others were posted at once, or failed")
                           .arg(i + 1)
                           .arg(commandText(action.words))
                           .arg(delivery.stored)
                           .arg(delivery.posted.size())
                           .arg(options.timeoutMs)
                    << Qt::endl;
            }
        }
        if (JournalFormat::sendCount(delivery.lines) < delivery.expected.size()) {
            complete = false;
            err << QStringLiteral("kivhost: [%1] %2: the transport answered %3 of %4 records "
                                  "within %5 ms")
                       .arg(i + 1)
                       .arg(commandText(action.words))
                       .arg(JournalFormat::sendCount(delivery.lines))
                       .arg(delivery.expected.size())
                       .arg(options.timeoutMs)
                << Qt::endl;
        }
        deliveries.append(delivery);
    }

    // What the outbox can deliver now, it delivers before the plugin goes.
    if (posted > 0)
        awaitDelivery();

    // Destroys the instance, which stops both workers. Whatever they had not taken from their
    // queues by then would be dropped: that is why each action was waited for above.
    if (!loader.unload())
        err << "kivhost: the plugin stays loaded: " << loader.errorString() << Qt::endl;

    int delivered = 0;
    int expected = 0;
    for (int i = 0; i < deliveries.size(); ++i) {
        print(options.actions.at(i), i + 1, deliveries.at(i));
        delivered += JournalFormat::sendCount(deliveries.at(i).lines);
        expected += deliveries.at(i).expected.size();
    }
    const QList<QByteArray> late = journal.readNew();
    if (!late.isEmpty()) {
        out << "\n[after unloading]\n";
        for (const QByteArray &line : late)
            out << JournalFormat::record(line);
    }
    // In HTTP mode "0 of 0 journalled" would say nothing: the outbox's line says what happened.
    out << '\n';
    if (expected > 0 || posted == 0)
        out << QStringLiteral("journalled: %1 of %2 records\n").arg(delivered).arg(expected);
    if (posted > 0 && !printOutbox(posted))
        complete = false;
    out.flush();
    return complete ? 0 : 1;
}

void HostSession::perform(KivInterface *kiv, const HostAction &action)
{
    switch (action.kind) {
    case HostAction::Report:
        kiv->dataReport(action.record, action.sync);
        break;
    case HostAction::CoreStart:
        kiv->coreFuncFlag(action.record, true);
        break;
    case HostAction::CoreEnd:
        kiv->coreFuncFlag(action.record, false);
        break;
    case HostAction::Special:
        kiv->reportSpecial(action.map);
        break;
    case HostAction::TrackId:
        kiv->setTrackId(action.trackId);
        break;
    case HostAction::Consent:
    case HostAction::Flush:
        break;
    }
}

QString HostSession::control(KivControl *control, const HostAction &action, bool *succeeded)
{
    *succeeded = true;
    if (action.kind == HostAction::Flush) {
        QElapsedTimer clock;
        clock.start();
        *succeeded = control->flush(action.flushMs);
        return *succeeded ? QStringLiteral("every report made before it handed to the transport "
                                           "in %1 ms")
                                .arg(clock.elapsed())
                          : QStringLiteral("reports still waiting after %1 ms").arg(action.flushMs);
    }
    if (action.consent != HostAction::ShowConsent)
        control->setConsent(action.consent == HostAction::GrantConsent ? KivConsent::Granted
                                                                       : KivConsent::Denied);
    return control->consent() == KivConsent::Granted ? QStringLiteral("consent: granted")
                                                     : QStringLiteral("consent: denied");
}

QList<QByteArray> HostSession::collect(int expected)
{
    QList<QByteArray> lines = journal.readNew();
    QElapsedTimer clock;
    clock.start();
    while (JournalFormat::sendCount(lines) < expected && clock.elapsed() < options.timeoutMs) {
        pause();
        lines += journal.readNew();
    }
    return lines;
}

void HostSession::pause()
{
    QEventLoop loop;
    QTimer::singleShot(pollIntervalMs, &loop, &QEventLoop::quit);
    loop.exec();
}

qint64 HostSession::storedSinceStart() const
{
    const OutboxReport::Snapshot now = OutboxReport::read(outboxPath);
    return now.readable ? now.totals.stored - outboxAtStart.totals.stored : 0;
}

qint64 HostSession::awaitStored(qint64 count, KivControl *control)
{
    // Once every send has returned, the count is what it will be.
    if (control) {
        control->flush(options.timeoutMs);
        return storedSinceStart();
    }
    QElapsedTimer clock;
    clock.start();
    qint64 stored = storedSinceStart();
    while (stored < count && clock.elapsed() < options.timeoutMs) {
        pause();
        stored = storedSinceStart();
    }
    return stored;
}

void HostSession::awaitDelivery()
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const OutboxReport::Snapshot now = OutboxReport::read(outboxPath);
        // Done when nothing is due any more: what failed waits for its backoff, for a later
        // run to deliver.
        if (!now.readable || now.totals.entries == 0
            || now.totals.nextAttemptUs > Ambervane::WallClock::nowUs()
            || clock.elapsed() >= options.timeoutMs)
            return;
        pause();
    }
}

bool HostSession::printOutbox(qint64 posted)
{
    const OutboxReport::Snapshot now = OutboxReport::read(outboxPath);
    if (!now.readable) {
        out << QStringLiteral("outbox: none of %1 records stored: %2 cannot be used, so they "
                              "were posted at once (see --diagnostics for how that went)\n")
                   .arg(posted)
                   .arg(outboxPath.isEmpty() ? QStringLiteral("no outbox") : outboxPath);
        return false;
    }
    const Ambervane::Outbox::Totals &start = outboxAtStart.totals;
    const qint64 stored = qBound<qint64>(0, now.totals.stored - start.stored, posted);
    out << QStringLiteral("outbox: %1 of %2 records stored; %3 delivered, %4 rejected, %5 "
                          "waiting")
               .arg(stored)
               .arg(posted)
               .arg(now.totals.delivered - start.delivered)
               .arg(now.totals.rejected - start.rejected)
               .arg(now.totals.entries);
    if (now.totals.lastErrorUs >= startUs)
        out << "; last error: " << QString::fromUtf8(now.totals.lastError);
    out << '\n';
    return stored == posted;
}

void HostSession::print(const HostAction &action, int number, const Delivery &delivery)
{
    out << QStringLiteral("\n[%1] %2\n").arg(number).arg(commandText(action.words));
    if (delivery.lines.isEmpty() && delivery.posted.isEmpty() && delivery.note.isEmpty()) {
        if (action.kind == HostAction::TrackId)
            out << "  no record of its own: the id goes with the JSON documents that follow\n";
        else
            out << "  no record\n";
    }
    for (const QByteArray &line : JournalFormat::inReportOrder(delivery.lines))
        out << JournalFormat::record(line);
    if (!delivery.posted.isEmpty()) {
        out << "  posted, not journalled: " << delivery.posted.join(QLatin1String(", "))
            << QStringLiteral(" (%1 of %2 stored in the outbox)\n")
                   .arg(delivery.stored)
                   .arg(delivery.posted.size());
    }
    if (!delivery.note.isEmpty())
        out << "  " << delivery.note << '\n';
}
