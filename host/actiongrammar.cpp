/*
 * Turns the words of a command line into a list of HostAction values, driven by one static table.
 * ActionReader walks the words with a single index: an action word selects its rule, a lead rule
 * may take the next word, and key=value arguments and flags follow until the next action word.
 * Each accepted argument calls the setter its rule points to, which writes one part of the
 * HostAction, so the reader holds no code for a particular action. The first fault stops the
 * reading and becomes the error text. The help is built from the same table.
 */
#include "actiongrammar.h"

#include "kivinterface.h"

#include <QSet>
#include <QVariant>

#include <algorithm>
#include <vector>

namespace {

// What an argument does to its action: key is the argument's name, value what its text reads
// as (a string, a number or a boolean, as the rule says).
using Apply = void (*)(HostAction &action, const QString &key, const QVariant &value);

enum class ValueType { Text, Number, Boolean };

// One key=value argument an action takes. Only name and apply have to be given: a rule that stops
// there takes text, once, and shows no note in the help. The pointers are kept without copying the
// characters, so what they point to must live as long as the table.
struct KeyRule
{
    const char *name;
    Apply apply;
    ValueType type = ValueType::Text;
    bool repeatable = false;
    const char *note = nullptr; // for the help
};

struct FlagRule
{
    const char *name; // without its dashes
    Apply apply;
    const char *note; // for the help
};

// The word that must follow an action's own, if any.
struct LeadRule
{
    // Decides which of the members below count: Choice reads only options, Word and Milliseconds
    // read placeholder, what and apply, and None reads nothing.
    enum Type { None, Choice, Word, Milliseconds };
    struct Option
    {
        const char *word;
        Apply apply;
    };

