#include "commandline.h"

#include "journalreader.h"
#include "pluginlocation.h"
#include "transportsettings.h"

#include <QFileInfo>

namespace {

const QLatin1String reportWord("report");
const QLatin1String coreWord("core");
const QLatin1String specialWord("special");
const QLatin1String trackIdWord("track-id");
const QLatin1String consentWord("consent");
const QLatin1String flushWord("flush");
const QLatin1String outboxWord("outbox");
const QLatin1String validateWord("validate");
const QLatin1String flushOutboxFlag("--flush");
const QStringList consentChoices = {QStringLiteral("show"), QStringLiteral("granted"),
                                    QStringLiteral("denied")};

// The keys reportSpecial() reads from its map; the two flags among them are booleans.
const QStringList specialKeys = {
    QStringLiteral("tid"),     QStringLiteral("sendGa3"), QStringLiteral("name"),
    QStringLiteral("version"), QStringLiteral("pid"),     QStringLiteral("category"),
    QStringLiteral("action"),  QStringLiteral("label"),   QStringLiteral("dimension"),
    QStringLiteral("account"), QStringLiteral("sendIt")};
const QStringList specialFlags = {QStringLiteral("sendGa3"), QStringLiteral("sendIt")};

// Keys that may be given more than once in one action.
const QStringList repeatableKeys = {QStringLiteral("label"), QStringLiteral("labels")};

const char actionsHelp[] = R"(
Options go before the first action: every word from the first action on belongs
to the actions.

Actions, run one after the other in the order given:
  report [key=value...] [--login] [--vip] [--sync]
      dataReport(). Keys: category, action, label (repeatable), labels (a comma
      separated list, added after the labels before it), dimension ("&cd1=..."),
      key-point, step (a number), core-func, account, pid. --login and --vip
      set the flags of the report, --sync passes sync = true.
  core start|end [name=NAME] [account=ACCOUNT] [pid=PID] [--login] [--vip]
      coreFuncFlag() for the start or the end of the core function NAME.
  special key=value...
      reportSpecial() with a map of the keys given: tid (the GA3 and the GA4 id
      joined by "*Reveda*", or a GA4 id alone), sendGa3 (true or false), name,
      version, pid, category, action, label, dimension, account, sendIt (true or
      false: whether the JSON backend gets the report too).
  track-id ID
      setTrackId(ID). The next word is the id, whatever it looks like.
  consent granted|denied|show
      KivControl::setConsent() or consent(): while denied the plugin hands
      nothing to the transport, and the choice is kept for the product.
  flush MSECS
      KivControl::flush(MSECS): waits until both workers have handed every
      report made before it to the transport, at most MSECS milliseconds.

Outbox: "kivhost outbox" loads no plugin; it prints what waits in the
transport's outbox, per operation with the age of its oldest entry, what the
outbox has delivered, rejected, dropped for its age (expired) or for room
(evicted), where the entries go (never with an API secret), and the last
delivery error. "kivhost outbox --flush" first delivers what waits, backoff or
not, within --timeout milliseconds.

Validate: "kivhost validate" loads no plugin either; it sends a sample session
of three GA4 events (--ga4-tid, --product and --version as given) to the
Measurement Protocol's validation server of AMBERVANE_GA4_URL's host, as
AMBERVANE_GA4_VALIDATE=1 would, through an outbox of its own, and prints the
validation messages of each answer, or that there were none. The answers are
journalled too. It needs a GA4 URL whose path ends in /mp/collect and the API
secret (AMBERVANE_GA4_API_SECRET or ga4_api_secret in the configuration file);
it waits for the answers up to --timeout milliseconds.

Pages: init() opens the install page on the first start of a product and the
update page when its version went up. kivhost installs a URL handler for http
and https that prints the page ("page: URL") instead of opening a browser;
with --open-pages the page opens in the browser, on the desktop's platform
(DISPLAY or WAYLAND_DISPLAY must name a session).

Plugin: without --plugin, kivhost loads the plugin installed beside it, else
the one built with it; here: %2

Waiting: after each action kivhost waits, up to --timeout milliseconds, until
the transport has journalled every record the action leads to, or, for an
operation with a URL, until the transport has stored it in its outbox. Once all
actions are done it waits, up to --timeout, until the outbox has delivered what
it holds or a try has failed, then unloads the plugin, which stops its workers.

Output: the plugin file, the journal, the pages, the entry kind init() returned
(icon, install or update), then per action the records the transport received
for it, from the journal lines this run added: the GA3 event's seven fields,
the GA4 query and the JSON document, pretty-printed.

Environment:
  AMBERVANE_JOURNAL  the transport's journal; without it
                     <data location>/Ambervane/journal.jsonl
                     (here: %1)
  AMBERVANE_GA3_URL, AMBERVANE_GA4_URL, AMBERVANE_REPORT_URL
                     an operation with a URL goes to the outbox and is posted
                     there, not journalled: kivhost counts it, but does not
                     print it.
  AMBERVANE_OUTBOX   the outbox; without it outbox.sqlite beside the journal
                     (here: %3)
  AMBERVANE_GA4_API_SECRET, AMBERVANE_GA4_VALIDATE
                     the Measurement Protocol's API secret, and 1 to send GA4
                     hits to its validation server.
  AMBERVANE_CONFIG   the transport's configuration file (see its README).
  QT_LOGGING_RULES   "kiv.*=true;ambervane.*=true" shows the plugin's and the
                     transport's diagnostics on stderr, as --diagnostics does.
  QT_QPA_PLATFORM    the Qt platform; without it kivhost runs offscreen (unless
                     --open-pages is given).
  XDG_CONFIG_HOME    where the plugin keeps the versions it has seen.

Exit status: 0 when the transport answered every report, 1 when the plugin
could not be loaded, a report was not answered in time or not stored in the
outbox, a flush did not finish, or the outbox cannot be read, 2 for a bad
command line. "kivhost validate": 0 when every answer came without a message,
1 when one had messages, none came in time, or the settings do not allow it.

Example:
  kivhost --product Notes --version 2.0 report category=File action=Save \
      label=toolbar --login core start name=Export core end name=Export \
      special 'tid=UA-1*Reveda*G-1' sendGa3=true category=Share action=Mail \
      track-id user-42
)";

