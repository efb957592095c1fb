#include "ga4query.h"

#include "dimensiontext.h"

#include <algorithm>
#include <cstring>

namespace Ambervane {

namespace {

constexpr char tidKey[] = "&tid=";
constexpr char nameKey[] = "&ep.ts_productname=";
constexpr char versionKey[] = "&ep.ts_productversion=";
constexpr char categoryKey[] = "&ep.ts_category=";
constexpr char actionKey[] = "&ep.ts_action=";
constexpr char labelKey[] = "&ep.ts_label"; // then the position and "="
constexpr char enKey[] = "&en=";
constexpr char keyPointKey[] = "&ep.key_point=";
constexpr char coreFuncKey[] = "&ep.core_func_name=";
constexpr char stepKey[] = "&ep.func_step=";

template<int N>
constexpr int length(const char (&)[N])
{
    return N - 1;
}

// Readings tried before a query counts as not following the template: far more than any
// report needs (one), and a bound on the work a query with thousands of repeated keys makes.
constexpr int maxTries = 1 << 16;

// QString::fromUtf8 drops a byte-order mark at the start of the text; a value keeps it.
QString decoded(const char *bytes, int size)
{
    QString text = QString::fromUtf8(bytes, size);
    if (size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0 && !text.startsWith(QChar(0xFEFF)))
        text.prepend(QChar(0xFEFF));
    return text;
}

QString decoded(const QByteArray &bytes)
{
    return decoded(bytes.constData(), int(bytes.size()));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool startsWithAt(const QByteArray &text, int at, const char *key, int keyLength)
{
    return text.size() - at >= keyLength
        && std::memcmp(text.constData() + at, key, size_t(keyLength)) == 0;
}

QVector<int> occurrences(const QByteArray &text, const char *key, int from)
{
    QVector<int> found;
    for (int at = text.indexOf(key, from); at >= 0; at = text.indexOf(key, at + 1))
        found.append(at);
    return found;
}

// A positive number as the dealer writes an int: no sign, no leading zero, at most 2^31 - 1.
bool isStep(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 10 || text.at(0) == '0'
        || !std::all_of(text.cbegin(), text.cend(), isDigit))
        return false;
    return text.toLongLong() <= 2147483647;
}

// What "&en=<category>" may be followed by: the end, the dimension's first parameter or one
// of the last three keys.
bool mayFollowEventName(const QByteArray &text, int at)
{
    return at == text.size() || DimensionText::isGa4Key(text, at)
        || startsWithAt(text, at, keyPointKey, length(keyPointKey))
        || startsWithAt(text, at, coreFuncKey, length(coreFuncKey))
        || startsWithAt(text, at, stepKey, length(stepKey));
}

// The rightmost position in the ascending list whose key (of the given length) ends at or
// before limit; -1 when there is none.
int lastBefore(const QVector<int> &positions, int keyLength, int limit)
{
    auto it = std::upper_bound(positions.cbegin(), positions.cend(), limit - keyLength);
    return it == positions.cbegin() ? -1 : *(it - 1);
}

// A label key "&ep.ts_label<position>=" in the query.
struct LabelKey
{
    int at;
    int end; // where its value starts
    int number;
    int previous = -1; // the key of the label before it, an index into the keys
    int first = -1; // where the key of label 1 of its chain is; -1 when there is no chain
};

// The dealer's template, read from the right: the keys as far right as the rest allows.
class TemplateReading
{
public:
    explicit TemplateReading(const QByteArray &query)
        : query(query)
        , names(occurrences(query, nameKey, length(tidKey)))
        , versions(occurrences(query, versionKey, length(tidKey)))
        , categories(occurrences(query, categoryKey, length(tidKey)))
        , actions(occurrences(query, actionKey, length(tidKey)))
        , eventNames(occurrences(query, enKey, length(tidKey)))
    {
        findLabels();
    }