    Type type = None;
    const char *placeholder = nullptr; // Word, Milliseconds: for the help
    const char *what = nullptr; // Word, Milliseconds: for the error when it is missing
    Apply apply = nullptr; // Word, Milliseconds
    std::vector<Option> options; // Choice
};

// One row of the table, filled by position, so the order of these members is the order of the
// values in rules(). With both keys and flags empty, the action ends after its lead.
struct ActionRule
{
    const char *word;
    HostAction::Kind kind; // unless the lead sets it
    LeadRule lead;
    std::vector<KeyRule> keys;
    std::vector<FlagRule> flags;
    const char *call; // for the help: what the action calls
    const char *remark = nullptr; // for the help, after the keys and the flags
    bool keysExpected = false; // for the help: "key=value..." rather than "[key=value...]"
};

// The member pointer is a template argument, so each KivBag text field gets a plain function of
// its own that fits Apply; a capturing lambda would not convert to that function pointer.
template<QString KivBag::*field>
void setText(HostAction &action, const QString &, const QVariant &value)
{
    action.record.*field = value.toString();
}

void addLabel(HostAction &action, const QString &, const QVariant &value)
{
    action.record.labels.append(value.toString());
}

// Adds to the same list as addLabel(), so the order on the command line counts: label=a labels=b,c
// label=d gives a, b, c, d. Empty parts stay: "b,,c" adds an empty label between b and c.
void addLabels(HostAction &action, const QString &, const QVariant &value)
{
    const QString list = value.toString();
    // Splitting an empty text gives a list with one empty string, so without this test "labels="
    // would add an empty label.
    if (!list.isEmpty())
        action.record.labels.append(list.split(QLatin1Char(',')));
}

void setStep(HostAction &action, const QString &, const QVariant &value)
{
    action.record.funcStep = value.toInt();
}

void setLogin(HostAction &action, const QString &, const QVariant &)
{
    action.record.isLogin = true;
}

void setVip(HostAction &action, const QString &, const QVariant &)
{
    action.record.isVip = true;
}

void setSync(HostAction &action, const QString &, const QVariant &)
{
    action.sync = true;
}

// Keeps the type readArgument() gave the value: sendGa3=1 is stored as the boolean true, while the
// text keys are stored as strings.
void putInMap(HostAction &action, const QString &key, const QVariant &value)
{
    action.map.insert(key, value);
}

template<HostAction::Kind kind>
void setKind(HostAction &action, const QString &, const QVariant &)
{
    action.kind = kind;
}

template<HostAction::ConsentChoice choice>
void setConsent(HostAction &action, const QString &, const QVariant &)
{
    action.consent = choice;
}

void setTrackId(HostAction &action, const QString &, const QVariant &value)
{
    action.trackId = value.toString();
}

void setFlushMs(HostAction &action, const QString &, const QVariant &value)
{
    action.flushMs = value.toInt();
}

// Built on the first call and unchanged afterwards, so the rule pointers ruleOf() hands out stay
// valid while the reader uses them. The order of the rows is the order of the help and of the
// action list in errors.
const std::vector<ActionRule> &rules()
{
    static const FlagRule login{"login", &setLogin, "isLogin = true"};
    static const FlagRule vip{"vip", &setVip, "isVip = true"};
    static const KeyRule account{"account", &setText<&KivBag::account>};
    static const KeyRule pid{"pid", &setText<&KivBag::pid>};
    // The keys reportSpecial() reads from its map.
    static const QByteArray tidNote = QByteArray("the GA3 and the GA4 id joined by \"")
        + KivMapReport::idSeparator + "\", or a GA4 id alone";
    // For the keys that need only a name: text, not repeatable, no note. tidNote above is static
    // because the table keeps a bare pointer to its characters.
    const auto special = [](const char *name) {
        return KeyRule{name, &putInMap};
    };

    static const std::vector<ActionRule> table = {
        {"report",
         HostAction::Report,
         {},
         {{"category", &setText<&KivBag::category>},
          {"action", &setText<&KivBag::action>},
          {"label", &addLabel, ValueType::Text, true, "repeatable"},
          {"labels", &addLabels, ValueType::Text, true,
           "a comma separated list, added after the labels before it"},
          {"dimension", &setText<&KivBag::dimension>, ValueType::Text, false, "\"&cd1=...\""},
          {"key-point", &setText<&KivBag::keyPoint>},
          {"step", &setStep, ValueType::Number, false, "a number"},
          {"core-func", &setText<&KivBag::coreFuncName>},
          account,
          pid},
         {login, vip, {"sync", &setSync, "sync = true"}},
         "dataReport()."},
        {"core",
         HostAction::CoreStart,
         {LeadRule::Choice,
          nullptr,
          nullptr,
          nullptr,
          {{"start", &setKind<HostAction::CoreStart>}, {"end", &setKind<HostAction::CoreEnd>}}},
         {{"name", &setText<&KivBag::coreFuncName>, ValueType::Text, false,
           "the core function's name"},
          account,
          pid},
         {login, vip},
         "coreFuncFlag() for the start or the end of a core function."},
        {"special",
         HostAction::Special,
         {},
         {{KivMapReport::tid, &putInMap, ValueType::Text, false, tidNote.constData()},
          {KivMapReport::sendGa3, &putInMap, ValueType::Boolean, false, "true or false"},
          special(KivMapReport::name),
          special(KivMapReport::version),
          special(KivMapReport::pid),
          special(KivMapReport::category),
          special(KivMapReport::action),
          special(KivMapReport::label),
          special(KivMapReport::dimension),
          special(KivMapReport::account),
          {KivMapReport::sendIt, &putInMap, ValueType::Boolean, false,
           "true or false: whether the JSON backend gets the report too"}},
         {},
         "reportSpecial() with a map of the keys given.",
         nullptr,
         true},
        {"track-id",
         HostAction::TrackId,
         {LeadRule::Word, "ID", "the id", &setTrackId, {}},
         {},
         {},
         "setTrackId(ID).",
         "The next word is the id, whatever it looks like."},
        {"consent",
         HostAction::Consent,
         {LeadRule::Choice,
          nullptr,
          nullptr,
          nullptr,
          {{"granted", &setConsent<HostAction::GrantConsent>},
           {"denied", &setConsent<HostAction::DenyConsent>},
           {"show", &setConsent<HostAction::ShowConsent>}}},
         {},
         {},
         "KivControl::setConsent() or consent(): while denied the plugin hands nothing to the "
         "transport, and the choice is kept for the product."},
        {"flush",
         HostAction::Flush,
         {LeadRule::Milliseconds, "MSECS", "a number of milliseconds", &setFlushMs, {}},
         {},
         {},
         "KivControl::flush(MSECS): waits until both workers have handed every report made "
         "before it to the transport, at most MSECS milliseconds."},
    };
    return table;
}

// Matches the whole word, case included: "core" is an action, "Core" and "name=core" are not. Null
// tells read() that a word belongs to the action before it, or is unknown where an action is due.
const ActionRule *ruleOf(const QString &word)
{
    for (const ActionRule &rule : rules()) {
        if (word == QLatin1String(rule.word))
            return &rule;
    }
    return nullptr;
}

// "a, b and c"
QString listed(const QStringList &items, const char *conjunction)
{
    if (items.size() < 2)
        return items.join(QString());
    return items.mid(0, items.size() - 1).join(QLatin1String(", ")) + QLatin1Char(' ')
        + QLatin1String(conjunction) + QLatin1Char(' ') + items.last();
}

template<typename Rule>
QStringList namesOf(const std::vector<Rule> &items, const char *prefix = "")
{
    QStringList names;
    for (const Rule &item : items)
        names.append(QLatin1String(prefix) + QLatin1String(item.name));
    return names;
}

QStringList optionWords(const LeadRule &lead)
{
    QStringList words;
    for (const LeadRule::Option &option : lead.options)
        words.append(QLatin1String(option.word));
    return words;
}

// Reads one run of words; keeps the first fault.
class ActionReader
{
public:
    ActionReader(const QStringList &words, const QStringList &hostOptions)
        : words(words)
        , hostOptions(hostOptions)
    { }

