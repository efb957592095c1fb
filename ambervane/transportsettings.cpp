#include "transportsettings.h"

#include "ambervanelogging.h"
#include "applicationname.h"
#include "configsource.h"
#include "settingnames.h"
#include "storepath.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

#include <utility>

namespace Ambervane {

namespace {

// A timeout from the settings; a value that is there but not valid is said once.
int timeoutSetting(const ConfigSource &config, const char *variable, int fallback)
{
    const QByteArray text = config.value(variable);
    if (text.isEmpty())
        return fallback;
    const int value = TransportSettings::timeoutFromText(text, 0);
    if (value > 0)
        return value;
    logConfigOnce(QStringLiteral("%1 = \"%2\" is not valid, %3 used")
                      .arg(ConfigSource::keyFor(variable), QString::fromUtf8(text))
                      .arg(fallback));
    return fallback;
}

// A number from least to most from the settings; a value that is there but not valid is said
// once.
qint64 numberSetting(const ConfigSource &config, const char *variable, qint64 least, qint64 most,
                     qint64 fallback)
{
    const QByteArray text = config.value(variable);
    if (text.isEmpty())
        return fallback;
    const qint64 value = TransportSettings::numberFromText(text, least, most, least - 1);
    if (value >= least)
        return value;
    logConfigOnce(QStringLiteral("%1 = \"%2\" is not a number from %3 to %4, %5 used")
                      .arg(ConfigSource::keyFor(variable), QString::fromUtf8(text))
                      .arg(least)
                      .arg(most)
                      .arg(fallback));
    return fallback;
}

// A switch from the settings; a value that is there but not valid is said once.
bool switchSetting(const ConfigSource &config, const char *variable)
{
    const QByteArray text = config.value(variable);
    bool valid = true;
    const bool on = TransportSettings::switchFromText(text, &valid);
    if (!valid) {
        logConfigOnce(QStringLiteral("%1 = \"%2\" is not valid (1 or 0), 0 used")
                          .arg(ConfigSource::keyFor(variable), QString::fromUtf8(text)));
    }
    return on;
}

} // namespace

TransportSettings TransportSettings::fromEnvironment()
{
    return fromSource(ConfigSource::load());
}

TransportSettings TransportSettings::fromSource(const ConfigSource &config)
{
    TransportSettings settings;
    settings.journalPath = QString::fromUtf8(config.value(SettingNames::journal));
    // Each application's state in a folder of its own, so that two products on one machine
    // are two GA4 clients with sessions and queues of their own.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString transportFolder = data.isEmpty() ? QString() : data + QLatin1String("/Ambervane");
    // Without a data location the journal fails rather than landing in the root folder.
    if (settings.journalPath.isEmpty() && !transportFolder.isEmpty())
        settings.journalPath = transportFolder + QLatin1Char('/') + ApplicationName::folder()
            + QLatin1String("/journal.jsonl");
    if (!settings.journalPath.isEmpty())
        settings.stateFolder = QFileInfo(settings.journalPath).absolutePath();
    if (!settings.journalPath.isEmpty()) {
        // Kept all the same: the journal itself refuses to write there (JournalFailed).
        const StorePath::Verdict verdict = StorePath::journal(settings.journalPath);
        if (!verdict)
            logConfigOnce(QStringLiteral("journal %1 is refused (%2): nothing is journalled")
                              .arg(settings.journalPath, verdict.reason));
    }
    settings.journalMaxBytes =
        numberSetting(config, SettingNames::journalMaxBytes, Journal::leastMaxBytes,
                      Journal::mostMaxBytes, Journal::defaultMaxBytes);
    settings.ga3Url = config.value(SettingNames::ga3Url);
    settings.ga4Url = config.value(SettingNames::ga4Url);
    settings.reportUrl = config.value(SettingNames::reportUrl);
    settings.ga4ApiSecret = config.value(SettingNames::ga4ApiSecret).trimmed();
    // The secret comes from its own setting only, so that the outbox, which stores the URL,
    // never holds it.
    if (QUrlQuery(QUrl::fromEncoded(settings.ga4Url)).hasQueryItem(QStringLiteral("api_secret")))
        logConfigOnce(QStringLiteral("%1 holds an api_secret, which is not used (set %2)")
                          .arg(ConfigSource::keyFor(SettingNames::ga4Url),
                               ConfigSource::keyFor(SettingNames::ga4ApiSecret)));
    settings.ga4Validate = switchSetting(config, SettingNames::ga4Validate);
    settings.connectTimeoutMs =
        timeoutSetting(config, SettingNames::connectTimeoutMs, defaultConnectTimeoutMs);
    settings.timeoutMs = timeoutSetting(config, SettingNames::timeoutMs, defaultTimeoutMs);

    const QString namedOutbox = QString::fromUtf8(config.value(SettingNames::outbox));
    settings.sharedOutbox = switchSetting(config, SettingNames::sharedOutbox);
    const QString legacyOutbox =
        transportFolder.isEmpty() ? QString() : transportFolder + QLatin1String("/outbox.sqlite");
    settings.outboxPath = namedOutbox.isEmpty() && settings.sharedOutbox
        ? legacyOutbox
        : outboxPathFor(namedOutbox, settings.journalPath);
    if (!legacyOutbox.isEmpty() && settings.outboxPath != legacyOutbox
        && QFileInfo::exists(legacyOutbox))
        settings.legacyOutboxPath = legacyOutbox;
    settings.orphanGraceS =
        numberSetting(config, SettingNames::orphanGraceS, 0, mostOrphanGraceS, defaultOrphanGraceS);
    settings.laneRequests = int(numberSetting(config, SettingNames::laneRequests, 1,
                                              mostLaneRequests, defaultLaneRequests));
    if (!settings.outboxPath.isEmpty()) {
        // A file the setting names must be a database; one beside the journal is ours by its
        // name, and a damaged one is moved aside by the outbox.
        const StorePath::Verdict verdict = namedOutbox.isEmpty()
            ? StorePath::folder(QFileInfo(settings.outboxPath).absolutePath())
            : StorePath::outbox(settings.outboxPath);
        if (!verdict) {
            logConfigOnce(QStringLiteral("outbox %1 is refused (%2): sends with a URL post at once")
                              .arg(settings.outboxPath, verdict.reason));
            settings.refusedOutboxPath = std::exchange(settings.outboxPath, QString());
            settings.outboxRefusal = verdict.reason;
        }
    }
    settings.limits.maxEntries =
        numberSetting(config, SettingNames::outboxMaxEntries, OutboxLimits::leastMaxEntries,
                      OutboxLimits::mostMaxEntries, OutboxLimits::defaultMaxEntries);
    settings.limits.maxBytes =
        numberSetting(config, SettingNames::outboxMaxBytes, OutboxLimits::leastMaxBytes,
                      OutboxLimits::mostMaxBytes, OutboxLimits::defaultMaxBytes);
    settings.flushMs =
        int(numberSetting(config, SettingNames::flushMs, 0, mostFlushMs, defaultFlushMs));
    if (!settings.stateFolder.isEmpty())
        settings.sentRecord.path =
            settings.stateFolder + QLatin1Char('/') + QLatin1String(SentRecord::fileName);
    settings.sentRecord.maxEntries =
        int(numberSetting(config, SettingNames::sentRecordEntries, 0, SentRecord::mostEntries,
                          SentRecord::defaultEntries));
    settings.sentRecord.maxDays =
        int(numberSetting(config, SettingNames::sentRecordDays, SentRecord::leastDays,
                          SentRecord::mostDays, SentRecord::defaultDays));
    return settings;
}

int TransportSettings::timeoutFromText(const QByteArray &text, int fallback)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

qint64 TransportSettings::numberFromText(const QByteArray &text, qint64 least, qint64 most,
                                         qint64 fallback)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok && value >= least && value <= most ? value : fallback;
}

bool TransportSettings::switchFromText(const QByteArray &text, bool *valid)
{
    const QByteArray word = text.trimmed().toLower();
    *valid = true;
    if (word == "1" || word == "true")
        return true;
    *valid = word.isEmpty() || word == "0" || word == "false";
    return false;
}

QString TransportSettings::outboxPathFor(const QString &variable, const QString &journalPath)
{
    if (!variable.isEmpty())
        return variable;
    if (journalPath.isEmpty())
        return {};
    return QFileInfo(journalPath).absolutePath() + QLatin1String("/outbox.sqlite");
}

} // namespace Ambervane
