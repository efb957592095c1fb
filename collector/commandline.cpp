/*
 * Turns the arguments, the environment and an INI file into result, or into an outcome with error
 * set. parse() finds the command first, then reads its options, then applies the settings from the
 * weakest source to the strongest: file, environment, command line, each written over the one
 * before. Commands, settings and extra options are table rows matched by command bits, and both
 * the parser and the help are built from these rows, so that the two agree. helpText() without an
 * argument depends on the command that parse() left in result.
 */
#include "commandline.h"

#include "configsettings.h"
#include "ingestendpoint.h"
#include "questioncatalog.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

struct CommandInfo
{
    CommandLine::Command command;
    const char *name;
    // The command's flag in the masks of ConfigSettings::Setting and ExtraOption; a row applies
    // when its mask contains this bit.
    int bit;
    const char *usage;
    const char *summary;
};

// The general help lists the commands in this order, and infoOf() falls back to the first row.
const CommandInfo commands[] = {
    {CommandLine::Command::Serve, "serve", ConfigSettings::Serve, "kivcollect serve [options]",
     "Collects the own dealer's reports: POST /report stores each document, GET /api/v1/... "
     "answers questions about them, and the dashboard at / shows the answers as charts."},
    {CommandLine::Command::Import, "import", ConfigSettings::Import,
     "kivcollect import FILE [options]",
     "Loads the own-backend reports (sendReportJson lines) of a stand-in journal into the store, "
     "for a maker who collected locally. Each line is stored once, however often it is "
     "imported; its time is the made-at time, its installation the client_id beside the journal "
     "(or --client-id)."},
    {CommandLine::Command::Report, "report", ConfigSettings::Report,
     "kivcollect report [--product NAME] [--from YYYY-MM-DD] [--to YYYY-MM-DD] [options]",
     "Prints the overview of a product as a table, per UTC day (default: the last 30 days)."},
};

// Compares the whole name, case included. The result points into the static table, so it stays
// good; it is null for an unknown name.
const CommandInfo *commandNamed(const QString &name)
{
    for (const CommandInfo &info : commands) {
        if (name == QLatin1String(info.name))
            return &info;
    }
    return nullptr;
}

const CommandInfo &infoOf(CommandLine::Command command)
{
    for (const CommandInfo &info : commands) {
        if (info.command == command)
            return info;
    }
    // Command::Help has no row. helpText() deals with it before calling this, so the first row is
    // just there to keep the reference valid.
    return commands[0];
}

// The options only the command line has, besides the table's.
struct ExtraOption
{
    const char *name;
    const char *valueName;
    const char *help;
    // The ConfigSettings bits of the commands that take the option, joined with |.
    int commands;
};

const ExtraOption extras[] = {
    {"config", "FILE", "Read the settings from this INI file first.",
     ConfigSettings::Serve | ConfigSettings::Import | ConfigSettings::Report},
    {"client-id", "ID",
     "The installation of the imported reports (default: the journal's "
     "client_id file, when there is one).",
     ConfigSettings::Import},
    {"from", "YYYY-MM-DD", "The first UTC day shown.", ConfigSettings::Report},
    {"to", "YYYY-MM-DD", "The last UTC day shown (default today).", ConfigSettings::Report},
};

// Fills lines greedily, word by word. Runs of spaces shrink to one, a word too long for a line
// stands uncut on its own, and an empty text gives an empty string. Otherwise the result ends in a
// newline, which the callers rely on when they join blocks.
QString wrapped(const QString &text, int indent, int width = 100)
{
    QString out;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The indent counts towards the width, and the 1 is the space before the word. With an
        // indent of 6, a line of 90 characters still takes a word of 3 (100 in total) but not one
        // of 4 (101).
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
            out += QString(indent, QLatin1Char(' ')) + line + QLatin1Char('\n');
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    if (!line.isEmpty())
        out += QString(indent, QLatin1Char(' ')) + line + QLatin1Char('\n');
    return out;
}

QString optionLine(const char *name, const char *valueName, const char *help)
{
    QString head = QStringLiteral("  --") + QLatin1String(name);
    // A switch has no value name (null), so its line shows the name alone.
    if (valueName)
        head += QLatin1Char(' ') + QLatin1String(valueName);
    return head + QLatin1Char('\n') + wrapped(QLatin1String(help), 6);
}

