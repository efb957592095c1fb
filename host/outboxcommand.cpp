#include "outboxcommand.h"

#include "applicationname.h"
#include "outboxreport.h"
#include "sender.h"
#include "transportsettings.h"
#include "wallclock.h"

#include <QElapsedTimer>
#include <QTextStream>

OutboxCommand::OutboxCommand(const HostOptions &options, QTextStream &out, QTextStream &err)
    : options(options)
    , out(out)
    , err(err)
{ }

int OutboxCommand::run()
{
    const Ambervane::TransportSettings settings = Ambervane::TransportSettings::fromEnvironment();
    if (!settings.refusedOutboxPath.isEmpty()) {
        // Neither read nor flushed: the transport does not use it either.
        out << QStringLiteral("outbox: %1\n  not used: %2\n")
                   .arg(settings.refusedOutboxPath, settings.outboxRefusal);
        out.flush();
        return 1;
    }
    const QString path = settings.outboxPath;
    const OutboxReport::Snapshot before = OutboxReport::read(path);
    bool ok = path.isEmpty() || !before.exists || before.readable;

    OutboxReport::Snapshot now = before;
    if (options.flushOutbox && before.readable) {
        QElapsedTimer clock;
        clock.start();
        if (Ambervane::Sender::flush(
                Ambervane::SenderSettings::from(settings, Ambervane::ApplicationName::current()),
                options.timeoutMs)) {
            now = OutboxReport::read(path);
            out << QStringLiteral("flush: %1 delivered, %2 rejected, %3 waiting, in %4 ms\n")
                       .arg(now.totals.delivered - before.totals.delivered)
                       .arg(now.totals.rejected - before.totals.rejected)
                       .arg(now.totals.entries)
                       .arg(clock.elapsed());
        } else {
            ok = false;
            err << "kivhost: outbox: " << path << " cannot be opened for delivery" << Qt::endl;
        }
    } else if (options.flushOutbox) {
        out << "flush: nothing to deliver\n";
    }

    out << OutboxReport::text(path, now, Ambervane::WallClock::nowUs());
    out.flush();
    if (before.exists && !before.readable)
        err << "kivhost: outbox: " << path << " cannot be read" << Qt::endl;
    return ok ? 0 : 1;
}
