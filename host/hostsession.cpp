/*
 * Drives one plugin session in stages: load, run the actions, unload, print. Each action leaves a
 * Delivery in a list parallel to the action list, and its records are printed only after the
 * unloading step, while complaints go to stderr at once. The watch is set up before init() and
 * supplies journal lines and stored counts per action; the outbox state is taken once, just before
 * unloading, and the printing methods read that copy. An incomplete action outranks the outbox's
 * verdict in the exit status.
 */
#include "hostsession.h"

#include "counted.h"

#include "exitcode.h"
#include "journalformat.h"
#include "pageprinter.h"
#include "pluginlocation.h"

#include "kivcontrol.h"
#include "kivinterface.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>

namespace {

// The action's words as a shell would take them back.
QString commandText(const QStringList &words)
{
    // The pattern needs at least one character, so an empty word is shown as ''. Inside single
    // quotes a quote has to close, be escaped and reopen: it's becomes 'it'\''s'.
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

// The options and both streams are held by reference and must outlive the session.
HostSession::HostSession(const HostOptions &options, const QString &pluginPath, QTextStream &out,
                         QTextStream &err)
    : options(options)
    , pluginPath(pluginPath)
    , out(out)
    , err(err)
{ }

// Defined here because the header only declares PagePrinter, and destroying its unique_ptr needs
// the full type.
HostSession::~HostSession() = default;

int HostSession::run()
{
    if (!load())
        return ExitCode::failed;
    // A failed action does not cut the run short: the plugin is still unloaded and the results
    // printed. With one action timed out and entries rejected as well, the status is failed, not
    // notDelivered.
    bool complete = runActions();
    unload();
    const int status = printResults();
    out.flush();
    if (!complete)
        return ExitCode::failed;
    return status;
}

bool HostSession::load()
{
    if (!options.openPages)
        pages = std::make_unique<PagePrinter>(out);

    loader.setFileName(pluginPath);
    // A null result has two causes: the library did not load, or it loaded but its object lacks
    // this interface. isLoaded() tells them apart for the message.
    kiv = qobject_cast<KivInterface *>(loader.instance());
    if (!kiv) {
        const QString reason =
            loader.isLoaded() ? QStringLiteral("it is no Kiv plugin") : loader.errorString();
        err << "kivhost: cannot load the plugin " << pluginPath << ": " << reason << Qt::endl;
        return false;
    }
    // The settings of the transport the plugin loaded, as that library reads them; before
    // init(), so that no line of this run is missed.
    QString transportFolder = PluginLocation::loadedTransportFolder();
    // The folder derived from the plugin's path stands in when the loaded transport's own folder
    // is not known.
    if (transportFolder.isEmpty())
        transportFolder = PluginLocation::transportFolder(pluginPath);
    configuration = HostConfiguration::read(transportFolder);
    configuration.logOrigins();
    watch = std::make_unique<TransportWatch>(configuration.settings(), options.timeoutMs, err);
    watch->skipExistingLines();

    out << "plugin: " << pluginPath << " (version " << kiv->getVersion() << ")\n";
    out << "journal: " << orNone(watch->journalPath()) << '\n';
    out << "init: product " << options.productName << ' ' << options.productVersion << ", GA3 id "
        << orNone(options.ga3Tid) << ", GA4 id " << orNone(options.ga4Tid) << Qt::endl;

    const int entry = kiv->init(options.ga3Tid, options.ga4Tid, options.productName,
                                options.productVersion, options.installUrl, options.updateUrl);
    out << "entry: " << JournalFormat::entryName(KivEntryKind(entry)) << Qt::endl;
    // Stays null when the plugin does not implement KivControl. Loading still succeeds; only
    // consent and flush actions then fail.
    kivControl = qobject_cast<KivControl *>(loader.instance());
    return true;
}

bool HostSession::runActions()
{
    bool complete = true;
    for (int i = 0; i < options.actions.size(); ++i) {
        // One entry is appended per action, failed or not, because printResults() pairs the two
        // lists by index. Numbers shown to the user start at 1.
        deliveries.append(runAction(i + 1, options.actions.at(i)));
        complete = complete && deliveries.constLast().complete;
    }
    return complete;
}

bool HostSession::reports(const HostAction &action)
{
    switch (action.kind) {
    case HostAction::Report:
    case HostAction::CoreStart:
    case HostAction::CoreEnd:
    case HostAction::Special:
        return true;
    case HostAction::TrackId:
    case HostAction::Consent:
    case HostAction::Flush:
        break;
    }
    return false;
}

HostSession::Delivery HostSession::runAction(int number, const HostAction &action)
{
    Delivery delivery;
    // These two go through KivControl and return without waiting for the journal, so their
    // Delivery has no lines and no stored count, just a note.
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

    // With consent denied the plugin is still called, but reported stays false, so an unusable
    // outbox is not blamed for records that were not sent. Without KivControl the consent cannot
    // be asked, and the reports count as made.
    if (reports(action) && kivControl && kivControl->consent() == KivConsent::Denied)
        delivery.note = QStringLiteral("not handed to the transport: consent denied");
    else
        delivery.reported = reports(action);
    perform(kiv, action);
    // Waits after each action, so that what arrives can be credited to the action that caused it.
    // kivControl may be null here.
    const TransportWatch::Arrival arrival = watch->awaitHandOver(kivControl);
    delivery.lines = arrival.lines;
    delivery.stored = arrival.stored;
    if (!arrival.handedOver) {
        delivery.complete = false;
        complain(number, action,
                 QStringLiteral("reports still waiting in the plugin after %1 ms; they are "
                                "dropped when it unloads")
                     .arg(options.timeoutMs));
    }
    return delivery;
}

void HostSession::unload()
{
    // Whatever the outbox holds goes out meanwhile, also what an earlier run left.
    if (configuration.settings().delivers())
        outboxAtEnd = watch->awaitDelivery();
    // Destroys the instance, which stops both workers. Whatever they had not taken from their
    // queues by then would be dropped: that is why each action was waited for.
    kiv = nullptr;
    // Both pointers refer to the object that unload() destroys, so they are cleared first. Nothing
    // after this point may call the plugin; the printing methods work from collected data.
    kivControl = nullptr;
    if (!loader.unload())
        err << "kivhost: the plugin stays loaded: " << loader.errorString() << Qt::endl;
}

int HostSession::printResults()
{
    int journalled = 0;
    for (int i = 0; i < deliveries.size(); ++i) {
        printAction(i + 1, options.actions.at(i), deliveries.at(i));
        journalled += JournalFormat::sendCount(deliveries.at(i).lines);
    }
    // Lines that came after the last action's wait belong to no action. They are printed under
    // their own heading and left out of the journalled total.
    const QList<QByteArray> late = watch->newLines();
    if (!late.isEmpty()) {
        out << "\n[after unloading]\n";
        for (const QByteArray &line : late)
            out << JournalFormat::record(line);
    }
    // In HTTP mode "0 journalled" would say nothing: the outbox's line says what happened.
    out << '\n';
    const bool delivers = configuration.settings().delivers();
    // Without delivery the total is printed even when it is zero.
    if (journalled > 0 || !delivers)
        out << QStringLiteral("journalled: %1\n").arg(Counted::records(journalled));
    return delivers ? printOutbox() : ExitCode::ok;
}

// Calls the plugin without waiting. Consent and Flush do nothing here because control() handles
// them.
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
    // The note gives the time actually taken on success, but the limit asked for on failure.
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
    // Read back from the plugin instead of repeating the request, so the line shows the consent in
    // force. ShowConsent skips the setter and comes straight here; consent actions leave the
    // success flag true.
    return control->consent() == KivConsent::Granted ? QStringLiteral("consent: granted")
                                                     : QStringLiteral("consent: denied");
}

int HostSession::printOutbox()
{
    const Ambervane::TransportSettings &settings = configuration.settings();
    // As the wait before unloading left it.
    const OutboxProgress &now = outboxAtEnd;
    const bool reported = std::any_of(deliveries.cbegin(), deliveries.cend(),
                                      [](const Delivery &d) { return d.reported; });
    // An unreadable outbox is no failure when no action made reports: there was nothing to store.
    if (!now.readable && !reported) {
        out << "outbox: no record stored\n";
        return ExitCode::ok;
    }
    if (!now.readable) {
        // The causes are tried in this order: a refused path first, then no path at all, then a
        // path that could not be used.
        const QString where = !settings.refusedOutboxPath.isEmpty()
            ? QStringLiteral("%1 is refused (%2)")
                  .arg(settings.refusedOutboxPath, settings.outboxRefusal)
            : settings.outboxPath.isEmpty()
            ? QStringLiteral("there is no outbox")
            : QStringLiteral("%1 cannot be used (%2)").arg(settings.outboxPath, now.problem);
        out << QStringLiteral("outbox: no record stored: %1, so the records with a URL were "
                              "posted at once (see --diagnostics for how that went)\n")
                   .arg(where);
        // Not notDelivered, since the records may have arrived by direct posting; kivhost just
        // cannot tell.
        return ExitCode::failed;
    }
    out << QStringLiteral("outbox: %1 stored; %2 delivered, %3 rejected, %4 waiting")
               .arg(Counted::records(now.stored))
               .arg(now.delivered)
               .arg(now.rejected)
               .arg(now.waiting);
    if (!now.lastError.isEmpty())
        out << "; last error: " << QString::fromUtf8(now.lastError);
    if (now.diskFull)
        out << "; the disk is full";
    out << '\n';
    // An empty text means nothing was left undelivered. Otherwise standard output is flushed
    // before the reason goes to stderr, so the two appear in order on a shared terminal.
    const QString failure = now.failure(watch->deliveryWaitMs());
    if (failure.isEmpty())
        return ExitCode::ok;
    out.flush();
    err << "kivhost: outbox: " << failure << Qt::endl;
    return ExitCode::notDelivered;
}

void HostSession::printAction(int number, const HostAction &action, const Delivery &delivery)
{
    // The command text goes in last, so a "%1" typed in it is printed as it is.
    out << QStringLiteral("\n[%1] %2\n").arg(number).arg(commandText(action.words));
    // The transport posts at once what the outbox cannot take; nothing of it is to be seen.
    const bool postedAtOnce =
        delivery.reported && configuration.settings().delivers() && !outboxAtEnd.readable;
    // Says "no record" only if none of the lines below will be printed: no journal lines, nothing
    // stored, no note and no direct posting.
    if (delivery.lines.isEmpty() && delivery.stored == 0 && delivery.note.isEmpty()
        && !postedAtOnce) {
        if (action.kind == HostAction::TrackId)
            out << "  no record of its own: the id goes with the JSON documents that follow\n";
        else
            out << "  no record\n";
    }
    for (const QByteArray &line : JournalFormat::inReportOrder(delivery.lines))
        out << JournalFormat::record(line);
    if (delivery.stored > 0)
        out << "  stored in the outbox, not journalled: " << Counted::records(delivery.stored)
            << '\n';
    if (postedAtOnce)
        out << "  posted at once, not journalled: the outbox cannot be used, so kivhost cannot "
               "see the records with a URL\n";
    if (!delivery.note.isEmpty())
        out << "  " << delivery.note << '\n';
}

void HostSession::complain(int number, const HostAction &action, const QString &what)
{
    // Both texts go into one arg() call, which fills them in together. In separate calls, a "%3"
    // among the action's words would be replaced by the complaint.
    err << QStringLiteral("kivhost: [%1] %2: %3").arg(number).arg(commandText(action.words), what)
        << Qt::endl;
}
