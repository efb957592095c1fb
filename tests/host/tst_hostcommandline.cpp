/*
 * Feeds word lists to CommandLine::parse() and checks the status it returns, the options and
 * actions it leaves behind and the wording of its errors and help. Most checks are tables: a _data
 * slot fills rows of arguments and expected results, and the slot of the same name runs once per
 * row. Actions are compared as compact JSON text, which both the parsed action and the expected
 * fields are turned into by the two described() overloads. Two further tests hold ValidateCommand
 * to its word: its sample queries must equal what the GA4 dealer builds, and its printed answers
 * must match to the letter.
 */
#include "commandline.h"
#include "journalfields.h"
#include "kivgoogledealer.h"
#include "kivnames.h"
#include "reportrecords.h"
#include "validatecommand.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// parse() gets the program name first, as in argv, and does not read it as an action: with no
// further words it returns Run and an empty action list. Rows therefore hold only the words after
// the program name.
QStringList commandLine(const QStringList &arguments)
{
    return QStringList{QStringLiteral("kivhost")} + arguments;
}

// An action as compact JSON with only what differs from a default action, so that a row
// states exactly what the words must give and a mismatch shows in full.
QString described(const HostAction &action)
{
    // Indexed by action.kind, so the order must be that of the enumerators in HostAction. A kind
    // added there needs its name here at the same position, or the lookup gives a wrong name or
    // reads past the end.
    static const char *const kinds[] = {"report",   "core start", "core end", "special",
                                        "track-id", "consent",    "flush"};
    // Indexed by action.consent in the same way, so show, granted and denied must stay in the
    // order of the enum.
    static const char *const consents[] = {"show", "granted", "denied"};
    QVariantMap fields{{"kind", kinds[action.kind]}};
    const KivBag &r = action.record;
    // Leaves out empty strings, so a key given with an empty value reads the same as a key not
    // given. A row that must tell the two apart cannot rely on these fields.
    const auto put = [&fields](const char *key, const QString &value) {
        if (!value.isEmpty())
            fields.insert(key, value);
    };
    put("ga3Tid", r.ga3Tid);
    put("ga4Tid", r.ga4Tid);
    put("productName", r.productName);
    put("productVersion", r.productVersion);
    put("eventType", r.eventType);
    put("pid", r.pid);
    put("account", r.account);
    put("category", r.category);
    put("action", r.action);
    put("dimension", r.dimension);
    put("keyPoint", r.keyPoint);
    put("coreFuncName", r.coreFuncName);
    // Tests the list, not its content: a list holding one empty label is still written, as
    // "labels":[""], while a list without entries is left out.
    if (!r.labels.isEmpty())
        fields.insert("labels", r.labels);
    // A step of 0 is the default and stays out; negative steps are written, so step=-2 shows as
    // "funcStep":-2.
    if (r.funcStep != 0)
        fields.insert("funcStep", r.funcStep);
    if (r.isLogin)
        fields.insert("login", true);
    if (r.isVip)
        fields.insert("vip", true);
    if (action.sync)
        fields.insert("sync", true);
    if (!action.map.isEmpty())
        fields.insert("map", action.map);
    // Written for this kind even when empty, so that track-id with an empty id still shows as
    // "trackId":"".
    if (action.kind == HostAction::TrackId)
        fields.insert("trackId", action.trackId);
    if (action.kind == HostAction::Consent)
        fields.insert("consent", consents[action.consent]);
    // Written even when 0, since flush 0 is a valid action and its number must show.
    if (action.kind == HostAction::Flush)
        fields.insert("flushMs", action.flushMs);
    // A QVariantMap keeps its keys sorted, so the text does not depend on the order of the inserts
    // above, and two equal sets of fields give equal text. Types survive: true and "true" come out
    // differently.
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(fields)).toJson(QJsonDocument::Compact));
}

// The expected side of a row: takes the fields by hand and writes them through the same JSON steps
// as the overload for an action. The keys must be those used there, and a default value must be
// left out here too, or equal actions would compare as different.
QString described(const QVariantMap &fields)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(fields)).toJson(QJsonDocument::Compact));
}

} // namespace

// Qt Test finds the tests through the meta-object: it runs the private slots in the order declared
// and treats a slot ending in _data as the table for its namesake. A new test must be declared
// here to run at all.
class tst_HostCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void options_data();
    void options();
    void actions_data();
    void actions();
    void outboxCommand_data();
    void outboxCommand();
    void sentCommand_data();
    void sentCommand();
    void validateCommand();
    void validateSampleIsTheDealers();
    void validateAnswerText_data();
    void validateAnswerText();
    void badArguments_data();
    void badArguments();
    void help();
    void helpAndErrorsNameWhatIsAccepted_data();
    void helpAndErrorsNameWhatIsAccepted();
};

