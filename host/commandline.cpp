/*
 * Parses the program's arguments into a HostOptions value and builds its help text. parse() works
 * in stages: QCommandLineParser takes the options up to the first plain word, their values are
 * checked, and the words left go to parseOutbox(), parseSent(), the validate branch or
 * ActionGrammar. The stages share parsed, which they fill, and error, which holds the reason when
 * the outcome is BadArguments. helpText() joins the parser's own option list with a fixed text
 * whose markers take the paths in use and the help of the actions.
 */
#include "commandline.h"

#include "actiongrammar.h"
#include "kivinterface.h"
#include "pluginlocation.h"

#include <QFileInfo>

namespace {

// parse() compares outbox, validate and sent with the first plain word before ActionGrammar sees
// it, so an action of the same name in the grammar's table could not be reached.
const QLatin1String outboxWord("outbox");
const QLatin1String validateWord("validate");
const QLatin1String sentWord("sent");
const QLatin1String eraseSentFlag("--erase");
const QLatin1String flushOutboxFlag("--flush");
const QLatin1String dropOutboxFlag("--drop");
const QLatin1String dropAllOutboxFlag("--drop-all");

// helpText() fills the markers by number, not by place: %1 the journal, %2 the plugin, %3 the
// outbox, %4 the actions, %5 the transport's folder, %6 the separator in the tid of the example.
// That tid works because a marker's number ends at the first character that is no digit, so %6G is
// marker 6 and a G; a digit there could be read as part of the number. A literal percent sign
// before a digit would become a marker too.
const char actionsHelp[] = R"(
Options go before the first action: every word from the first action on belongs
to the actions.

Actions, run one after the other in the order given:
%4
Outbox: "kivhost outbox" loads no plugin; it prints what waits in the
transport's outbox, per operation with the age of its oldest entry, what the
outbox has delivered, rejected, dropped for its age (expired), for room
(evicted), for a URL no longer configured (orphaned) or on request (dropped),
where the entries go (never with an API secret), and the last delivery error.
"kivhost outbox --flush" delivers what waits, backoff or not, then tries again
as each backoff ends, until nothing waits or nothing more can be delivered
within --timeout milliseconds. "kivhost outbox --drop URL" removes the entries
waiting for URL, as "kivhost outbox" shows it; "--drop-all" removes every
entry. Each says how many.

Sent: "kivhost sent" loads no plugin either; it prints the transport's record
of what its servers accepted (sent.jsonl beside the outbox, the last
sent_record_entries requests of the last sent_record_days days), newest
first: when, the operation, where it went (never with an API secret) and the
body as sent. Journal mode sends nothing, so nothing is recorded there.
"kivhost sent --erase" removes the record first and says how many requests it
held; what the servers received stays there.

Validate: "kivhost validate" loads no plugin either; it sends a sample session
of three GA4 events (--ga4-tid, --product and --version as given) to the
Measurement Protocol's validation server of AMBERVANE_GA4_URL's host, as
AMBERVANE_GA4_VALIDATE=1 would, through an outbox of its own, and prints the
validation messages of each answer, or that there were none. The answers are
journalled too. It needs a GA4 URL whose path ends in /mp/collect and the API
secret (AMBERVANE_GA4_API_SECRET or ga4_api_secret in a configuration file);
it waits for the answers up to --timeout milliseconds.

Pages: init() opens the install page on the first start of a product and the
update page when its version went up. kivhost installs a URL handler for http
and https that prints the page ("page: URL") instead of opening a browser;
with --open-pages the page opens in the browser, on the desktop's platform
(DISPLAY or WAYLAND_DISPLAY must name a session).

Plugin: without --plugin, kivhost loads the plugin installed beside it, else
the one built with it; here: %2

Configuration: kivhost reads the transport's settings as the transport the
plugin loads reads them: ambervane.conf beside that library, the user's
$XDG_CONFIG_HOME/Ambervane/ambervane.conf, the file AMBERVANE_CONFIG names,
merged key by key, then the environment. --diagnostics lists where each
setting came from (kiv.host), never a value. The library's folder here:
  %5

Waiting: after each action kivhost lets the plugin hand every report to the
transport (KivControl::flush, up to --timeout milliseconds) and shows what the
journal and the outbox received. Once all actions are done it waits, up to
--timeout, until the outbox has delivered what it holds or nothing more can
be delivered in that time, then unloads the plugin, which stops its workers.
A wait that lasts says so on stderr at least once a second ("waiting 3 s for
the outbox to deliver: 3 stored, 0 delivered, 0 rejected, 3 waiting; ...").

Output: the plugin file, the journal, the pages, the entry kind init() returned
(icon, install or update), then per action the records the transport received
for it, from the journal lines this run added: the GA3 event's fields, the
GA4 query and the JSON document, pretty-printed.

Environment:
  AMBERVANE_JOURNAL  the transport's journal; without it
                     <data location>/Ambervane/<application>/journal.jsonl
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
  AMBERVANE_CONFIG   a configuration file of the transport's (see its README).
  QT_LOGGING_RULES   "kiv.*=true;ambervane.*=true" shows the plugin's, the
                     transport's and kivhost's diagnostics on stderr, as
                     --diagnostics does.
  QT_QPA_PLATFORM    the Qt platform; without it kivhost runs offscreen (unless
                     --open-pages is given).
  XDG_CONFIG_HOME    where the plugin keeps the versions it has seen.

Exit status, of every command:
  0  success: every report handed to the transport, everything stored
     delivered (validate: every answer without a message)
  1  kivhost could not do its part: the plugin did not load, reports were still
     in the plugin after --timeout, a flush action did not finish, the outbox
     cannot be used, read or changed, the settings do not allow validate, or a
     validation answer had messages
  2  a bad command line
  3  not delivered: the server rejected entries, or entries still wait when
     kivhost stops waiting; why on one line on stderr ("no API secret",
     "server answered 400", "no answer within 10 s", "the server could not be
     reached")

Example:
  kivhost --product Notes --version 2.0 report category=File action=Save \
      label=toolbar --login core start name=Export core end name=Export \
      special 'tid=UA-1%6G-1' sendGa3=true category=Share action=Mail \
      track-id user-42
)";

} // namespace

// Options that take a value carry a default, except --plugin, so parse() reads their values
// without asking whether they were given and tests only --plugin with isSet(). The default of
// --timeout comes from a fresh HostOptions, which keeps the two in step. The body then hands the
// finished options to the parser.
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
    // This only adds text to the help; the parser does not check plain words against it. %1
    // becomes report|core|special|track-id|consent|flush, taken from the grammar's table.
    parser.addPositionalArgument(
        QStringLiteral("actions"),
        QStringLiteral("%1, each with its arguments; see Actions below. Or: outbox [--flush | "
                       "--drop URL | --drop-all], sent [--erase], or validate; see Outbox, Sent "
                       "and Validate below.")
            .arg(ActionGrammar::actionWords().join(QLatin1Char('|'))),
        QStringLiteral("[action [argument...]]... | outbox [--flush | --drop URL | --drop-all] | "
                       "sent [--erase] | validate"));
}

