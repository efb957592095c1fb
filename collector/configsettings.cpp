/*
 * Holds the table of settings and turns the text of one value into a field of CollectorConfig.
 * byName() finds a row of all(), and apply() picks a branch by that row's name, hands numbers,
 * flags and the listening address to the read helpers, and checks the other values itself. A
 * helper writes its result only once the text is accepted; otherwise it supplies the end of a
 * sentence that apply() begins with "must be". The table is constant, so the only state that
 * changes is the caller's config and error text.
 */
#include "configsettings.h"

#include "apitokenfile.h"

namespace {

// Masks of Command bits: every is 1 | 2 | 4 = 7 and writers is 1 | 2 = 3, so a row is for a
// command when its mask and the command's bit have a bit in common.
constexpr int every = ConfigSettings::Serve | ConfigSettings::Import | ConfigSettings::Report;
constexpr int writers = ConfigSettings::Serve | ConfigSettings::Import;

// Both bounds are allowed values. Empty text, trailing letters and numbers too large for an int
// all make toInt() report failure, so they get the same message as a number out of range, and *out
// keeps its old value.
bool readInt(const QString &value, int low, int high, int *out, QString *error)
{
    bool ok = false;
    const int number = value.toInt(&ok);
    // The user's text is filled in last: a "%1" inside it would otherwise be taken for a
    // placeholder by the next arg().
    if (!ok || number < low || number > high) {
        *error = QStringLiteral("a whole number from %1 to %2, not \"%3\"")
                     .arg(low)
                     .arg(high)
                     .arg(value);
        return false;
    }
    *out = number;
    return true;
}

// The counterpart of readInt() for settings that may have a fraction, such as a rate of 0.5; the
// bounds are allowed values here too.
bool readNumber(const QString &value, double low, double high, double *out, QString *error)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || number < low || number > high) {
        *error = QStringLiteral("a number from %1 to %2, not \"%3\"").arg(low).arg(high).arg(value);
        return false;
    }
    *out = number;
    return true;
}

bool readFlag(const QString &value, bool *out, QString *error)
{
    const QString text = value.trimmed().toLower();
    // Empty text counts as true, so a flag given without a value is switched on.
    if (text.isEmpty() || text == QLatin1String("true") || text == QLatin1String("1")
        || text == QLatin1String("yes")) {
        *out = true;
        return true;
    }
    if (text == QLatin1String("false") || text == QLatin1String("0")
        || text == QLatin1String("no")) {
        *out = false;
        return true;
    }
    *error = QStringLiteral("true or false, not \"%1\"").arg(value);
    return false;
}

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:8470" gives
// "[::1]" and "8470", and the brackets are then taken off to leave "::1".
bool readListen(const QString &value, CollectorConfig *config, QString *error)
{
    // HOST:PORT, [IPv6]:PORT.
    const int colon = value.lastIndexOf(QLatin1Char(':'));
    // Text without a colon (-1) or starting with one (0) leaves the host empty, which is refused
    // below; ":8470" is therefore no short form for all addresses.
    QString host = colon > 0 ? value.left(colon) : QString();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    int port = 0;
    QString portError;
    // The message of readInt() is dropped in favour of one that shows the whole form expected.
    // Host and port are stored only after both have passed.
    if (host.isEmpty() || !readInt(value.mid(colon + 1), 0, 65535, &port, &portError)) {
        *error = QStringLiteral("HOST:PORT such as 127.0.0.1:8470 or [::1]:8470 (port 0: any free "
                                "one), not \"%1\"")
                     .arg(value);
        return false;
    }
    config->host = host.toLatin1();
    config->port = port;
    return true;
}

} // namespace