// Parses an empty argument list and checks what the options hold then. The exact values are mostly
// left open; only that they are filled, differ where they must and start no action.
void tst_HostCommandLine::defaults()
{
    CommandLine line;
    QCOMPARE(line.parse(commandLine({})), CommandLine::Run);
    const HostOptions &options = line.options();
    // A bare kivhost runs a sample init(): every value filled, both pages web pages.
    QVERIFY(!options.ga3Tid.isEmpty());
    QVERIFY(!options.ga4Tid.isEmpty());
    QVERIFY(!options.productName.isEmpty());
    QVERIFY(!options.productVersion.isEmpty());
    QCOMPARE(options.installUrl.scheme(), QStringLiteral("https"));
    QCOMPARE(options.updateUrl.scheme(), QStringLiteral("https"));
    QVERIFY(options.installUrl != options.updateUrl);
    QVERIFY(options.pluginPath.isEmpty());
    QVERIFY(!options.openPages);
    QVERIFY(options.timeoutMs > 0);
    QVERIFY(options.actions.isEmpty());
}

// The field column must be a key of the map built in options(), and the value must have the type
// that the option holds there, such as a QUrl for the pages or an int for the timeout.
void tst_HostCommandLine::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");

    QTest::newRow("ga3 id") << QStringList{"--ga3-tid", "UA-1"} << "ga3Tid" << QVariant("UA-1");
    // Both ids may be empty, unlike --product and --version, whose empty values are refused in
    // badArguments_data(). The rows also mix the two spellings, "--name value" and "--name=value".
    QTest::newRow("no ga3 id") << QStringList{"--ga3-tid="} << "ga3Tid" << QVariant("");
    QTest::newRow("ga4 id") << QStringList{"--ga4-tid=G-1"} << "ga4Tid" << QVariant("G-1");
    QTest::newRow("no ga4 id") << QStringList{"--ga4-tid", ""} << "ga4Tid" << QVariant("");
    QTest::newRow("product") << QStringList{"--product", "Notes"} << "productName"
                             << QVariant("Notes");
    QTest::newRow("version") << QStringList{"--version", "2.0.1"} << "productVersion"
                             << QVariant("2.0.1");
    QTest::newRow("install url") << QStringList{"--install-url", "https://example.org/a?b=c"}
                                 << "installUrl" << QVariant(QUrl("https://example.org/a?b=c"));
    QTest::newRow("update url") << QStringList{"--update-url", "http://127.0.0.1:8080/news"}
                                << "updateUrl" << QVariant(QUrl("http://127.0.0.1:8080/news"));
    // The option is refused when no such file exists, so the row needs a path that is there on any
    // machine: the running test program itself.
    QTest::newRow("plugin") << QStringList{"--plugin", QCoreApplication::applicationFilePath()}
                            << "pluginPath" << QVariant(QCoreApplication::applicationFilePath());
    QTest::newRow("open pages") << QStringList{"--open-pages"} << "openPages" << QVariant(true);
    QTest::newRow("diagnostics") << QStringList{"--diagnostics"} << "diagnostics" << QVariant(true);
    QTest::newRow("timeout") << QStringList{"--timeout", "250"} << "timeoutMs" << QVariant(250);
    QTest::newRow("last one counts")
        << QStringList{"--product", "A", "--product", "B"} << "productName" << QVariant("B");
    // The word after --product is its value even when it is the name of an action. options() then
    // checks that the action list is still empty, so "report" was not read twice.
    QTest::newRow("option value looks like an action")
        << QStringList{"--product", "report"} << "productName" << QVariant("report");
}

void tst_HostCommandLine::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, field);
    QFETCH(QVariant, value);

    CommandLine line;
    QCOMPARE(line.parse(commandLine(arguments)), CommandLine::Run);
    const HostOptions &o = line.options();
    // Names the options so that a row can pick one by its text. A name that is not in the map
    // would give an invalid QVariant instead of the option, so a new option needs an entry here
    // before a row can use it.
    const QVariantMap fields{{"ga3Tid", o.ga3Tid},           {"ga4Tid", o.ga4Tid},
                             {"productName", o.productName}, {"productVersion", o.productVersion},
                             {"installUrl", o.installUrl},   {"updateUrl", o.updateUrl},
                             {"pluginPath", o.pluginPath},   {"openPages", o.openPages},
                             {"diagnostics", o.diagnostics}, {"timeoutMs", o.timeoutMs}};
    QCOMPARE(fields.value(field), value);
    QVERIFY(o.actions.isEmpty());
}