// Answers ShowHelp, Run or BadArguments; with BadArguments the reason is in error. The first fault
// ends the work, so parsed is complete only after Run. The options are checked whatever command
// follows: a bad --install-url is refused before outbox too.
CommandLine::Outcome CommandLine::parse(const QStringList &arguments)
{
    // Starts from the defaults on each call. parseOutbox() and parseSent() detect a repeated flag
    // by looking at the values already in parsed, so leftovers of an earlier call would look like
    // repeats.
    parsed = HostOptions();
    error.clear();

    // The parser's parse(), unlike its process(), returns on a fault instead of ending the
    // program, which leaves the report to the caller.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    // Comes before the values are checked, so --help works beside an empty --product or a bad URL.
    // An unknown option has already failed above.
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
    // The || stops at the first bad URL, whose reason readUrl() has left in error; hence
    // BadArguments directly and no fail().
    if (!readUrl(installUrlOption, &parsed.installUrl)
        || !readUrl(updateUrlOption, &parsed.updateUrl))
        return BadArguments;

    if (parser.isSet(pluginOption)) {
        parsed.pluginPath = parser.value(pluginOption);
        // A relative path is resolved against the current directory, and a folder is refused like
        // a missing file. Whether the file loads as a plugin is not tested here.
        if (!QFileInfo(parsed.pluginPath).isFile())
            return fail(QStringLiteral("--plugin: no file '%1'").arg(parsed.pluginPath));
    }
    parsed.openPages = parser.isSet(openPagesOption);
    parsed.diagnostics = parser.isSet(diagnosticsOption);

    bool ok = false;
    parsed.timeoutMs = parser.value(timeoutOption).toInt(&ok);
    // Text such as 5s and numbers too large for int leave ok false; 0 and negative numbers convert
    // but are refused by the second test. The message quotes the option's text, since a failed
    // conversion leaves only 0 in timeoutMs.
    if (!ok || parsed.timeoutMs <= 0) {
        return fail(QStringLiteral("--timeout: '%1' is no positive number of milliseconds")
                        .arg(parser.value(timeoutOption)));
    }

    const QStringList words = parser.positionalArguments();
    // value(0) gives an empty text when there are no words, which matches no command; the grammar
    // then reads nothing and the outcome is Run with no actions.
    if (words.value(0) == outboxWord)
        return parseOutbox(words.mid(1));
    if (words.value(0) == sentWord)
        return parseSent(words.mid(1));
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

QString CommandLine::helpText(const Ambervane::TransportSettings &settings) const
{
    const QString plugin = PluginLocation::defaultPath();
    // One arg() call with all six texts replaces the markers in a single pass; chained calls would
    // also replace a %1 or %2 that happens to stand in an inserted path or in the help of the
    // actions.
    return parser.helpText()
        + QString::fromUtf8(actionsHelp)
              .arg(settings.journalPath, plugin, settings.outboxPath, ActionGrammar::helpText(),
                   PluginLocation::transportFolder(plugin),
                   QLatin1String(KivMapReport::idSeparator));
}

// Takes at most one flag. With outbox --flush --drop-all the first word sets Flush, and the second
// finds outboxAction no longer JustShow and is refused. No word at all leaves JustShow.
CommandLine::Outcome CommandLine::parseOutbox(const QStringList &words)
{
    parsed.command = HostOptions::ShowOutbox;
    for (int i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        if (parsed.outboxAction != HostOptions::JustShow)
            return fail(QStringLiteral("outbox: '%1' is one too many: --flush, --drop URL and "
                                       "--drop-all each go alone")
                            .arg(word));
        if (word == flushOutboxFlag) {
            parsed.outboxAction = HostOptions::Flush;
        } else if (word == dropAllOutboxFlag) {
            parsed.outboxAction = HostOptions::DropAll;
        } else if (word == dropOutboxFlag) {
            // The word after --drop is taken as the URL whatever it looks like; only a missing or
            // an empty one is refused.
            if (i + 1 >= words.size() || words.at(i + 1).isEmpty())
                return fail(QStringLiteral("outbox: --drop needs the URL whose entries go, as "
                                           "\"kivhost outbox\" shows it"));
            parsed.outboxAction = HostOptions::Drop;
            parsed.dropUrl = words.at(++i);
        } else {
            return fail(QStringLiteral("outbox: '%1' is not --flush, --drop URL or --drop-all "
                                       "(options of kivhost go before outbox)")
                            .arg(word));
        }
    }
    return Run;
}

// eraseSent doubles as the record that --erase was seen, so this relies on parse() having reset
// parsed.
CommandLine::Outcome CommandLine::parseSent(const QStringList &words)
{
    parsed.command = HostOptions::ShowSent;
    for (const QString &word : words) {
        if (word != eraseSentFlag)
            return fail(QStringLiteral("sent: '%1' is not --erase (options of kivhost go before "
                                       "sent)")
                            .arg(word));
        if (parsed.eraseSent)
            return fail(QStringLiteral("sent: --erase given twice"));
        parsed.eraseSent = true;
    }
    return Run;
}

CommandLine::Outcome CommandLine::fail(const QString &message)
{
    reject(message);
    return BadArguments;
}

// Serves fail() and the steps that answer bool, such as readUrl(); it returns false every time, so
// the value is no result to test. Messages of the parser and of this class get one form here, on
// one line.
bool CommandLine::reject(const QString &message)
{
    // QCommandLineParser ends its messages with a full stop, ours have none.
    error = message;
    if (error.endsWith(QLatin1Char('.')))
        error.chop(1);
    error.replace(QLatin1Char('\n'), QLatin1String("; "));
    return false;
}

// ActionGrammar uses these names, which carry no dashes, to tell a misplaced option from an
// unknown flag. The list repeats the one given to addOptions() in the constructor: an option
// missing here would still parse, but after an action it would be called an unknown flag.
// helpOption adds two names, h and help.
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

// Stores the URL in *url even when it refuses it, so the result has to be tested before the URL is
// used.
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