    // Each pass of the outer loop reads one action and leaves next on the first word not yet used.
    // With core start name=Export flush 500, the first pass takes three words and stops at flush,
    // the second takes flush and 500. An action is appended only when complete, so after a fault
    // *actions still holds the ones before it. No words at all is a success with nothing appended.
    bool read(QVector<HostAction> *actions)
    {
        while (next < words.size()) {
            const QString &word = words.at(next++);
            const ActionRule *rule = ruleOf(word);
            if (!rule) {
                return fail(QStringLiteral("unknown action '%1' (the actions are %2)")
                                .arg(word, listed(ActionGrammar::actionWords(), "and")));
            }
            HostAction action;
            action.kind = rule->kind;
            action.words.append(word);
            QString name = word;
            if (!readLead(*rule, action, &name))
                return false;
            // An action without keys and flags takes nothing more here, so a stray word after it
            // goes round the outer loop and is reported as an unknown action.
            if (!rule->keys.empty() || !rule->flags.empty()) {
                QSet<QString> seen;
                // The next action word ends the arguments, so a bare "flush" cannot be an argument
                // while "label=flush" can.
                for (; next < words.size() && !ruleOf(words.at(next)); ++next) {
                    action.words.append(words.at(next));
                    if (!readArgument(*rule, name, words.at(next), action, seen))
                        return false;
                }
            }
            actions->append(action);
        }
        return true;
    }

    QString error;

private:
    bool fail(const QString &message)
    {
        error = message;
        return false;
    }