// A new row also needs a branch in apply(): a name that no branch there knows is accepted without
// changing the config.
const QVector<ConfigSettings::Setting> &ConfigSettings::all()
{
    // Built once, on the first call, and constant from then on, so that pointers and references to
    // its rows stay valid between calls. Rows that end after the repeatable flag get a null
    // environment from the member's default.
    static const QVector<Setting> settings = {
        {"listen", "HOST:PORT",
         "Where to listen (default 127.0.0.1:8470; port 0: any free one, printed at start).", Serve,
         false},
        {"store", "PATH",
         "The SQLite store (default $XDG_DATA_HOME/kivcollect/events.sqlite), or a ClickHouse "
         "one: clickhouse:http://HOST:8123/DATABASE (see docs/scaling.md).",
         every, false},
        {"clickhouse-cluster", "NAME",
         "A ClickHouse store over this cluster of the servers' remote_servers: Distributed "
         "tables over its shards, sharded by installation (default: one server).",
         every, false},
        {"clickhouse-shards", "URL,URL",
         "The HTTP URL of every shard's server of the cluster, for the tables and the "
         "retention (http://HOST:8123, a comma list).",
         every, false},
        {"clickhouse-user", "NAME", "The ClickHouse user (default: ClickHouse's default user).",
         every, false, "KIVCOLLECT_CLICKHOUSE_USER"},
        {"clickhouse-password", "PASSWORD",
         "The ClickHouse user's password; an INI file that holds it must be readable by its "
         "owner only.",
         every, false, "KIVCOLLECT_CLICKHOUSE_PASSWORD"},
        {"insert-interval", "MS",
         "ClickHouse: the least time between two inserts of one collector; reports wait for it "
         "unless 10,000 are queued (default 1000).",
         writers, false},
        {"key-file", "PATH",
         "The secret of the cross-end id's keyed hash, made on first start, mode 0600 (default "
         "kivcollect.key beside the store).",
         writers, false},
        {"product", "NAME",
         "serve, import: collect only this product (repeatable; default any; others get 404). "
         "report: the product to show.",
         every, true},
        {"keep-personal", nullptr,
         "Store \"email\", \"phone\" and the cross-end id as given (default: not the e-mail "
         "address and phone number, only whether one was given; the cross-end id as a keyed "
         "hash).",
         writers, false},
        {"retain-days", "DAYS",
         "Delete events older than this many days, daily; older reports are refused (default "
         "395).",
         writers, false},
        {"api-token", "TOKEN",
         "The bearer token the API asks of peers that are not on the loopback interface (at "
         "least 16 characters; a file is safer, see --api-token-file).",
         Serve, false},
        {"api-token-file", "PATH",
         "Read the API token from this file (first line), which only its owner may read.", Serve,
         false},
        {"api-token-required", nullptr,
         "Ask loopback peers for the token too (behind a reverse proxy on the same host).", Serve,
         false},
        {"rate", "N",
         "Reports a second one client address may send once its burst is used up (default 50; 0: "
         "no limit).",
         Serve, false},
        {"burst", "N", "Reports one client address may send at once (default 500).", Serve, false},
        {"threads", "N", "Requests served at once; each open connection holds one (default 64).",
         Serve, false},
        {"request-timeout", "SECONDS",
         "The most a request may take to arrive, from its first byte to its last (default 10).",
         Serve, false},
        {"keep-alive-timeout", "SECONDS", "How long an idle connection is kept open (default 5).",
         Serve, false},
        {"sync", "full|normal",
         "full (default): every commit is synced to the disk before its 200, so a power cut loses "
         "nothing acknowledged; normal: committed to the log only, so a killed collector loses "
         "nothing but a power cut may lose the last commits.",
         writers, false},
    };
    return settings;
}

// Matches the whole name, case included, in its option spelling: "retain-days" is found,
// "retain_days" is not. The result is null for an unknown name, and otherwise points into the
// shared table, so the caller must not delete it.
const ConfigSettings::Setting *ConfigSettings::byName(const QString &name)
{
    for (const Setting &setting : all()) {
        if (name == QLatin1String(setting.name))
            return &setting;
    }
    return nullptr;
}

QString ConfigSettings::iniKey(const Setting &setting)
{
    return QString::fromLatin1(setting.name).replace(QLatin1Char('-'), QLatin1Char('_'));
}