bool isActionWord(const QString &word)
{
    return word == reportWord || word == coreWord || word == specialWord || word == trackIdWord
        || word == consentWord || word == flushWord;
}

QString actionName(const HostAction &action)
{
    switch (action.kind) {
    case HostAction::Report:
        return reportWord;
    case HostAction::CoreStart:
        return QStringLiteral("core start");
    case HostAction::CoreEnd:
        return QStringLiteral("core end");
    case HostAction::Special:
        return specialWord;
    case HostAction::Consent:
        return consentWord;
    case HostAction::Flush:
        return flushWord;
    case HostAction::TrackId:
        break;
    }
    return trackIdWord;
}

} // namespace

CommandLine::CommandLine()
    : helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                 QStringLiteral("Shows this help."))
    , ga3TidOption(QStringLiteral("ga3-tid"),
                   QStringLiteral("The GA3 tracking id of init(); empty: no GA3 events."),
                   QStringLiteral("id"), QStringLiteral("UA-12345678-1"))
    , ga4TidOption(QStringLiteral("ga4-tid"),
                   QStringLiteral("The GA4 tracking id of init(); empty: no GA4 hits."),
                   QStringLiteral("id"), QStringLiteral("G-KIVDEMO01"))
    , productOption(QStringLiteral("product"), QStringLiteral("The product name of init()."),
                    QStringLiteral("name"), QStringLiteral("KivDemo"))
    , versionOption(QStringLiteral("version"),
                    QStringLiteral("The product version of init() (not kivhost's own)."),
                    QStringLiteral("version"), QStringLiteral("1.0.0"))
    , installUrlOption(QStringLiteral("install-url"),
                       QStringLiteral("The page init() opens on the first start."),
                       QStringLiteral("url"), QStringLiteral("https://example.org/kivdemo/welcome"))
    , updateUrlOption(QStringLiteral("update-url"),
                      QStringLiteral("The page init() opens when the version went up."),
                      QStringLiteral("url"), QStringLiteral("https://example.org/kivdemo/news"))
    , pluginOption(QStringLiteral("plugin"),
                   QStringLiteral("The plugin file to load, instead of the one installed "
                                  "beside kivhost or built with it."),
                   QStringLiteral("path"))
    , openPagesOption(QStringLiteral("open-pages"),
                      QStringLiteral("Open the pages in the browser instead of printing them."))
    , diagnosticsOption(QStringLiteral("diagnostics"),
                        QStringLiteral("Print the plugin's and the transport's diagnostics "
                                       "(logging categories kiv.* and ambervane.*) on stderr."))
    , timeoutOption(QStringLiteral("timeout"),
                    QStringLiteral("How long to wait for the transport after each action."),
                    QStringLiteral("ms"), QString::number(HostOptions().timeoutMs))
{
    parser.setApplicationDescription(
        QStringLiteral("Loads the Kiv plugin as a host application does, calls init() with "
                       "the options below, runs the actions, waits until the transport has "
                       "answered every report, unloads the plugin and prints what the "
                       "transport received."));
    // Every word from the first action on is the actions', "--login" and "--sync" included.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    // Not addHelpOption(): its --help-all lists Qt's own options, which kivhost does not pass on.
    parser.addOptions({helpOption, ga3TidOption, ga4TidOption, productOption, versionOption,
                       installUrlOption, updateUrlOption, pluginOption, openPagesOption,
                       diagnosticsOption, timeoutOption});
    parser.addPositionalArgument(QStringLiteral("actions"),
                                 QStringLiteral("report, core, special, track-id, consent or "
                                                "flush, each with its arguments; see Actions "
                                                "below. Or: outbox [--flush], or validate; see "
                                                "Outbox and Validate below."),
                                 QStringLiteral("[action [argument...]]... | outbox [--flush] | "
                                                "validate"));
}