// The expected column holds one text per action, in the order of the actions on the command line.
// Fields that a row does not name must have kept their defaults, because described() would write
// them otherwise.
void tst_HostCommandLine::actions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("bare report") << QStringList{"report"}
                                 << QStringList{described({{"kind", "report"}})};
    // label= adds one label and labels= splits its value at commas, both to the same list in the
    // order given: a, then b and c, then d. The dimension keeps its own & and = signs unchanged.
    QTest::newRow("report with everything")
        << QStringList{"report",
                       "category=File",
                       "action=Save",
                       "label=a",
                       "labels=b,c",
                       "label=d",
                       "dimension=&cd1=x&cd2=y",
                       "key-point=kp",
                       "step=3",
                       "core-func=Render",
                       "account=a@b.example",
                       "pid=p1",
                       "--login",
                       "--vip",
                       "--sync"}
        << QStringList{described({{"kind", "report"},
                                  {"category", "File"},
                                  {"action", "Save"},
                                  {"labels", QStringList{"a", "b", "c", "d"}},
                                  {"dimension", "&cd1=x&cd2=y"},
                                  {"keyPoint", "kp"},
                                  {"funcStep", 3},
                                  {"coreFuncName", "Render"},
                                  {"account", "a@b.example"},
                                  {"pid", "p1"},
                                  {"login", true},
                                  {"vip", true},
                                  {"sync", true}})};
    // A word is split at its first equals sign only, so "action=a=b" gives the key action and the
    // value "a=b". Dashes matter only at the start of a word: "label=--x" is a label, not a flag.
    QTest::newRow("values keep spaces, equals signs and dashes")
        << QStringList{"report", "category=Two words", "action=a=b", "label=--x", "step=-2"}
        << QStringList{described({{"kind", "report"},
                                  {"category", "Two words"},
                                  {"action", "a=b"},
                                  {"labels", QStringList{"--x"}},
                                  {"funcStep", -2}})};
    // The two differ on empty input: "labels=" adds nothing, while "label=" adds one empty label.
    // Together they give a list with exactly one entry, the empty string.
    QTest::newRow("empty label and empty label list")
        << QStringList{"report", "labels=", "label="}
        << QStringList{described({{"kind", "report"}, {"labels", QStringList{""}}})};
    // The second "core" ends the first action and starts the next. Account, pid and login belong
    // to the start alone, and the end must not inherit them.
    QTest::newRow("core start and end")
        << QStringList{"core",    "start", "name=Export", "account=555", "pid=7",
                       "--login", "core",  "end",         "name=Export", "--vip"}
        << QStringList{
               described({{"kind", "core start"},
                          {"coreFuncName", "Export"},
                          {"account", "555"},
                          {"pid", "7"},
                          {"login", true}}),
               described({{"kind", "core end"}, {"coreFuncName", "Export"}, {"vip", true}})};
    // Goes into a map instead of a record. sendGa3 and sendIt become booleans, with "0" read as
    // false, while other values stay text, even version "2". The expected keys are the
    // KivMapReport constants but the command line words are literal, so a renamed constant value
    // shows up here.
    QTest::newRow("special, flags as booleans")
        << QStringList{"special",
                       "tid=UA-1*Reveda*G-1",
                       "sendGa3=true",
                       "sendIt=0",
                       "name=N",
                       "version=2",
                       "pid=p",
                       "category=C",
                       "action=A",
                       "label=L",
                       "dimension=&cd1=d",
                       "account=x"}
        << QStringList{described({{"kind", "special"},
                                  {"map",
                                   QVariantMap{{KivMapReport::tid, "UA-1*Reveda*G-1"},
                                               {KivMapReport::sendGa3, true},
                                               {KivMapReport::sendIt, false},
                                               {KivMapReport::name, "N"},
                                               {KivMapReport::version, "2"},
                                               {KivMapReport::pid, "p"},
                                               {KivMapReport::category, "C"},
                                               {KivMapReport::action, "A"},
                                               {KivMapReport::label, "L"},
                                               {KivMapReport::dimension, "&cd1=d"},
                                               {KivMapReport::account, "x"}}}})};
    // The word after track-id is taken before it could be read as an action or a flag, so "report"
    // starts no action, an empty id is allowed and "--login" is an id. Six words give three
    // actions.
    QTest::newRow("track-id takes the next word, whatever it is")
        << QStringList{"track-id", "report", "track-id", "", "track-id", "--login"}
        << QStringList{described({{"kind", "track-id"}, {"trackId", "report"}}),
                       described({{"kind", "track-id"}, {"trackId", ""}}),
                       described({{"kind", "track-id"}, {"trackId", "--login"}})};
    // Only the words after "P" are actions. Each one ends where the next action name stands, and
    // --sync applies to the last report but not to the first.
    QTest::newRow("several actions in their order, options first")
        << QStringList{"--product", "P",          "report", "category=A", "special",
                       "tid=G-2",   "track-id",   "u1",     "core",       "end",
                       "report",    "category=B", "--sync"}
        << QStringList{
               described({{"kind", "report"}, {"category", "A"}}),
               described({{"kind", "special"}, {"map", QVariantMap{{KivMapReport::tid, "G-2"}}}}),
               described({{"kind", "track-id"}, {"trackId", "u1"}}),
               described({{"kind", "core end"}}),
               described({{"kind", "report"}, {"category", "B"}, {"sync", true}})};
    // Consent and flush each take exactly one word, so the next word must start another action.
    // The order has to be kept, because a report between two consent changes belongs to the
    // earlier one.
    QTest::newRow("consent and flush between reports")
        << QStringList{"consent", "denied",  "report",  "consent", "show", "flush",
                       "0",       "consent", "granted", "flush",   "2500"}
        << QStringList{described({{"kind", "consent"}, {"consent", "denied"}}),
                       described({{"kind", "report"}}),
                       described({{"kind", "consent"}, {"consent", "show"}}),
                       described({{"kind", "flush"}, {"flushMs", 0}}),
                       described({{"kind", "consent"}, {"consent", "granted"}}),
                       described({{"kind", "flush"}, {"flushMs", 2500}})};
}