QString counting()
{
    // The number is put in before wrapping, so the line breaks are counted with its real length.
    QString text =
        QStringLiteral(
            "Counting (UTC days of the Ambervane-Made-At time, else of receipt): an active "
            "installation is a distinct Ambervane-Client-Id with any event that day; a report "
            "without one counts in events and runs but in no installation count. A run is a report "
            "with \"entry\", a first start one that also has \"is_new\" 1; installs and updates "
            "are "
            "runs with entry \"install\" and \"update\". Questions (GET, ?product=P&from=YYYY-MM-DD"
            "&to=YYYY-MM-DD, both days included, at most %1 days):")
            .arg(QuestionCatalog::maxRangeDays);
    QString out = wrapped(text, 0) + QLatin1Char('\n');
    // The questions come from the catalogue, so one added there appears in the help by itself.
    for (const QuestionDefinition &definition : QuestionCatalog::all()) {
        out += QStringLiteral("  ") + QString::fromLatin1(QuestionCatalog::path(definition))
            + QLatin1Char('\n') + wrapped(QLatin1String(definition.summary), 6);
    }
    return out;
}

} // namespace

QString CommandLine::helpText(Command command)
{
    if (command == Command::Help) {
        QString out = QStringLiteral("kivcollect: the own backend of the Kiv plugin's reports\n\n");
        for (const CommandInfo &info : commands)
            out += QStringLiteral("  ") + QLatin1String(info.usage) + QLatin1Char('\n')
                + wrapped(QLatin1String(info.summary), 6);
        out += QStringLiteral("\nkivcollect COMMAND --help shows a command's options.\n");
        return out;
    }
    const CommandInfo &info = infoOf(command);
    QString out = QStringLiteral("Usage: ") + QLatin1String(info.usage) + QStringLiteral("\n\n")
        + wrapped(QLatin1String(info.summary), 0) + QStringLiteral("\nOptions:\n");
    // Settings that have an environment variable are gathered apart and printed last, because
    // parse() gives the parser no option for them.
    QString fileOnly;
    for (const ConfigSettings::Setting &setting : ConfigSettings::all()) {
        if (!(setting.commands & info.bit))
            continue;
        if (setting.environment)
            fileOnly += QStringLiteral("  ") + ConfigSettings::iniKey(setting)
                + QStringLiteral(" = ") + QLatin1String(setting.valueName)
                + QStringLiteral(" (or $") + QLatin1String(setting.environment)
                + QStringLiteral(")\n") + wrapped(QLatin1String(setting.help), 6);
        else
            out += optionLine(setting.name, setting.valueName, setting.help);
    }
    for (const ExtraOption &extra : extras) {
        if (extra.commands & info.bit)
            out += optionLine(extra.name, extra.valueName, extra.help);
    }
    // Help is in neither table, so it is added by hand here, as it is in parse().
    out += optionLine("help", nullptr, "Show this help.");
    if (!fileOnly.isEmpty())
        out += QStringLiteral(
                   "\nOnly in the INI file or the environment (the environment wins), never on "
                   "the command line:\n")
            + fileOnly;
    out += QLatin1Char('\n')
        + wrapped(QStringLiteral("Every option but --config, --client-id, --from and --to can also "
                                 "be a key of the INI file, its name with \"_\" for \"-\" "
                                 "(retain_days = 30; product = A, B). The command line wins."),
                  0);
    if (command == Command::Serve) {
        out += QLatin1Char('\n')
            + wrapped(QStringLiteral("POST /report takes one document (application/json, at most "
                                     "%1 KiB, with an Idempotency-Key) and answers 200 once it is "
                                     "committed, also for a copy already stored. It is open to "
                                     "every peer; everything else answers loopback peers, and "
                                     "others only with Authorization: Bearer <token>.")
                          .arg(IngestEndpoint::maxBodyBytes / 1024),
                      0)
            + QLatin1Char('\n') + counting();
    }
    return out;
}

QString CommandLine::helpText() const
{
    // parse() stores the command as soon as its name is known, so "report --help" shows the
    // report's options.
    return helpText(result.command);
}

CommandLine::Outcome CommandLine::fail(const QString &message)
{
    // Sets the message and gives the outcome together, so that parse() can leave with one return.
    error = message;
    return Outcome::BadArguments;
}