CommandLine::Outcome CommandLine::parse(const QStringList &arguments)
{
    parsed = HostOptions();
    error.clear();

    if (!parser.parse(arguments))
        return fail(parser.errorText());
    if (parser.isSet(helpOption))
        return ShowHelp;

    parsed.ga3Tid = parser.value(ga3TidOption);
    parsed.ga4Tid = parser.value(ga4TidOption);
    parsed.productName = parser.value(productOption);
    parsed.productVersion = parser.value(versionOption);
    // The plugin keys its stored version by the product name.
    if (parsed.productName.isEmpty())
        return fail(QStringLiteral("--product must not be empty"));
    if (parsed.productVersion.isEmpty())
        return fail(QStringLiteral("--version must not be empty"));
    if (!readUrl(installUrlOption, &parsed.installUrl)
        || !readUrl(updateUrlOption, &parsed.updateUrl))
        return BadArguments;

    if (parser.isSet(pluginOption)) {
        parsed.pluginPath = parser.value(pluginOption);
        if (!QFileInfo(parsed.pluginPath).isFile())
            return fail(QStringLiteral("--plugin: no file '%1'").arg(parsed.pluginPath));
    }
    parsed.openPages = parser.isSet(openPagesOption);
    parsed.diagnostics = parser.isSet(diagnosticsOption);

    bool ok = false;
    parsed.timeoutMs = parser.value(timeoutOption).toInt(&ok);
    if (!ok || parsed.timeoutMs <= 0) {
        return fail(QStringLiteral("--timeout: '%1' is no positive number of milliseconds")
                        .arg(parser.value(timeoutOption)));
    }

    const QStringList words = parser.positionalArguments();
    if (words.value(0) == outboxWord) {
        parsed.command = HostOptions::ShowOutbox;
        for (const QString &word : words.mid(1)) {
            if (word != flushOutboxFlag || parsed.flushOutbox)
                return fail(QStringLiteral("outbox: '%1' is not --flush (options of kivhost go "
                                           "before outbox)")
                                .arg(word));
            parsed.flushOutbox = true;
        }
        return Run;
    }
    if (words.value(0) == validateWord) {
        parsed.command = HostOptions::Validate;
        if (words.size() > 1)
            return fail(QStringLiteral("validate: '%1' is too much: validate takes no arguments "
                                       "(options of kivhost go before validate)")
                            .arg(words.at(1)));
        if (parsed.ga4Tid.isEmpty())
            return fail(QStringLiteral("validate: --ga4-tid must not be empty"));
        return Run;
    }
    if (!parseActions(words))
        return BadArguments;
    return Run;
}