    bool read(Ga4Query *parsed)
    {
        int tries = 0;
        for (const bool strict : {true, false}) {
            for (int e = eventNames.size() - 1; e >= 0; --e) {
                if (readBefore(eventNames.at(e), strict, &tries, parsed))
                    return true;
                if (tries > maxTries)
                    return false;
            }
        }
        return false;
    }

private:
    void findLabels()
    {
        // Each chain 1, 2, …, n takes for every label the last key of the number before it that
        // has a chain of its own, so the keys of one chain are as far right as they can be.
        QVector<QVector<int>> chained; // by number - 1: keys that complete a chain, ascending
        for (int at = query.indexOf(labelKey, length(tidKey)); at >= 0;
             at = query.indexOf(labelKey, at + 1)) {
            int digit = at + length(labelKey);
            const int firstDigit = digit;
            while (digit < query.size() && digit - firstDigit < 9 && isDigit(query.at(digit)))
                ++digit;
            if (digit == firstDigit || query.at(firstDigit) == '0' || digit == query.size()
                || query.at(digit) != '=')
                continue;
            LabelKey key{at, digit + 1, query.mid(firstDigit, digit - firstDigit).toInt()};
            if (key.number == 1) {
                key.first = at;
            } else if (key.number - 2 < chained.size()) {
                const QVector<int> &before = chained.at(key.number - 2);
                // The last of them that ends before this key.
                auto it = std::partition_point(before.cbegin(), before.cend(), [&](int index) {
                    return labels.at(index).end <= at;
                });
                if (it != before.cbegin()) {
                    key.previous = *(it - 1);
                    key.first = labels.at(key.previous).first;
                }
            }
            if (key.first >= 0) {
                if (chained.size() < key.number)
                    chained.resize(key.number);
                chained[key.number - 1].append(labels.size());
                tops.append(labels.size());
            }
            labels.append(key);
        }
    }

    // The reading with "&en=" at position en, if there is one.
    bool readBefore(int en, bool strict, int *tries, Ga4Query *parsed)
    {
        // Which action keys have a category key to go with, rightmost first, each with its
        // rightmost category key. That does not depend on the labels.
        pairs.clear();
        for (int a = lastBefore(actions, length(actionKey), en); a >= 0;
             a = lastBefore(actions, length(actionKey), a - 1 + length(actionKey))) {
            for (int c = lastBefore(categories, length(categoryKey), a); c >= 0;
                 c = lastBefore(categories, length(categoryKey), c - 1 + length(categoryKey))) {
                if (++*tries > maxTries)
                    return false;
                if (matches(en, strict, a, c)) {
                    pairs.append({a, c});
                    break;
                }
            }
        }
        if (pairs.isEmpty())
            return false;
        // The labels' last key, from the right, whose chain leaves room for an action key
        // before it; else no labels.
        const int leftmost = pairs.constLast().first + length(actionKey);
        auto top = std::partition_point(tops.cbegin(), tops.cend(),
                                        [&](int index) { return labels.at(index).end <= en; });
        while (top != tops.cbegin() && labels.at(*(top - 1)).first < leftmost)
            --top;
        const int last = top == tops.cbegin() ? -1 : *(top - 1);
        const int bound = last < 0 ? en : labels.at(last).first;
        for (const QPair<int, int> &pair : qAsConst(pairs)) {
            if (pair.first + length(actionKey) <= bound) {
                *parsed = reading(en, pair.first, pair.second, last);
                return true;
            }
        }
        return false;
    }

    // Whether the keys at these positions can be read together: the event name is the
    // category, and the product's two keys come before, after "&tid=".
    bool matches(int en, bool strict, int action, int category) const
    {
        const int categoryStart = category + length(categoryKey);
        const int categoryLength = action - categoryStart;
        const int tail = en + length(enKey) + categoryLength;
        if (tail > query.size()
            || std::memcmp(query.constData() + categoryStart,
                           query.constData() + en + length(enKey), size_t(categoryLength))
                != 0)
            return false;
        if (strict && !mayFollowEventName(query, tail))
            return false;
        const int version = lastBefore(versions, length(versionKey), category);
        return version >= 0 && lastBefore(names, length(nameKey), version) >= 0;
    }