void tst_HostCommandLine::actions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);

    CommandLine line;
    QCOMPARE(line.parse(commandLine(arguments)), CommandLine::Run);
    QStringList actual;
    // Comparing whole lists checks the number of actions and their order along with their content.
    for (const HostAction &action : line.options().actions)
        actual.append(described(action));
    QCOMPARE(actual, expected);

    // Each action remembers its own words, for the printout.
    QStringList words;
    for (const HostAction &action : line.options().actions)
        words += action.words;
    // The words of all actions, joined, must be the arguments from the first action name on, with
    // nothing lost or added. With "--product P report ..." the search finds index 2, so the option
    // and its value are cut off. It takes the first match, so a row here must not give an option a
    // value that is itself an action name.
    QCOMPARE(words,
             arguments.mid(arguments.indexOf(
                 QRegularExpression("^(report|core|special|track-id|consent|flush)$"))));
}

// The outbox action is held as int, which a Qt Test column can store without declaring the enum as
// a metatype.
void tst_HostCommandLine::outboxCommand_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action"); // HostOptions::OutboxAction
    QTest::addColumn<QString>("dropUrl");
    QTest::addColumn<int>("timeoutMs"); // 0: the default

    QTest::newRow("outbox") << QStringList{"outbox"} << int(HostOptions::JustShow) << QString()
                            << 0;
    QTest::newRow("outbox --flush")
        << QStringList{"outbox", "--flush"} << int(HostOptions::Flush) << QString() << 0;
    QTest::newRow("options before it") << QStringList{"--timeout", "250", "outbox", "--flush"}
                                       << int(HostOptions::Flush) << QString() << 250;
    QTest::newRow("outbox --drop URL")
        << QStringList{"outbox", "--drop", "https://x.example/mp/collect?measurement_id=G-1"}
        << int(HostOptions::Drop) << "https://x.example/mp/collect?measurement_id=G-1" << 0;
    // The URL is taken as it is, whatever it looks like.
    QTest::newRow("outbox --drop a word like a flag")
        << QStringList{"outbox", "--drop", "--flush"} << int(HostOptions::Drop) << "--flush" << 0;
    QTest::newRow("outbox --drop-all")
        << QStringList{"outbox", "--drop-all"} << int(HostOptions::DropAll) << QString() << 0;
}

void tst_HostCommandLine::outboxCommand()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, dropUrl);
    QFETCH(int, timeoutMs);

    CommandLine line;
    QCOMPARE(line.parse(commandLine(arguments)), CommandLine::Run);
    QCOMPARE(line.options().command, HostOptions::ShowOutbox);
    QCOMPARE(int(line.options().outboxAction), action);
    QCOMPARE(line.options().dropUrl, dropUrl);
    // 0 in a row means that no timeout was given; a fresh HostOptions then supplies the expected
    // default, so the number is not repeated here. 0 is free for this use because --timeout
    // refuses it.
    QCOMPARE(line.options().timeoutMs, timeoutMs ? timeoutMs : HostOptions().timeoutMs);
    QVERIFY(line.options().actions.isEmpty());
    // Anything else is a session.
    QCOMPARE(line.parse(commandLine({"report"})), CommandLine::Run);
    // The second parse uses the same object: command must return to Session and not stay at
    // ShowOutbox from the first.
    QCOMPARE(line.options().command, HostOptions::Session);
}