QString CommandLine::helpText() const
{
    return parser.helpText()
        + QString::fromUtf8(actionsHelp)
              .arg(JournalReader::defaultPath(), PluginLocation::defaultPath(),
                   Ambervane::TransportSettings::fromEnvironment().outboxPath);
}

CommandLine::Outcome CommandLine::fail(const QString &message)
{
    reject(message);
    return BadArguments;
}

bool CommandLine::reject(const QString &message)
{
    // QCommandLineParser ends its messages with a full stop, ours have none.
    error = message;
    if (error.endsWith(QLatin1Char('.')))
        error.chop(1);
    error.replace(QLatin1Char('\n'), QLatin1String("; "));
    return false;
}

bool CommandLine::isHostOption(const QString &name) const
{
    for (const QCommandLineOption *option :
         {&helpOption, &ga3TidOption, &ga4TidOption, &productOption, &versionOption,
          &installUrlOption, &updateUrlOption, &pluginOption, &openPagesOption, &diagnosticsOption,
          &timeoutOption}) {
        if (option->names().contains(name))
            return true;
    }
    return false;
}

bool CommandLine::readUrl(const QCommandLineOption &option, QUrl *url)
{
    // Only web pages: the URL handler that stands in for the browser takes http and https.
    const QString text = parser.value(option);
    *url = QUrl(text, QUrl::StrictMode);
    const QString scheme = url->scheme();
    if (url->isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url->host().isEmpty())
        return true;
    reject(QStringLiteral("--%1: '%2' is no http or https URL")
               .arg(option.names().constFirst(), text));
    return false;
}

bool CommandLine::parseActions(const QStringList &words)
{
    int i = 0;
    while (i < words.size()) {
        const QString &word = words.at(i++);
        HostAction action;
        action.words.append(word);

        if (word == trackIdWord) {
            if (i == words.size())
                return reject(QStringLiteral("track-id: the id is missing"));
            action.kind = HostAction::TrackId;
            action.trackId = words.at(i++);
            action.words.append(action.trackId);
            parsed.actions.append(action);
            continue;
        }
        if (word == consentWord) {
            const QString choice = i < words.size() ? words.at(i) : QString();
            if (!consentChoices.contains(choice))
                return reject(
                    QStringLiteral("consent: granted, denied or show must follow consent"));
            action.kind = HostAction::Consent;
            action.consent = choice == QLatin1String("granted") ? HostAction::GrantConsent
                : choice == QLatin1String("denied")             ? HostAction::DenyConsent
                                                                : HostAction::ShowConsent;
            action.words.append(words.at(i++));
            parsed.actions.append(action);
            continue;
        }
        if (word == flushWord) {
            bool ok = false;
            action.kind = HostAction::Flush;
            action.flushMs = i < words.size() ? words.at(i).toInt(&ok) : 0;
            if (!ok || action.flushMs < 0)
                return reject(QStringLiteral("flush: a number of milliseconds must follow flush"));
            action.words.append(words.at(i++));
            parsed.actions.append(action);
            continue;
        }

        if (word == reportWord) {
            action.kind = HostAction::Report;
        } else if (word == coreWord) {
            const QString phase = i < words.size() ? words.at(i) : QString();
            if (phase != QLatin1String("start") && phase != QLatin1String("end"))
                return reject(QStringLiteral("core: start or end must follow core"));
            action.kind =
                phase == QLatin1String("start") ? HostAction::CoreStart : HostAction::CoreEnd;
            action.words.append(phase);
            ++i;
        } else if (word == specialWord) {
            action.kind = HostAction::Special;
        } else {
            return reject(QStringLiteral("unknown action '%1' (the actions are report, core, "
                                         "special, track-id, consent and flush)")
                              .arg(word));
        }

        QSet<QString> seen;
        for (; i < words.size() && !isActionWord(words.at(i)); ++i) {
            action.words.append(words.at(i));
            if (!applyArgument(action, words.at(i), seen))
                return false;
        }
        parsed.actions.append(action);
    }
    return true;
}

