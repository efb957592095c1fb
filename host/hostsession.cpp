#include "hostsession.h"

#include "deliveryplan.h"
#include "journalformat.h"
#include "pageprinter.h"
#include "pluginlocation.h"

#include "kivcontrol.h"
#include "kivinterface.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTextStream>

namespace {

// The action's words as a shell would take them back.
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

QString orNone(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("(none)") : text;
}

} // namespace

HostSession::HostSession(const HostOptions &options, QTextStream &out, QTextStream &err)
    : options(options)
    , out(out)
    , err(err)
    , transportSettings(Ambervane::TransportSettings::fromEnvironment())
    , watch(options.timeoutMs)
{ }

HostSession::~HostSession() = default;

int HostSession::run()
{
    if (!load())
        return 1;
    bool complete = runActions();
    unload();
    complete = printResults() && complete;
    out.flush();
    return complete ? 0 : 1;
}

bool HostSession::load()
{
    const QString pluginPath =
        options.pluginPath.isEmpty() ? PluginLocation::defaultPath() : options.pluginPath;
    watch.skipExistingLines();
    if (!options.openPages)
        pages = std::make_unique<PagePrinter>(out);

    loader.setFileName(pluginPath);
    kiv = qobject_cast<KivInterface *>(loader.instance());
    if (!kiv) {
        const QString reason =
            loader.isLoaded() ? QStringLiteral("it is no Kiv plugin") : loader.errorString();
        err << "kivhost: cannot load the plugin " << pluginPath << ": " << reason << Qt::endl;
        return false;
    }
    out << "plugin: " << pluginPath << " (version " << kiv->getVersion() << ")\n";
    out << "journal: " << orNone(watch.journalPath()) << '\n';
    out << "init: product " << options.productName << ' ' << options.productVersion << ", GA3 id "
        << orNone(options.ga3Tid) << ", GA4 id " << orNone(options.ga4Tid) << Qt::endl;

    const int entry = kiv->init(options.ga3Tid, options.ga4Tid, options.productName,
                                options.productVersion, options.installUrl, options.updateUrl);
    out << "entry: " << JournalFormat::entryName(KivEntryKind(entry)) << Qt::endl;
    kivControl = qobject_cast<KivControl *>(loader.instance());
    return true;
}

bool HostSession::runActions()
{
    bool complete = true;
    for (int i = 0; i < options.actions.size(); ++i) {
        deliveries.append(runAction(i + 1, options.actions.at(i)));
        complete = complete && deliveries.constLast().complete;
    }
    return complete;
}

HostSession::Delivery HostSession::runAction(int number, const HostAction &action)
{
    Delivery delivery;
    const QStringList operations = DeliveryPlan::operations(action, options.ga3Tid, options.ga4Tid);
    delivery.expected =
        DeliveryPlan::journalled(operations, Ambervane::TransportSettings::fromEnvironment());
    for (const QString &operation : operations) {
        if (!delivery.expected.contains(operation))
            delivery.posted.append(operation);
    }
    if (watch.journalPath().isEmpty())
        delivery.expected.clear();
    if (!operations.isEmpty() && kivControl && kivControl->consent() == KivConsent::Denied) {
        delivery.expected.clear();
        delivery.posted.clear();
        delivery.note = QStringLiteral("not handed to the transport: consent denied");
    }

    if (action.kind == HostAction::Consent || action.kind == HostAction::Flush) {
        if (kivControl) {
            delivery.note = control(kivControl, action, &delivery.complete);
        } else {
            delivery.note = QStringLiteral("the plugin offers no KivControl");
            delivery.complete = false;
            complain(number, action, delivery.note);
        }
        return delivery;
    }

    const qint64 storedBefore = delivery.posted.isEmpty() ? 0 : watch.storedSinceStart();
    perform(kiv, action);
    delivery.lines = watch.awaitSends(delivery.expected.size());
    if (!delivery.posted.isEmpty()) {
        posted += delivery.posted.size();
        const qint64 stored =
            watch.awaitStored(storedBefore + delivery.posted.size(), kivControl) - storedBefore;
        delivery.stored = int(qBound<qint64>(0, stored, delivery.posted.size()));
        if (delivery.stored < delivery.posted.size()) {
            delivery.complete = false;
            complain(number, action,
                     QStringLiteral("the outbox stored %1 of %2 records within %3 ms; the others "
                                    "were posted at once, or failed")
                         .arg(delivery.stored)
                         .arg(delivery.posted.size())
                         .arg(options.timeoutMs));
        }
    }
    const int answered = JournalFormat::sendCount(delivery.lines);
    if (answered < delivery.expected.size()) {
        delivery.complete = false;
        complain(number, action,
                 QStringLiteral("the transport answered %1 of %2 records within %3 ms")
                     .arg(answered)
                     .arg(delivery.expected.size())
                     .arg(options.timeoutMs));
    }
    return delivery;
}

void HostSession::unload()
{
    if (posted > 0)
        watch.awaitDelivery();
    // Destroys the instance, which stops both workers. Whatever they had not taken from their
    // queues by then would be dropped: that is why each action was waited for.
    kiv = nullptr;
    kivControl = nullptr;
    if (!loader.unload())
        err << "kivhost: the plugin stays loaded: " << loader.errorString() << Qt::endl;
}

bool HostSession::printResults()
{
    int delivered = 0;
    int expected = 0;
    for (int i = 0; i < deliveries.size(); ++i) {
        printAction(i + 1, options.actions.at(i), deliveries.at(i));
        delivered += JournalFormat::sendCount(deliveries.at(i).lines);
        expected += deliveries.at(i).expected.size();
    }
    const QList<QByteArray> late = watch.newLines();
    if (!late.isEmpty()) {
        out << "\n[after unloading]\n";
        for (const QByteArray &line : late)
            out << JournalFormat::record(line);
    }
    // In HTTP mode "0 of 0 journalled" would say nothing: the outbox's line says what happened.
    out << '\n';
    if (expected > 0 || posted == 0)
        out << QStringLiteral("journalled: %1 of %2 records\n").arg(delivered).arg(expected);
    return posted == 0 || printOutbox();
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

bool HostSession::printOutbox()
{
    const OutboxReport::Snapshot now = watch.outboxNow();
    if (!now.readable) {
        out << QStringLiteral("outbox: none of %1 records stored: %2 cannot be used, so they "
                              "were posted at once (see --diagnostics for how that went)\n")
                   .arg(posted)
                   .arg(watch.outboxPath().isEmpty() ? QStringLiteral("no outbox")
                                                     : watch.outboxPath());
        return false;
    }
    const Ambervane::Outbox::Totals &start = watch.outboxAtStart().totals;
    const qint64 stored = qBound<qint64>(0, now.totals.stored - start.stored, posted);
    out << QStringLiteral("outbox: %1 of %2 records stored; %3 delivered, %4 rejected, %5 "
                          "waiting")
               .arg(stored)
               .arg(posted)
               .arg(now.totals.delivered - start.delivered)
               .arg(now.totals.rejected - start.rejected)
               .arg(now.totals.entries);
    if (now.totals.lastErrorUs >= watch.startUs())
        out << "; last error: " << QString::fromUtf8(now.totals.lastError);
    out << '\n';
    return stored == posted;
}

void HostSession::printAction(int number, const HostAction &action, const Delivery &delivery)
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

void HostSession::complain(int number, const HostAction &action, const QString &what)
{
    err << QStringLiteral("kivhost: [%1] %2: %3").arg(number).arg(commandText(action.words), what)
        << Qt::endl;
}