// Several branches store the value before the verdict is known, so after false the config may hold
// the refused value and must not be used as if it were complete. Except for product, applying a
// setting again replaces its earlier value, so the source that should win has to be applied last.
bool ConfigSettings::apply(const Setting &setting, const QString &value, CollectorConfig *config,
                           QString *error)
{
    const QLatin1String name(setting.name);
    QString reason;
    bool ok = true;
    if (name == QLatin1String("listen")) {
        ok = readListen(value, config, &reason);
    } else if (name == QLatin1String("store")) {
        ok = !value.isEmpty();
        // Set whether or not the value is valid; it is read only when ok is false.
        reason = QStringLiteral("a path");
        config->storePath = value;
    } else if (name == QLatin1String("key-file")) {
        ok = !value.isEmpty();
        reason = QStringLiteral("a path");
        config->keyFile = value;
    } else if (name == QLatin1String("product")) {
        ok = !value.isEmpty();
        reason = QStringLiteral("a product name");
        // Values add up over repeated calls, and one already there is skipped: "a", "b", "a"
        // leaves the list "a", "b".
        if (ok && !config->products.contains(value))
            config->products.append(value);
    } else if (name == QLatin1String("keep-personal")) {
        ok = readFlag(value, &config->keepPersonal, &reason);
    } else if (name == QLatin1String("retain-days")) {
        ok = readInt(value, 1, 36500, &config->retainDays, &reason);
    } else if (name == QLatin1String("api-token")) {
        // The limit is shared with ApiTokenFile. The size is counted in QString's UTF-16 units,
        // before the conversion to UTF-8.
        ok = value.size() >= ApiTokenFile::minLength && !value.contains(QLatin1Char(' '));
        reason =
            QStringLiteral("at least %1 characters without spaces").arg(ApiTokenFile::minLength);
        config->apiToken = value.toUtf8();
    } else if (name == QLatin1String("api-token-file")) {
        ok = !value.isEmpty();
        reason = QStringLiteral("a path");
        config->apiTokenFile = value;
    } else if (name == QLatin1String("api-token-required")) {
        ok = readFlag(value, &config->apiTokenRequired, &reason);
    } else if (name == QLatin1String("rate")) {
        // Zero is a valid rate, meaning no limit, whereas the burst below starts at 1.
        ok = readNumber(value, 0, 1e6, &config->rate, &reason);
    } else if (name == QLatin1String("burst")) {
        ok = readNumber(value, 1, 1e6, &config->burst, &reason);
    } else if (name == QLatin1String("threads")) {
        ok = readInt(value, 1, 1024, &config->threads, &reason);
    } else if (name == QLatin1String("request-timeout")) {
        ok = readInt(value, 1, 600, &config->requestTimeoutSeconds, &reason);
    } else if (name == QLatin1String("keep-alive-timeout")) {
        ok = readInt(value, 1, 600, &config->keepAliveTimeoutSeconds, &reason);
    } else if (name == QLatin1String("clickhouse-cluster")) {
        ok = !value.isEmpty();
        reason = QStringLiteral("a cluster name");
        config->clickhouseCluster = value;
    } else if (name == QLatin1String("clickhouse-shards")) {
        // Emptied first, so that a second list replaces the first instead of extending it.
        config->clickhouseShards.clear();
        for (const QString &one : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString url = one.trimmed();
            ok = ok
                && (url.startsWith(QLatin1String("http://"))
                    || url.startsWith(QLatin1String("https://")));
            config->clickhouseShards.append(url);
        }
        // Needed for values such as "" or ",": the split skips empty parts, so the loop never runs
        // and ok would still be true.
        ok = ok && !config->clickhouseShards.isEmpty();
        reason = QStringLiteral("a comma list of http://HOST:PORT, not \"%1\"").arg(value);
    } else if (name == QLatin1String("clickhouse-user")) {
        // Any text is accepted for the user and the password, including none, so these two
        // branches leave ok as it is.
        config->clickhouseUser = value.toUtf8();
    } else if (name == QLatin1String("clickhouse-password")) {
        config->clickhousePassword = value.toUtf8();
    } else if (name == QLatin1String("insert-interval")) {
        ok = readInt(value, 0, 60000, &config->insertIntervalMs, &reason);
    } else if (name == QLatin1String("sync")) {
        const QString mode = value.trimmed().toLower();
        ok = mode == QLatin1String("full") || mode == QLatin1String("normal");
        reason = QStringLiteral("full or normal, not \"%1\"").arg(value);
        // Only "normal" turns the full sync off; any other text leaves it on, even one refused
        // here.
        config->fullSync = mode != QLatin1String("normal");
    }
    // Adds the common beginning: "0" for threads gives "must be a whole number from 1 to 1024, not
    // "0"". On success *error is not touched.
    if (!ok)
        *error = QStringLiteral("must be %1").arg(reason);
    return ok;
}