bool CommandLine::applyArgument(HostAction &action, const QString &argument, QSet<QString> &seen)
{
    const QString name = actionName(action);

    if (argument.startsWith(QLatin1String("--"))) {
        const QString flag = argument.mid(2);
        const bool known = flag == QLatin1String("login") || flag == QLatin1String("vip")
            || (flag == QLatin1String("sync") && action.kind == HostAction::Report);
        if (action.kind == HostAction::Special || !known) {
            if (isHostOption(flag.section(QLatin1Char('='), 0, 0))) {
                return reject(QStringLiteral("%1: '%2' is an option of kivhost: options go "
                                             "before the first action")
                                  .arg(name, argument));
            }
            return reject(QStringLiteral("%1: unknown flag '%2'").arg(name, argument));
        }
        if (seen.contains(argument))
            return reject(QStringLiteral("%1: '%2' given twice").arg(name, argument));
        seen.insert(argument);
        if (flag == QLatin1String("login"))
            action.record.isLogin = true;
        else if (flag == QLatin1String("vip"))
            action.record.isVip = true;
        else
            action.sync = true;
        return true;
    }

    const int equals = argument.indexOf(QLatin1Char('='));
    if (equals <= 0) {
        return reject(QStringLiteral("%1: '%2' is neither key=value, nor a flag, nor an action")
                          .arg(name, argument));
    }
    const QString key = argument.left(equals);
    const QString value = argument.mid(equals + 1);
    if (seen.contains(key) && !repeatableKeys.contains(key))
        return reject(QStringLiteral("%1: %2= given twice").arg(name, key));
    seen.insert(key);

    switch (action.kind) {
    case HostAction::Report:
        return applyReportArgument(action, key, value);
    case HostAction::CoreStart:
    case HostAction::CoreEnd:
        return applyCoreArgument(action, key, value);
    case HostAction::Special:
        return applySpecialArgument(action, key, value);
    case HostAction::TrackId:
    case HostAction::Consent:
    case HostAction::Flush:
        break;
    }
    return false;
}

bool CommandLine::applyReportArgument(HostAction &action, const QString &key, const QString &value)
{
    KivBag &record = action.record;
    if (key == QLatin1String("category")) {
        record.category = value;
    } else if (key == QLatin1String("action")) {
        record.action = value;
    } else if (key == QLatin1String("label")) {
        record.labels.append(value);
    } else if (key == QLatin1String("labels")) {
        if (!value.isEmpty())
            record.labels.append(value.split(QLatin1Char(',')));
    } else if (key == QLatin1String("dimension")) {
        record.dimension = value;
    } else if (key == QLatin1String("key-point")) {
        record.keyPoint = value;
    } else if (key == QLatin1String("step")) {
        bool ok = false;
        record.funcStep = value.toInt(&ok);
        if (!ok)
            return reject(QStringLiteral("report: step '%1' is no number").arg(value));
    } else if (key == QLatin1String("core-func")) {
        record.coreFuncName = value;
    } else if (key == QLatin1String("account")) {
        record.account = value;
    } else if (key == QLatin1String("pid")) {
        record.pid = value;
    } else {
        return reject(QStringLiteral("report: unknown key '%1' (the keys are category, action, "
                                     "label, labels, dimension, key-point, step, core-func, "
                                     "account, pid)")
                          .arg(key));
    }
    return true;
}

bool CommandLine::applyCoreArgument(HostAction &action, const QString &key, const QString &value)
{
    if (key == QLatin1String("name"))
        action.record.coreFuncName = value;
    else if (key == QLatin1String("account"))
        action.record.account = value;
    else if (key == QLatin1String("pid"))
        action.record.pid = value;
    else
        return reject(QStringLiteral("%1: unknown key '%2' (the keys are name, account, pid)")
                          .arg(actionName(action), key));
    return true;
}

bool CommandLine::applySpecialArgument(HostAction &action, const QString &key, const QString &value)
{
    if (!specialKeys.contains(key)) {
        return reject(QStringLiteral("special: unknown key '%1' (the keys are %2)")
                          .arg(key, specialKeys.join(QLatin1String(", "))));
    }
    if (!specialFlags.contains(key)) {
        action.map.insert(key, value);
        return true;
    }
    if (value == QLatin1String("true") || value == QLatin1String("1"))
        action.map.insert(key, true);
    else if (value == QLatin1String("false") || value == QLatin1String("0"))
        action.map.insert(key, false);
    else
        return reject(
            QStringLiteral("special: %1 must be true or false, not '%2'").arg(key, value));
    return true;
}
