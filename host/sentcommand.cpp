/*
 * Prints the record of sent requests, after erasing it when asked to. run() takes the record's
 * settings from the configuration, reads and erases through SentRecordBook, and hands what it read
 * to text(), which builds the whole listing as one string. The listing goes to out; a failed erase
 * goes to err, ends the run before anything is listed and changes the exit status.
 */
#include "sentcommand.h"

#include "counted.h"
#include "exitcode.h"
#include "hostconfiguration.h"

#include "configsource.h"
#include "sentrecordbook.h"
#include "settingnames.h"

#include <QTextStream>

SentCommand::SentCommand(const HostOptions &options, const HostConfiguration &configuration,
                         QTextStream &out, QTextStream &err)
    : options(options)
    , configuration(configuration)
    , out(out)
    , err(err)
{ }

int SentCommand::run()
{
    const Ambervane::SentRecord::Settings &settings = configuration.settings().sentRecord;
    if (options.eraseSent) {
        // Counted before the erase, as the number is reported only after it.
        const qint64 held = Ambervane::SentRecordBook::read(settings).size();
        if (!Ambervane::SentRecordBook::erase(settings)) {
            // Flushed first, so that what out already holds appears ahead of the error.
            out.flush();
            err << "kivhost: sent: " << settings.path << " cannot be erased" << Qt::endl;
            return ExitCode::failed;
        }
        out << "erased: " << Counted::requests(held) << '\n';
    }
    // Read again, so that after an erase the listing shows the record as it is now.
    out << text(settings, Ambervane::SentRecordBook::read(settings));
    out.flush();
    return ExitCode::ok;
}

QString SentCommand::text(const Ambervane::SentRecord::Settings &settings,
                          const QVector<Ambervane::SentRecord::Payload> &payloads)
{
    if (settings.path.isEmpty())
        return QStringLiteral("sent: no record (the transport has no folder for one)\n");
    QString text = QStringLiteral("sent: %1\n").arg(settings.path);
    // When nothing is kept, the key of the setting is named and any payloads passed in are left
    // out.
    if (!settings.keeps()) {
        return text
            + QStringLiteral("  not kept: %1 = 0\n")
                  .arg(Ambervane::ConfigSource::keyFor(Ambervane::SettingNames::sentRecordEntries));
    }
    // With maxEntries 1 and maxDays 7 the line ends in "the last request of the last 7 days".
    text += QStringLiteral("  keeps the last %1 of the last %2\n")
                .arg(settings.maxEntries == 1 ? QStringLiteral("request")
                                              : Counted::requests(settings.maxEntries),
                     settings.maxDays == 1 ? QStringLiteral("day")
                                           : QStringLiteral("%1 days").arg(settings.maxDays));
    if (payloads.isEmpty())
        return text + QStringLiteral("none yet\n");
    text += QStringLiteral("%1, newest first\n").arg(Counted::requests(payloads.size()));
    for (const Ambervane::SentRecord::Payload &payload : payloads) {
        // One arg() call fills all places in a single pass, so a "%1" inside a body is printed as
        // it stands.
        text += QStringLiteral("%1  %2  %3\n    %4\n")
                    .arg(payload.sentAt.toString(Qt::ISODateWithMs), payload.operation,
                         payload.destination, payload.body);
    }
    return text;
}