// Applies the file's settings for one command (its bit) to result.config and stops at the first
// bad key. What was applied before that key stays in result.config, so a false return has to end
// the parse.
bool CommandLine::readConfigFile(const QString &path, int command, QString *failure)
{
    const QFileInfo file(path);
    // QSettings takes a missing file for an empty one and reports no error, so this has to be
    // tested first.
    if (!file.isFile() || !file.isReadable()) {
        *failure = QStringLiteral("cannot read the configuration file %1").arg(path);
        return false;
    }
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        *failure = QStringLiteral("%1 is not an INI file QSettings can read").arg(path);
        return false;
    }
    for (const QString &key : settings.allKeys()) {
        // The settings are named as on the command line: retain_days is looked up as retain-days.
        const QString name = QString(key).replace(QLatin1Char('_'), QLatin1Char('-'));
        const ConfigSettings::Setting *setting = ConfigSettings::byName(name);
        // The file has one spelling per key: retain-days is refused here although the lookup would
        // find it.
        if (!setting || key.contains(QLatin1Char('-'))) {
            *failure = QStringLiteral("%1: unknown key \"%2\"; see kivcollect serve --help for "
                                      "the settings")
                           .arg(path, key);
            return false;
        }
        // One file can serve several commands: a key meant for another command has to be known but
        // is passed over, its value unread.
        if (!(setting->commands & command))
            continue;
        // Reached only when the running command uses the password. Read permission for the group
        // or for others is enough to refuse the file: mode 640 fails, 600 passes.
        if (QLatin1String(setting->name) == QLatin1String("clickhouse-password")
            && (file.permissions() & (QFile::ReadGroup | QFile::ReadOther))) {
            *failure = QStringLiteral("%1 holds %2 and can be read by others: chmod 600 %1")
                           .arg(path, key);
            return false;
        }
        const QVariant value = settings.value(key);
        // QSettings reads an unquoted comma as a list.
        QStringList values = value.toStringList();
        // A setting with a single value gets its pieces joined again, so a,b arrives as one text
        // and not as two values.
        if (!setting->repeatable)
            values = QStringList{values.join(QLatin1Char(','))};
        // A repeatable setting is applied once per piece: product = A, B calls apply() with A and
        // then with B, the blanks around them cut off.
        for (const QString &one : qAsConst(values)) {
            QString reason;
            if (!ConfigSettings::apply(*setting, one.trimmed(), &result.config, &reason)) {
                *failure = QStringLiteral("%1: %2 %3").arg(path, key, reason);
                return false;
            }
        }
    }
    return true;
}