    // Reads the word after the action, if its rule asks for one, and moves next past it. The word
    // is not checked against the action words, so track-id report takes report as the id.
    bool readLead(const ActionRule &rule, HostAction &action, QString *name)
    {
        const LeadRule &lead = rule.lead;
        if (lead.type == LeadRule::None)
            return true;
        const bool present = next < words.size();
        // A missing word becomes an empty text, which matches no option and is no number, so
        // Choice and Milliseconds report it with the same message as a wrong word. Word accepts
        // whatever text it gets, so it has to test present itself.
        const QString text = present ? words.at(next) : QString();
        const QString mustFollow = QStringLiteral("%1: %2 must follow %1");

        switch (lead.type) {
        case LeadRule::Choice: {
            const auto option = std::find_if(
                lead.options.begin(), lead.options.end(),
                [&text](const LeadRule::Option &o) { return text == QLatin1String(o.word); });
            if (option == lead.options.end())
                return fail(mustFollow.arg(*name, listed(optionWords(lead), "or")));
            option->apply(action, QString(), QVariant());
            *name += QLatin1Char(' ') + text;
            break;
        }
        case LeadRule::Word:
            if (!present)
                return fail(
                    QStringLiteral("%1: %2 is missing").arg(*name, QLatin1String(lead.what)));
            lead.apply(action, QString(), text);
            break;
        case LeadRule::Milliseconds: {
            bool ok = false;
            const int ms = text.toInt(&ok);
            if (!ok || ms < 0)
                return fail(mustFollow.arg(*name, QLatin1String(lead.what)));
            lead.apply(action, QString(), ms);
            break;
        }
        case LeadRule::None:
            break;
        }
        action.words.append(text);
        ++next;
        return true;
    }

    bool readArgument(const ActionRule &rule, const QString &name, const QString &argument,
                      HostAction &action, QSet<QString> &seen)
    {
        // Tested before the equals sign, so --product=X reaches readFlag() and can be named as an
        // option of the host.
        if (argument.startsWith(QLatin1String("--")))
            return readFlag(rule, name, argument, action, seen);

        const int equals = argument.indexOf(QLatin1Char('='));
        // The first equals sign divides: label=a=b has the key label and the text a=b, and label=
        // has an empty text. A word without one (-1) or starting with one (0) has no key.
        if (equals <= 0) {
            return fail(QStringLiteral("%1: '%2' is neither key=value, nor a flag, nor an action")
                            .arg(name, argument));
        }
        const QString key = argument.left(equals);
        const QString text = argument.mid(equals + 1);
        const auto rules =
            std::find_if(rule.keys.begin(), rule.keys.end(),
                         [&key](const KeyRule &k) { return key == QLatin1String(k.name); });
        if (rules == rule.keys.end()) {
            return fail(QStringLiteral("%1: unknown key '%2' (the keys are %3)")
                            .arg(name, key, namesOf(rule.keys).join(QLatin1String(", "))));
        }
        const KeyRule &keyRule = *rules;
        if (seen.contains(key) && !keyRule.repeatable)
            return fail(QStringLiteral("%1: %2= given twice").arg(name, key));
        seen.insert(key);

        QVariant value = text;
        if (keyRule.type == ValueType::Number) {
            bool ok = false;
            value = text.toInt(&ok);
            if (!ok)
                return fail(QStringLiteral("%1: %2 '%3' is no number").arg(name, key, text));
        } else if (keyRule.type == ValueType::Boolean) {
            if (text == QLatin1String("true") || text == QLatin1String("1"))
                value = true;
            else if (text == QLatin1String("false") || text == QLatin1String("0"))
                value = false;
            else
                return fail(
                    QStringLiteral("%1: %2 must be true or false, not '%3'").arg(name, key, text));
        }
        keyRule.apply(action, key, value);
        return true;
    }

    bool readFlag(const ActionRule &rule, const QString &name, const QString &argument,
                  HostAction &action, QSet<QString> &seen)
    {
        const QString flag = argument.mid(2);
        const auto flagRule =
            std::find_if(rule.flags.begin(), rule.flags.end(),
                         [&flag](const FlagRule &f) { return flag == QLatin1String(f.name); });
        if (flagRule == rule.flags.end()) {
            // Cuts at an equals sign before comparing: --product=X gives the name product, which
            // hostOptions holds without dashes. Only the wording of the error depends on this; the
            // word is refused either way.
            if (hostOptions.contains(flag.section(QLatin1Char('='), 0, 0))) {
                return fail(QStringLiteral("%1: '%2' is an option of kivhost: options go before "
                                           "the first action")
                                .arg(name, argument));
            }
            const QString known = rule.flags.empty()
                ? QStringLiteral("it takes none")
                : QStringLiteral("the flags are %1").arg(listed(namesOf(rule.flags, "--"), "and"));
            return fail(QStringLiteral("%1: unknown flag '%2' (%3)").arg(name, argument, known));
        }
        if (seen.contains(argument))
            return fail(QStringLiteral("%1: '%2' given twice").arg(name, argument));
        seen.insert(argument);
        flagRule->apply(action, flag, true);
        return true;
    }