// Without --erase the flag must be false, so the first row guards against erasing by a plain
// "sent". Options such as --diagnostics go before the command, as with outbox.
void tst_HostCommandLine::sentCommand_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("erase");
    QTest::newRow("sent") << QStringList{"sent"} << false;
    QTest::newRow("sent --erase") << QStringList{"sent", "--erase"} << true;
    QTest::newRow("options before it") << QStringList{"--diagnostics", "sent", "--erase"} << true;
}

void tst_HostCommandLine::sentCommand()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, erase);
    CommandLine line;
    QCOMPARE(line.parse(commandLine(arguments)), CommandLine::Run);
    QCOMPARE(line.options().command, HostOptions::ShowSent);
    QCOMPARE(line.options().eraseSent, erase);
    QVERIFY(line.options().actions.isEmpty());
}

// Validate is a command and not an action, so the action list stays empty while the options before
// it still apply.
void tst_HostCommandLine::validateCommand()
{
    CommandLine line;
    QCOMPARE(line.parse(commandLine(
                 {"--ga4-tid", "G-V", "--product", "Notes", "--timeout", "900", "validate"})),
             CommandLine::Run);
    QCOMPARE(line.options().command, HostOptions::Validate);
    QCOMPARE(line.options().ga4Tid, QStringLiteral("G-V"));
    QCOMPARE(line.options().productName, QStringLiteral("Notes"));
    QCOMPARE(line.options().timeoutMs, 900);
    QVERIFY(line.options().actions.isEmpty());
    QCOMPARE(line.parse(commandLine({"validate"})), CommandLine::Run);
    // Parsed again by the same object without --ga4-tid, so the id must be the default once more;
    // "G-V" from the first parse must not stick.
    QCOMPARE(line.options().ga4Tid, QStringLiteral("G-KIVDEMO01"));
}

void tst_HostCommandLine::validateSampleIsTheDealers()
{
    // The sample session is what the GA4 dealer makes of these calls after init().
    const KivRecords::Defaults defaults{QStringLiteral("UA-1"), QStringLiteral("G-S"),
                                        QStringLiteral("Notes & Co"), QStringLiteral("2.1")};
    KivBag report;
    report.category = QStringLiteral("File");
    report.action = QStringLiteral("Save");
    report.labels = QStringList{QStringLiteral("toolbar"), QStringLiteral("ctrl-s")};
    report.dimension = QStringLiteral("&cd2=pro");
    KivBag core;
    core.coreFuncName = QStringLiteral("Export");
    // One report followed by the same core function twice, with true and then false. The list
    // comparison makes this order and the count of three part of what sampleQueries() must keep.
    // Each query is turned to UTF-8 because the sample is a list of bytes.
    const QByteArrayList dealer{
        KivGoogleDealer::ga4Query(KivRecords::completed(report, defaults)).toUtf8(),
        KivGoogleDealer::ga4Query(KivRecords::coreFunction(core, true, defaults)).toUtf8(),
        KivGoogleDealer::ga4Query(KivRecords::coreFunction(core, false, defaults)).toUtf8()};
    QCOMPARE(ValidateCommand::sampleQueries(defaults.ga4Tid, defaults.productName,
                                            defaults.productVersion),
             dealer);
}

void tst_HostCommandLine::validateAnswerText_data()
{
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<QString>("text");

    namespace Fields = Ambervane::JournalFields;
    // Shared by the rows, which each copy it and add one field. Status and event count are strings
    // here, as is the message list further down: JSON text inside a string, which answerText() has
    // to decode.
    const QVariantMap base{{Fields::operation, KivNames::ga4Validation},
                           {Fields::status, "200"},
                           {Fields::events, "3"}};
    QVariantMap none = base;
    none.insert(Fields::validationMessages, "[]");
    QTest::newRow("no messages") << none
                                 << "answer 2: HTTP 200, 3 events: no validation messages\n";
    // The field path goes in brackets after the code. The second message has none, so its brackets
    // must vanish too: "EXCEEDED_MAX_ENTITIES: No events." and not "EXCEEDED_MAX_ENTITIES ():".
    QVariantMap two = base;
    two.insert(Fields::validationMessages,
               "[{\"fieldPath\":\"events.params\",\"description\":\"Value too long.\","
               "\"validationCode\":\"VALUE_INVALID\"},{\"description\":\"No events.\","
               "\"validationCode\":\"EXCEEDED_MAX_ENTITIES\"}]");
    QTest::newRow("two messages, one without a field")
        << two
        << "answer 2: HTTP 200, 3 events: 2 validation messages\n"
           "  VALUE_INVALID (events.params): Value too long.\n"
           "  EXCEEDED_MAX_ENTITIES: No events.\n";
    // Has an error and no message list. The error text takes the place of the message count, so
    // this cannot be mistaken for "no validation messages".
    QVariantMap unreadable = base;
    unreadable.insert(Fields::error, "the answer holds no validationMessages list");
    QTest::newRow("no list in the answer")
        << unreadable
        << "answer 2: HTTP 200, 3 events: the answer holds no validationMessages list\n";
}