CommandLine::Outcome CommandLine::parse(const QStringList &arguments,
                                        const QProcessEnvironment &environment)
{
    // Starts from the defaults, so a second parse() keeps nothing of the first.
    result = Parsed();
    error.clear();
    // Argument 0 is the program; value() gives an empty string when there is no argument 1. The
    // command has to come before its options.
    const QString first = arguments.value(1);
    if (first.isEmpty())
        return fail(QStringLiteral("name a command: serve, import or report (kivcollect --help)"));
    if (first == QLatin1String("--help") || first == QLatin1String("-h")
        || first == QLatin1String("help"))
        return Outcome::ShowHelp;
    const CommandInfo *info = commandNamed(first);
    if (!info) {
        return fail(QStringLiteral("unknown command \"%1\": serve, import or report "
                                   "(kivcollect --help)")
                        .arg(first));
    }
    // Set before the options are read, so that the help asked for later is this command's.
    result.command = info->command;

    QCommandLineParser parser;
    // Makes -from mean --from; by default Qt would read it as the short options f, r, o and m.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOption(help);
    // Keeps each option with its setting for the last loop below. The pointers are used until
    // then, so the rows of ConfigSettings::all() have to outlive this loop.
    QVector<QPair<const ConfigSettings::Setting *, QCommandLineOption>> options;
    for (const ConfigSettings::Setting &setting : ConfigSettings::all()) {
        // A setting with an environment variable becomes no option, so giving it as one ends in
        // the parser's error.
        if (!(setting.commands & info->bit) || setting.environment)
            continue;
        QCommandLineOption option(QLatin1String(setting.name));
        if (setting.valueName)
            option.setValueName(QLatin1String(setting.valueName));
        parser.addOption(option);
        options.append({&setting, option});
    }
    for (const ExtraOption &extra : extras) {
        if (extra.commands & info->bit) {
            QCommandLineOption option(QLatin1String(extra.name));
            option.setValueName(QLatin1String(extra.valueName));
            parser.addOption(option);
        }
    }
    QStringList rest = arguments;
    // The parser skips the first entry as the program's name. With the command taken out,
    // "kivcollect import FILE" leaves FILE as the one positional argument.
    rest.removeAt(1);
    const QString prefix = QStringLiteral("kivcollect %1: ").arg(QLatin1String(info->name));
    const QString seeHelp =
        QStringLiteral(" (kivcollect %1 --help)").arg(QLatin1String(info->name));
    if (!parser.parse(rest)) {
        QString message = parser.errorText();
        // The hint in brackets follows the parser's text, so a closing full stop is cut off first.
        if (message.endsWith(QLatin1Char('.')))
            message.chop(1);
        return fail(prefix + message + seeHelp);
    }
    // Tested before the positional arguments, so "import --help" needs no FILE. An option the
    // parser does not know has already failed above.
    if (parser.isSet(help))
        return Outcome::ShowHelp;

    const QStringList positional = parser.positionalArguments();
    if (info->command == Command::Import) {
        if (positional.size() != 1)
            return fail(prefix + QStringLiteral("name one journal file to import") + seeHelp);
        result.importFile = positional.first();
    } else if (!positional.isEmpty()) {
        return fail(prefix + QStringLiteral("unexpected argument \"%1\"").arg(positional.first())
                    + seeHelp);
    }

    // The file first, the command line over it.
    QString configFile = parser.value(QStringLiteral("config"));
    // --config comes first, then KIVCOLLECT_CONFIG, then the default path.
    if (configFile.isEmpty())
        configFile = environment.value(QStringLiteral("KIVCOLLECT_CONFIG"));
    // The default file is used only if it is there. A file that was named goes to readConfigFile()
    // even when missing and fails there, so a mistyped path is not passed over.
    if (configFile.isEmpty() && QFileInfo(CollectorConfig::defaultConfigPath()).isFile())
        configFile = CollectorConfig::defaultConfigPath();
    if (!configFile.isEmpty()) {
        QString failure;
        if (!readConfigFile(configFile, info->bit, &failure))
            return fail(prefix + failure);
        result.configFile = configFile;
    }
    // Comes after the file so that the environment wins. An empty variable counts as unset and
    // leaves the file's value. The value stays empty for settings without a variable, so the
    // message below never meets a null name.
    for (const ConfigSettings::Setting &setting : ConfigSettings::all()) {
        const QString value = setting.environment && (setting.commands & info->bit)
            ? environment.value(QLatin1String(setting.environment))
            : QString();
        QString reason;
        if (!value.isEmpty() && !ConfigSettings::apply(setting, value, &result.config, &reason))
            return fail(prefix + QLatin1String(setting.environment) + QLatin1Char(' ') + reason);
    }
    for (const auto &entry : qAsConst(options)) {
        const ConfigSettings::Setting &setting = *entry.first;
        if (!parser.isSet(entry.second))
            continue;
        // A switch carries no value; being given counts as "true".
        const QStringList values =
            setting.valueName ? parser.values(entry.second) : QStringList{QStringLiteral("true")};
        // Products named here replace the file's: with product = A, B in the file, --product C
        // leaves neither A nor B. The list is emptied once before the loop, so several --product
        // options add up.
        if (setting.repeatable)
            result.config.products.clear();
        for (const QString &value : values) {
            QString reason;
            if (!ConfigSettings::apply(setting, value, &result.config, &reason))
                return fail(prefix
                            + QStringLiteral("--%1 %2").arg(QLatin1String(setting.name), reason)
                            + seeHelp);
        }
    }
    // Asked for only under import, as QCommandLineParser warns about an option that was not added
    // to it.
    if (info->command == Command::Import)
        result.clientId = parser.value(QStringLiteral("client-id")).toUtf8();
    // The days are passed on as typed, empty when not given; their form is not checked here.
    if (info->command == Command::Report) {
        result.from = parser.value(QStringLiteral("from")).toUtf8();
        result.to = parser.value(QStringLiteral("to")).toUtf8();
    }
    // Counts the products from the file too: a file that lists A and B needs a --product to pick
    // one. No product at all gets through here.
    if (info->command == Command::Report && result.config.products.size() > 1)
        return fail(prefix + QStringLiteral("name one product") + seeHelp);
    return Outcome::Run;
}
