/*
 * Carries out one outbox command: it rules out an outbox that is refused or unreadable, acts on a
 * snapshot taken beforehand, then reads the outbox again and prints the report. flush() and drop()
 * return an exit status instead of ending the command, so the report follows a failed action as
 * well. Results go to out and failures to err, with out flushed before an error is written so that
 * the two keep their order on a shared terminal.
 */
#include "outboxcommand.h"

#include "counted.h"

#include "exitcode.h"
#include "hostconfiguration.h"
#include "outboxwait.h"
#include "waitstatus.h"

#include "applicationname.h"
#include "filesizesignal.h"
#include "ga4endpoint.h"
#include "sendersettings.h"
#include "wallclock.h"

#include <QTextStream>
#include <QThread>
#include <QUrl>

// The settings and streams are kept as references, so they must outlive the command.
OutboxCommand::OutboxCommand(const HostOptions &options, const HostConfiguration &configuration,
                             QTextStream &out, QTextStream &err)
    : options(options)
    , configuration(configuration)
    , out(out)
    , err(err)
{ }

// Several stored URLs may match one shown text, so the search goes on after a hit. The same URL
// can occur in more than one row and is listed once.
QByteArrayList OutboxCommand::storedUrls(const QVector<Ambervane::Outbox::Pending> &pending,
                                         const QString &shown)
{
    QByteArrayList urls;
    for (const Ambervane::Outbox::Pending &row : pending) {
        for (const auto &url : row.urls) {
            const bool named = url.first == shown.toUtf8()
                || Ambervane::Ga4Endpoint::shown(QUrl::fromEncoded(url.first)) == shown;
            if (named && !url.first.isEmpty() && !urls.contains(url.first))
                urls.append(url.first);
        }
    }
    return urls;
}

int OutboxCommand::run()
{
    const Ambervane::TransportSettings &settings = configuration.settings();
    if (!settings.refusedOutboxPath.isEmpty()) {
        // Neither read, flushed nor changed: the transport does not use it either.
        out << QStringLiteral("outbox: %1\n  not used: %2\n")
                   .arg(settings.refusedOutboxPath, settings.outboxRefusal);
        out.flush();
        return ExitCode::failed;
    }
    const QString path = settings.outboxPath;
    const OutboxReport::Snapshot before = OutboxReport::read(path);
    // A missing outbox is no failure: it passes this test, and flush() and drop() report that
    // there is nothing to do.
    if (before.exists && !before.readable) {
        out << OutboxReport::text(path, before, Ambervane::WallClock::nowUs());
        out.flush();
        err << "kivhost: outbox: " << path << " cannot be read: " << OutboxReport::problemOf(before)
            << Qt::endl;
        return ExitCode::failed;
    }

    int status = ExitCode::ok;
    switch (options.outboxAction) {
    case HostOptions::JustShow:
        break;
    case HostOptions::Flush:
        status = flush(before);
        break;
    case HostOptions::Drop:
    case HostOptions::DropAll:
        status = drop(before);
        break;
    }
    // Read afresh, because the action may have changed the entries and counters in the first
    // snapshot.
    out << OutboxReport::text(path, OutboxReport::read(path), Ambervane::WallClock::nowUs());
    out.flush();
    return status;
}

int OutboxCommand::flush(const OutboxReport::Snapshot &before)
{
    if (!before.exists) {
        out << "flush: nothing to deliver\n";
        return ExitCode::ok;
    }
    const Ambervane::TransportSettings &settings = configuration.settings();
    const Ambervane::SenderSettings sender =
        Ambervane::SenderSettings::from(settings, Ambervane::ApplicationName::current());
    WaitStatus status(err, QStringLiteral("for the outbox to deliver"));
    OutboxWait wait(sender, before, Ambervane::WallClock::nowUs(), status, settings.timeoutMs);
    // options.timeoutMs is the limit given with --timeout for the wait as a whole, while
    // settings.timeoutMs above comes from the transport's settings.
    const OutboxProgress progress = wait.run(
        options.timeoutMs, [](int ms) { QThread::msleep(ulong(ms)); }, true);
    // Tested before the counts are printed, so an outbox that cannot be opened ends as failed, not
    // as notDelivered.
    if (wait.passFailed()) {
        err << "kivhost: outbox: " << settings.outboxPath << " cannot be opened for delivery"
            << Qt::endl;
        return ExitCode::failed;
    }
    out << QStringLiteral("flush: %1 delivered, %2 rejected, %3 waiting, in %4 ms\n")
               .arg(progress.delivered)
               .arg(progress.rejected)
               .arg(progress.waiting)
               .arg(status.elapsedMs());
    // An empty text means success: the outbox was readable, nothing was rejected and nothing
    // waits.
    const QString failure = progress.failure(status.elapsedMs());
    if (failure.isEmpty())
        return ExitCode::ok;
    out.flush();
    err << "kivhost: outbox: " << failure << Qt::endl;
    return ExitCode::notDelivered;
}

int OutboxCommand::drop(const OutboxReport::Snapshot &before)
{
    const bool all = options.outboxAction == HostOptions::DropAll;
    const QString what = all ? QString() : QStringLiteral(" to ") + options.dropUrl;
    if (!before.exists) {
        out << "dropped: 0 entries" << what << " (no outbox yet)\n";
        return ExitCode::ok;
    }
    // A single empty URL stands for every entry, so the loop below runs once for --drop-all. A URL
    // that matches nothing gives an empty list instead, and the command stops before it opens the
    // outbox.
    const QByteArrayList urls =
        all ? QByteArrayList{QByteArray()} : storedUrls(before.pending, options.dropUrl);
    if (urls.isEmpty()) {
        out << "dropped: 0 entries" << what << " (none waits for it)\n";
        return ExitCode::ok;
    }
    const QString path = configuration.settings().outboxPath;
    qint64 total = 0;
    {
        // Declared before the outbox and therefore destroyed after it, so the guard covers the
        // outbox from opening to destruction.
        const Ambervane::FileSizeSignalGuard guard;
        Ambervane::Outbox outbox;
        bool ok = outbox.open(path, Ambervane::Outbox::Purpose::Deliver);
        for (const QByteArray &url : urls) {
            qint64 removed = 0;
            // Once a step fails, ok stays false and the remaining URLs are not tried. total keeps
            // what earlier URLs removed: if the first drops 2 entries and the second fails with
            // none removed, the 2 are still reported ahead of the error.
            ok = ok && outbox.drop(url, &removed);
            total += removed;
        }
        if (!ok) {
            if (total > 0)
                out << "dropped: " << Counted::entries(total) << what << '\n';
            out.flush();
            // The problem is asked of the outbox itself, so this has to happen inside the block
            // where it still exists.
            err << "kivhost: outbox: " << path << " cannot be changed: "
                << QString::fromUtf8(Ambervane::Outbox::problemName(outbox.problem()));
            if (!outbox.problemText().isEmpty())
                err << " (" << QString::fromUtf8(outbox.problemText()) << ')';
            err << Qt::endl;
            return ExitCode::failed;
        }
    }
    out << "dropped: " << Counted::entries(total) << what << '\n';
    return ExitCode::ok;
}