void tst_HostCommandLine::validateAnswerText()
{
    QFETCH(QVariantMap, record);
    QFETCH(QString, text);
    // The 2 is the number after "answer" and has nothing to do with the 3 events in the record.
    QCOMPARE(ValidateCommand::answerText(2, QJsonObject::fromVariantMap(record)), text);
}

// The message column is only the start of the error text, so a row may stop before the end, as the
// one for "soon" does. Most messages begin with the option, action or command at fault.
void tst_HostCommandLine::badArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown option") << QStringList{"--bogus"} << "Unknown option 'bogus'";
    QTest::newRow("option without value")
        << QStringList{"--product"} << "Missing value after '--product'";
    QTest::newRow("empty product") << QStringList{"--product="} << "--product must not be empty";
    QTest::newRow("empty version") << QStringList{"--version", ""} << "--version must not be empty";
    QTest::newRow("install page not on the web")
        << QStringList{"--install-url", "file:///etc/passwd"}
        << "--install-url: 'file:///etc/passwd' is no http or https URL";
    QTest::newRow("update page no URL")
        << QStringList{"--update-url", "news"} << "--update-url: 'news' is no http or https URL";
    QTest::newRow("zero timeout") << QStringList{"--timeout", "0"}
                                  << "--timeout: '0' is no positive number of milliseconds";
    QTest::newRow("timeout no number")
        << QStringList{"--timeout", "soon"} << "--timeout: 'soon' is no positive number";
    QTest::newRow("plugin missing") << QStringList{"--plugin", "/nonexistent/libKivPlugin.so"}
                                    << "--plugin: no file '/nonexistent/libKivPlugin.so'";
    QTest::newRow("unknown action") << QStringList{"jump"} << "unknown action 'jump'";
    // Options and actions are read in turn, and a key=value word with no action before it stands
    // where an action name is expected.
    QTest::newRow("arguments without an action")
        << QStringList{"category=File"} << "unknown action 'category=File'";
    QTest::newRow("core alone") << QStringList{"core"} << "core: start or end must follow core";
    QTest::newRow("core begin") << QStringList{"core", "begin", "name=x"}
                                << "core: start or end must follow core";
    QTest::newRow("core with a report key")
        << QStringList{"core", "start", "category=x"} << "core start: unknown key 'category'";
    QTest::newRow("core synchronous")
        << QStringList{"core", "end", "--sync"} << "core end: unknown flag '--sync'";
    // The report before it is complete; the error must name track-id, whose word is missing at the
    // end of the line.
    QTest::newRow("track-id without id")
        << QStringList{"report", "track-id"} << "track-id: the id is missing";
    QTest::newRow("report unknown key")
        << QStringList{"report", "colour=red"} << "report: unknown key 'colour'";
    // The whole value must be a number: "2x" is refused and not cut down to 2.
    QTest::newRow("report step no number")
        << QStringList{"report", "step=2x"} << "report: step '2x' is no number";
    QTest::newRow("report bare word")
        << QStringList{"report", "File"} << "report: 'File' is neither key=value";
    // An equals sign alone is not enough; with nothing before it the word counts as no key=value
    // at all.
    QTest::newRow("report empty key")
        << QStringList{"report", "=File"} << "report: '=File' is neither key=value";
    // Single-valued keys may come once per action. Labels are the exception, as the row with
    // everything in actions_data() repeats label=.
    QTest::newRow("report key twice")
        << QStringList{"report", "category=a", "category=b"} << "report: category= given twice";
    QTest::newRow("report flag twice")
        << QStringList{"report", "--login", "--login"} << "report: '--login' given twice";
    QTest::newRow("report unknown flag")
        << QStringList{"report", "--fast"} << "report: unknown flag '--fast'";
    // A known option in the wrong place gets its own message and is not reported as an unknown
    // flag.
    QTest::newRow("option after the first action")
        << QStringList{"report", "--product", "X"}
        << "report: '--product' is an option of kivhost: options go before the first action";
    QTest::newRow("special unknown key")
        << QStringList{"special", "colour=red"} << "special: unknown key 'colour'";
    QTest::newRow("special flag not boolean")
        << QStringList{"special", "sendIt=maybe"} << "special: sendIt must be true or false";
    QTest::newRow("special with a flag")
        << QStringList{"special", "--login"} << "special: unknown flag '--login'";
    QTest::newRow("consent alone")
        << QStringList{"consent"} << "consent: granted, denied or show must follow consent";
    QTest::newRow("consent yes") << QStringList{"consent", "yes"}
                                 << "consent: granted, denied or show must follow consent";
    QTest::newRow("flush alone") << QStringList{"report", "flush"}
                                 << "flush: a number of milliseconds must follow flush";
    QTest::newRow("flush negative")
        << QStringList{"flush", "-1"} << "flush: a number of milliseconds must follow flush";
    // Flush is finished after its number, so "category=x" is read as the next action and fails as
    // one.
    QTest::newRow("flush then an argument")
        << QStringList{"flush", "100", "category=x"} << "unknown action 'category=x'";
    QTest::newRow("outbox, --flush twice")
        << QStringList{"outbox", "--flush", "--flush"} << "outbox: '--flush' is one too many";
    // The three ways to act on the outbox exclude each other. The message names the second one
    // given, whichever it is.
    QTest::newRow("outbox, --flush and --drop-all")
        << QStringList{"outbox", "--drop-all", "--flush"} << "outbox: '--flush' is one too many";
    QTest::newRow("outbox, two URLs to drop")
        << QStringList{"outbox", "--drop", "http://a.example/", "http://b.example/"}
        << "outbox: 'http://b.example/' is one too many";
    QTest::newRow("outbox, --drop without its URL")
        << QStringList{"outbox", "--drop"} << "outbox: --drop needs the URL";
    // An empty URL counts as missing, although --drop otherwise takes the next word as it is, even
    // one like "--flush".
    QTest::newRow("outbox, --drop with an empty URL")
        << QStringList{"outbox", "--drop", ""} << "outbox: --drop needs the URL";
    QTest::newRow("outbox with an option after it")
        << QStringList{"outbox", "--timeout", "5"}
        << "outbox: '--timeout' is not --flush, --drop URL or --drop-all";
    // Outbox, sent and validate are commands only in the place of the first action. After another
    // action they are unknown, so a session cannot be mixed with them.
    QTest::newRow("outbox as a later action")
        << QStringList{"track-id", "x", "outbox"} << "unknown action 'outbox'";
    QTest::newRow("sent with something else")
        << QStringList{"sent", "--flush"} << "sent: '--flush' is not --erase";
    QTest::newRow("sent, --erase twice")
        << QStringList{"sent", "--erase", "--erase"} << "sent: --erase given twice";
    QTest::newRow("sent as a later action")
        << QStringList{"track-id", "x", "sent"} << "unknown action 'sent'";
    QTest::newRow("validate with an argument")
        << QStringList{"validate", "--timeout", "5"}
        << "validate: '--timeout' is too much: validate takes no arguments";
    // An empty GA4 id is fine for a session, as options_data() shows, and is refused only together
    // with validate.
    QTest::newRow("validate without a measurement id")
        << QStringList{"--ga4-tid=", "validate"} << "validate: --ga4-tid must not be empty";
    QTest::newRow("validate as a later action")
        << QStringList{"track-id", "x", "validate"} << "unknown action 'validate'";
    // The two actions before it are in order, so parsing must get as far as the third and name
    // that one.
    QTest::newRow("error in a later action")
        << QStringList{"report", "core", "start", "special", "sendGa3=yes"}
        << "special: sendGa3 must be true or false, not 'yes'";
}