    const QStringList &words;
    const QStringList &hostOptions;
    int next = 0;
};

// Fills lines of at most width characters, each indented.
QString wrapped(const QString &text, int indent, int width)
{
    const QString margin(indent, QLatin1Char(' '));
    QString result;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Counts the margin, the joining space and the new word: with indent 6 and width 80 a line
        // holds 74 characters, so after 70 a word of 3 still fits and one of 4 starts the next
        // line. A word too long for the width gets a line to itself, uncut.
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
            result += margin + line + QLatin1Char('\n');
            line.clear();
        }
        if (!line.isEmpty())
            line += QLatin1Char(' ');
        line += word;
    }
    if (!line.isEmpty())
        result += margin + line + QLatin1Char('\n');
    return result;
}

// Gives, for example, "core start|end [key=value...] [--login] [--vip]", "flush MSECS" and
// "special key=value...".
QString synopsis(const ActionRule &rule)
{
    QString text = QLatin1String(rule.word);
    if (rule.lead.type == LeadRule::Choice)
        text += QLatin1Char(' ') + optionWords(rule.lead).join(QLatin1Char('|'));
    else if (rule.lead.type != LeadRule::None)
        text += QLatin1Char(' ') + QLatin1String(rule.lead.placeholder);
    if (!rule.keys.empty())
        text +=
            rule.keysExpected ? QLatin1String(" key=value...") : QLatin1String(" [key=value...]");
    for (const QString &flag : namesOf(rule.flags, "--"))
        text += QStringLiteral(" [%1]").arg(flag);
    return text;
}

// Returns one long line, which helpText() wraps: the call, then the keys, the flags and the
// remark, each only if the rule has it. A key with a note reads "label (repeatable)".
QString description(const ActionRule &rule)
{
    QString text = QLatin1String(rule.call);
    if (!rule.keys.empty()) {
        QStringList keys;
        for (const KeyRule &key : rule.keys) {
            keys.append(key.note ? QStringLiteral("%1 (%2)").arg(QLatin1String(key.name),
                                                                 QLatin1String(key.note))
                                 : QLatin1String(key.name));
        }
        text += QStringLiteral(" Keys: %1.").arg(keys.join(QLatin1String(", ")));
    }
    if (!rule.flags.empty()) {
        QStringList flags;
        for (const FlagRule &flag : rule.flags)
            flags.append(QStringLiteral("--%1 (%2)")
                             .arg(QLatin1String(flag.name), QLatin1String(flag.note)));
        text += QStringLiteral(" Flags: %1.").arg(flags.join(QLatin1String(", ")));
    }
    if (rule.remark)
        text += QLatin1Char(' ') + QLatin1String(rule.remark);
    return text;
}

} // namespace

// Writes *error only on failure. *actions may then hold the actions before the fault, so only the
// returned value tells whether the list is complete.
bool ActionGrammar::parse(const QStringList &words, const QStringList &hostOptions,
                          QVector<HostAction> *actions, QString *error)
{
    ActionReader reader(words, hostOptions);
    if (reader.read(actions))
        return true;
    *error = reader.error;
    return false;
}

QStringList ActionGrammar::actionWords()
{
    QStringList words;
    for (const ActionRule &rule : rules())
        words.append(QLatin1String(rule.word));
    return words;
}

QString ActionGrammar::helpText()
{
    constexpr int helpWidth = 80;
    QString text;
    for (const ActionRule &rule : rules())
        text += QLatin1String("  ") + synopsis(rule) + QLatin1Char('\n')
            + wrapped(description(rule), 6, helpWidth);
    return text;
}
