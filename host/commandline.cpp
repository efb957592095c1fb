#include "commandline.h"

#include "actiongrammar.h"
#include "journalreader.h"
#include "kivnames.h"
#include "pluginlocation.h"
#include "transportsettings.h"

#include <QFileInfo>

namespace {

const QLatin1String outboxWord("outbox");
const QLatin1String validateWord("validate");
const QLatin1String flushOutboxFlag("--flush");

const char actionsHelp[] = R"(
Options go before the first action: every word from the first action on belongs
to the actions.

Actions, run one after the other in the order given:
%4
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
      special 'tid=UA-1%5G-1' sendGa3=true category=Share action=Mail \
      track-id user-42
)";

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
    parser.addPositionalArgument(
        QStringLiteral("actions"),
        QStringLiteral("%1, each with its arguments; see Actions below. Or: outbox [--flush], "
                       "or validate; see Outbox and Validate below.")
            .arg(ActionGrammar::actionWords().join(QLatin1Char('|'))),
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
    if (!ActionGrammar::parse(words, hostOptionNames(), &parsed.actions, &error))
        return BadArguments;
    return Run;
}

QString CommandLine::helpText() const
{
    return parser.helpText()
        + QString::fromUtf8(actionsHelp)
              .arg(JournalReader::defaultPath(), PluginLocation::defaultPath(),
                   Ambervane::TransportSettings::fromEnvironment().outboxPath,
                   ActionGrammar::helpText(), QLatin1String(KivNames::idSeparator));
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

QStringList CommandLine::hostOptionNames() const
{
    QStringList names;
    for (const QCommandLineOption *option :
         {&helpOption, &ga3TidOption, &ga4TidOption, &productOption, &versionOption,
          &installUrlOption, &updateUrlOption, &pluginOption, &openPagesOption, &diagnosticsOption,
          &timeoutOption})
        names += option->names();
    return names;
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