void tst_HostCommandLine::badArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    CommandLine line;
    QCOMPARE(line.parse(commandLine(arguments)), CommandLine::BadArguments);
    // On failure the second argument prints the real text. The next check keeps errors to a single
    // line.
    QVERIFY2(line.errorText().startsWith(message), qPrintable(line.errorText()));
    QVERIFY(!line.errorText().contains('\n'));
}

void tst_HostCommandLine::help()
{
    // Both spellings must give ShowHelp even after another option. Each round has its own
    // CommandLine, so the second cannot pass on what the first left behind.
    for (const char *option : {"--help", "-h"}) {
        CommandLine line;
        QCOMPARE(line.parse(commandLine({"--product", "P", option})), CommandLine::ShowHelp);
    }
    // helpText() is called here without any parse before it, so it must not depend on one.
    CommandLine line;
    // The paths it names are those of the settings it is given.
    Ambervane::TransportSettings settings;
    // Made-up paths that can only reach the text through the argument. The "(here: ...)" entries
    // below look for them, so a path taken from elsewhere would fail.
    settings.journalPath = "/from/the/settings/journal.jsonl";
    settings.outboxPath = "/from/the/settings/outbox.sqlite";
    const QString text = line.helpText(settings);
    for (const char *word : {"report [key=value...] [--login] [--vip] [--sync]",
                             "core start|end",
                             "special key=value",
                             "track-id ID",
                             "--ga3-tid",
                             "--ga4-tid",
                             "--product",
                             "--version",
                             "--install-url",
                             "--update-url",
                             "--plugin",
                             "--open-pages",
                             "--timeout",
                             "AMBERVANE_JOURNAL",
                             "instead of opening a browser",
                             "Exit status",
                             "kivhost validate",
                             "AMBERVANE_GA4_API_SECRET",
                             "outbox [--flush | --drop URL | --drop-all]",
                             "(here: /from/the/settings/journal.jsonl)",
                             "(here: /from/the/settings/outbox.sqlite)",
                             "  3  not delivered",
                             "at least once a second"})
        QVERIFY2(text.contains(QLatin1String(word)), word);
}