    Ga4Query reading(int en, int action, int category, int lastLabel) const
    {
        const int categoryStart = category + length(categoryKey);
        const int tail = en + length(enKey) + action - categoryStart;
        const int version = lastBefore(versions, length(versionKey), category);
        const int name = lastBefore(names, length(nameKey), version);
        auto text = [&](int from, int to) {
            return decoded(query.constData() + from, to - from);
        };
        Ga4Query reading;
        reading.followsTemplate = true;
        reading.hasMeasurementId = true;
        reading.measurementId = text(length(tidKey), name);
        reading.parameters.append(
            {QStringLiteral("ts_productname"), text(name + length(nameKey), version)});
        reading.parameters.append(
            {QStringLiteral("ts_productversion"), text(version + length(versionKey), category)});
        reading.parameters.append({QStringLiteral("ts_category"), text(categoryStart, action)});
        QVector<int> chain;
        for (int index = lastLabel; index >= 0; index = labels.at(index).previous)
            chain.append(index);
        std::reverse(chain.begin(), chain.end());
        const int actionEnd = chain.isEmpty() ? en : labels.at(chain.first()).at;
        reading.parameters.append(
            {QStringLiteral("ts_action"), text(action + length(actionKey), actionEnd)});
        for (int i = 0; i < chain.size(); ++i) {
            const LabelKey &key = labels.at(chain.at(i));
            const int end = i + 1 < chain.size() ? labels.at(chain.at(i + 1)).at : en;
            reading.parameters.append(
                {QLatin1String("ts_label") + QString::number(key.number), text(key.end, end)});
        }
        reading.hasEventName = true;
        reading.eventName = text(categoryStart, action);
        reading.eventNamePosition = reading.parameters.size();
        readTail(query.mid(tail), &reading);
        return reading;
    }

    // The dimension and the three last keys, which are searched for from the end.
    static void readTail(const QByteArray &tail, Ga4Query *reading)
    {
        int end = tail.size();
        QVector<Ga4Query::Parameter> last;
        const int step = tail.lastIndexOf(stepKey);
        if (step >= 0 && isStep(tail.mid(step + length(stepKey)))) {
            last.prepend({QStringLiteral("func_step"),
                          QString::fromLatin1(tail.mid(step + length(stepKey)))});
            end = step;
        }
        const struct
        {
            const char *key;
            int keyLength;
            QString name;
        } texts[] = {{coreFuncKey, length(coreFuncKey), QStringLiteral("core_func_name")},
                     {keyPointKey, length(keyPointKey), QStringLiteral("key_point")}};
        for (const auto &text : texts) {
            // Never empty: a key with nothing after it is text of the value before it.
            const int from = end - text.keyLength - 1;
            const int at = from < 0 ? -1 : int(tail.lastIndexOf(text.key, from));
            if (at >= 0) {
                last.prepend(
                    {text.name, decoded(tail.mid(at + text.keyLength, end - at - text.keyLength))});
                end = at;
            }
        }
        const DimensionText dimension = DimensionText::ga4(tail.left(end));
        for (const DimensionText::Parameter &parameter : dimension.parameters) {
            reading->parameters.append(
                {QString::fromLatin1(parameter.first), decoded(parameter.second)});
        }
        reading->parameters += last;
        if (!dimension.ignored.isEmpty())
            reading->ignored.append(decoded(dimension.ignored));
    }

    const QByteArray &query;
    const QVector<int> names;
    const QVector<int> versions;
    const QVector<int> categories;
    const QVector<int> actions;
    const QVector<int> eventNames;
    QVector<LabelKey> labels; // ascending
    QVector<int> tops; // the keys that complete a chain, ascending
    QVector<QPair<int, int>> pairs; // of readBefore(), kept for its room
};

Ga4Query fallbackReading(const QByteArray &query)
{
    Ga4Query parsed;
    for (const QByteArray &piece : query.split('&')) {
        if (piece.isEmpty())
            continue;
        const int equals = piece.indexOf('=');
        const QString name = decoded(equals < 0 ? piece : piece.left(equals));
        const QString value = equals < 0 ? QString() : decoded(piece.mid(equals + 1));

        if (name == QLatin1String("tid") && !parsed.hasMeasurementId) {
            parsed.measurementId = value;
            parsed.hasMeasurementId = true;
        } else if (name == QLatin1String("en") && !parsed.hasEventName) {
            parsed.eventName = value;
            parsed.hasEventName = true;
            parsed.eventNamePosition = parsed.parameters.size();
        } else if (name.startsWith(QLatin1String("ep.")) && name.size() > 3) {
            parsed.parameters.append({name.mid(3), value});
        } else {
            parsed.ignored.append(name);
        }
    }
    return parsed;
}

} // namespace

Ga4Query Ga4Query::parse(const QByteArray &query)
{
    Ga4Query parsed;
    if (query.startsWith(tidKey) && TemplateReading(query).read(&parsed))
        return parsed;
    return fallbackReading(query);
}

} // namespace Ambervane