// The counts are those of the accepted words. Core, for example, has the keys name, account and
// pid and the flags --login and --vip: 3 and 2. A key or flag that is added or removed changes its
// count here, and the help paragraph starting with the synopsis must name it.
void tst_HostCommandLine::helpAndErrorsNameWhatIsAccepted_data()
{
    QTest::addColumn<QStringList>("action");
    QTest::addColumn<QString>("synopsis");
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("flags");

    QTest::newRow("report") << QStringList{"report"} << "report [key=value...]" << 10 << 3;
    QTest::newRow("core start") << QStringList{"core", "start"} << "core start|end" << 3 << 2;
    QTest::newRow("core end") << QStringList{"core", "end"} << "core start|end" << 3 << 2;
    QTest::newRow("special") << QStringList{"special"} << "special key=value..." << 11 << 0;
}

void tst_HostCommandLine::helpAndErrorsNameWhatIsAccepted()
{
    QFETCH(QStringList, action);
    QFETCH(QString, synopsis);
    QFETCH(int, keys);
    QFETCH(int, flags);

    // Every key and flag the errors list is taken, with a value every key type reads, and the
    // help of the action names it.
    CommandLine line;
    const QString help = line.helpText(Ambervane::TransportSettings());
    // Looks for the synopsis at the start of a line indented by two spaces, so a mention in
    // running text does not count.
    const int start = help.indexOf("\n  " + synopsis);
    QVERIFY2(start >= 0, qPrintable(synopsis));
    // The paragraph runs to the next line indented by exactly two spaces or to an empty line;
    // deeper lines belong to it. The search starts one character on, because the paragraph's own
    // first line would match at once.
    const int end = help.indexOf(QRegularExpression("\n(  \\S|\\n)"), start + 1);
    const QString paragraph = help.mid(start, end - start);

    // Gets the names from the error itself: provokes one with a bogus argument and splits the list
    // at its end. A text ending in "(the flags are --login and --vip)" gives two names. If the
    // argument is accepted, or no list is found, the result has one entry or none, and the size
    // check that follows fails, as no row expects 1.
    const auto listed = [&](const QString &argument, const QString &what) {
        if (line.parse(commandLine(action + QStringList{argument})) != CommandLine::BadArguments)
            return QStringList{"(accepted)"};
        const QRegularExpression list("\\(the " + what + " are ([^)]*)\\)$");
        const QString names = list.match(line.errorText()).captured(1);
        return names.split(QRegularExpression(", | and "), Qt::SkipEmptyParts);
    };
    const QStringList keyNames = listed("bogus=1", "keys");
    QCOMPARE(keyNames.size(), keys);
    for (const QString &key : keyNames) {
        // "1" is read by text keys, by step as a number and by sendGa3 and sendIt as a boolean, so
        // one value serves them all.
        QVERIFY2(line.parse(commandLine(action + QStringList{key + "=1"})) == CommandLine::Run,
                 qPrintable(key + ": " + line.errorText()));
        // The characters around the key are checked so that a longer name does not stand in for
        // it: "labels" in the help must not satisfy the search for "label".
        QVERIFY2(paragraph.contains(
                     QRegularExpression("[\\s(]" + QRegularExpression::escape(key) + "[\\s,.]")),
                 qPrintable(key));
    }
    // An action without flags has none to list, so it is not asked and the empty list matches the
    // count of 0.
    const QStringList flagNames = flags ? listed("--bogus", "flags") : QStringList();
    QCOMPARE(flagNames.size(), flags);
    for (const QString &flag : flagNames) {
        QVERIFY2(line.parse(commandLine(action + QStringList{flag})) == CommandLine::Run,
                 qPrintable(flag + ": " + line.errorText()));
        // In the help a flag stands in square brackets, as in "[--login]", so a mention in the
        // text alone is not enough.
        QVERIFY2(paragraph.contains("[" + flag + "]"), qPrintable(flag));
    }
}

// Makes the main() that creates the application object before the slots run; applicationFilePath()
// in options_data() needs it. The moc output is included because the class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_MAIN(tst_HostCommandLine)
#include "tst_hostcommandline.moc"
