// Record to the GA3 strings and the GA4 query: every value lands where the rule puts it,
// verbatim, whatever "%" sequences or separators it holds. Then the transport's side: the query
// read back gives the dealer's parameters, and no value becomes a key of a form.

#include "dimensiontext.h"
#include "fuzzinput.h"
#include "ga4query.h"
#include "hitencoding.h"
#include "kivgoogledealer.h"

#include <QMap>

#include <algorithm>
#include <cstring>

#include <algorithm>
#include <cstring>

namespace {

using Ambervane::Ga4Query;

// What the dealer hands over: UTF-8, up to the first NUL.
QByteArray handedOver(const QString &text)
{
    return QByteArray(text.toUtf8().constData());
}

// The keys of a form with how often each occurs; false when a piece is not one key and one
// value.
bool formKeys(const QByteArray &body, QMap<QByteArray, int> *counts)
{
    for (const QByteArray &piece : body.split('&')) {
        if (piece.count('=') != 1)
            return false;
        ++(*counts)[piece.left(piece.indexOf('='))];
    }
    return true;
}

bool isDimensionName(const QByteArray &name, const char *kinds)
{
    if (name.size() < 3 || name.at(0) != 'c' || !std::strchr(kinds, name.at(1)))
        return false;
    return std::all_of(name.cbegin() + 2, name.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

void checkGa3Form(const QStringList &event)
{
    QByteArray strings[7];
    for (int i = 0; i < 7; ++i)
        strings[i] = handedOver(event.at(i));
    const Ambervane::HitEncoding::Ga3Event ga3{strings[0], strings[1], strings[2], strings[3],
                                               strings[4], strings[5], strings[6]};
    const QByteArray body = Ambervane::HitEncoding::ga3Body("c", ga3);
    QMap<QByteArray, int> counts;
    FUZZ_CHECK(formKeys(body, &counts));
    const char *const fixed[] = {"v", "t", "tid", "cid", "an", "av", "ec", "ea", "el"};
    for (const char *key : fixed)
        FUZZ_CHECK(counts.value(key) == 1);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        FUZZ_CHECK(std::find_if(std::begin(fixed), std::end(fixed),
                                [&](const char *key) { return it.key() == key; })
                       != std::end(fixed)
                   || isDimensionName(it.key(), "dm"));
    }
    // The dimension's parameters, decoded, are the text the host gave after its first key.
    const QList<QByteArray> pieces = body.split('&');
    QByteArray dimension = Ambervane::DimensionText::ga3(strings[6]).ignored;
    for (int i = 9; i < pieces.size(); ++i) {
        const int equals = pieces.at(i).indexOf('=');
        dimension += '&' + pieces.at(i).left(equals) + '='
            + QByteArray::fromPercentEncoding(pieces.at(i).mid(equals + 1));
    }
    FUZZ_CHECK(dimension == strings[6]);
    FUZZ_CHECK(QByteArray::fromPercentEncoding(pieces.at(8).mid(3)) == strings[5]);
}

// The query the template reading stands for, which must be the query read.
QByteArray rebuilt(const Ga4Query &parsed)
{
    QByteArray query = "&tid=" + parsed.measurementId.toUtf8();
    for (int i = 0; i <= parsed.parameters.size(); ++i) {
        if (i == parsed.eventNamePosition)
            query += "&en=" + parsed.eventName.toUtf8() + parsed.ignored.join(QString()).toUtf8();
        if (i < parsed.parameters.size()) {
            query += "&ep." + parsed.parameters.at(i).first.toUtf8() + '='
                + parsed.parameters.at(i).second.toUtf8();
        }
    }
    return query;
}

// Whether the reading must be the report's own fields: no value holds text of a key the
// template has, but the dimension's own, and nothing after the event name holds "&en=".
bool isPlain(const KivBag &r, const QByteArray &query, int eventNameAt)
{
    const QStringList values =
        QStringList{r.ga4Tid, r.productName, r.productVersion, r.category,
                    r.action, r.dimension,   r.keyPoint,       r.coreFuncName}
        + r.labels;
    for (const QString &value : values) {
        if (value.contains(QLatin1String("&ep.")))
            return false;
    }
    return query.indexOf("&en=", eventNameAt + 1) < 0;
}

void checkGa4(const KivBag &r, const QString &text)
{
    const QByteArray query = handedOver(text);
    if (query.size() != text.toUtf8().size()) {
        // Cut short by a NUL: whatever the reading, the form has one cid, tid and en at most.
        QMap<QByteArray, int> counts;
        FUZZ_CHECK(formKeys(Ambervane::HitEncoding::ga4FormBody("c", query), &counts));
        FUZZ_CHECK(counts.value("cid") == 1 && counts.value("tid") <= 1 && counts.value("en") <= 1);
        return;
    }
    const Ga4Query parsed = Ga4Query::parse(query);
    FUZZ_CHECK(parsed.followsTemplate && parsed.hasMeasurementId && parsed.hasEventName);
    FUZZ_CHECK(rebuilt(parsed) == query);
    FUZZ_CHECK(parsed.ignored.size() <= 1);

    const QByteArray body = Ambervane::HitEncoding::ga4FormBody("c", query);
    QMap<QByteArray, int> counts;
    FUZZ_CHECK(formKeys(body, &counts));
    FUZZ_CHECK(counts.value("v") == 1 && counts.value("cid") == 1 && counts.value("tid") == 1
               && counts.value("en") == 1);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        FUZZ_CHECK(it.key() == "v" || it.key() == "cid" || it.key() == "tid" || it.key() == "en"
                   || it.key().startsWith("ep."));
    }
    // Each value of the form, decoded, is the value read.
    const QList<QByteArray> pieces = body.split('&');
    FUZZ_CHECK(pieces.size() == 4 + parsed.parameters.size());
    FUZZ_CHECK(QByteArray::fromPercentEncoding(pieces.at(2).mid(4))
               == parsed.measurementId.toUtf8());
    int piece = 3;
    for (int i = 0; i < parsed.parameters.size(); ++i, ++piece) {
        if (i == parsed.eventNamePosition)
            FUZZ_CHECK(QByteArray::fromPercentEncoding(pieces.at(piece++).mid(3))
                       == parsed.eventName.toUtf8());
        const QByteArray &encoded = pieces.at(piece);
        FUZZ_CHECK(QByteArray::fromPercentEncoding(encoded.mid(encoded.indexOf('=') + 1))
                   == parsed.parameters.at(i).second.toUtf8());
    }

    // Where the report's values hold no key of the template, the reading is the report.
    using Bytes = QPair<QByteArray, QByteArray>;
    QVector<Bytes> head{{"ts_productname", r.productName.toUtf8()},
                        {"ts_productversion", r.productVersion.toUtf8()},
                        {"ts_category", r.category.toUtf8()},
                        {"ts_action", r.action.toUtf8()}};
    for (int i = 0; i < r.labels.size(); ++i)
        head.append({"ts_label" + QByteArray::number(i + 1), r.labels.at(i).toUtf8()});
    QVector<Bytes> tail;
    if (!r.keyPoint.isEmpty())
        tail.append({"key_point", r.keyPoint.toUtf8()});
    if (!r.coreFuncName.isEmpty())
        tail.append({"core_func_name", r.coreFuncName.toUtf8()});
    if (r.funcStep > 0)
        tail.append({"func_step", QByteArray::number(r.funcStep)});
    QByteArray upToEventName = "&tid=" + r.ga4Tid.toUtf8();
    for (const Bytes &parameter : qAsConst(head))
        upToEventName += "&ep." + parameter.first + '=' + parameter.second;
    if (!isPlain(r, query, upToEventName.size()))
        return;
    QVector<Bytes> read;
    for (const Ga4Query::Parameter &parameter : parsed.parameters)
        read.append({parameter.first.toUtf8(), parameter.second.toUtf8()});
    FUZZ_CHECK(parsed.measurementId.toUtf8() == r.ga4Tid.toUtf8());
    FUZZ_CHECK(parsed.eventName.toUtf8() == r.category.toUtf8());
    FUZZ_CHECK(parsed.eventNamePosition == head.size());
    FUZZ_CHECK(read.size() >= head.size() + tail.size());
    FUZZ_CHECK(read.mid(0, head.size()) == head);
    FUZZ_CHECK(read.mid(read.size() - tail.size()) == tail);
    // Between them, the dimension's parameters, with its text before the first one.
    QByteArray dimension = parsed.ignored.join(QString()).toUtf8();
    for (int i = head.size(); i < read.size() - tail.size(); ++i) {
        FUZZ_CHECK(isDimensionName(read.at(i).first, "d"));
        dimension += "&ep." + read.at(i).first + '=' + read.at(i).second;
    }
    QString rewritten = r.dimension;
    rewritten.replace(QLatin1String("&cd"), QLatin1String("&ep.cd"));
    FUZZ_CHECK(dimension == rewritten.toUtf8());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const KivBag r = FuzzInput::record(in);

    const QStringList event = KivGoogleDealer::ga3Event(r);
    FUZZ_CHECK(event.size() == 7);
    FUZZ_CHECK(event.at(0) == r.ga3Tid && event.at(1) == r.productName);
    FUZZ_CHECK(event.at(2) == r.productVersion && event.at(3) == r.category);
    FUZZ_CHECK(event.at(4) == r.action && event.at(6) == r.dimension);

    // Joined from the first label with text on, a separator before every later one.
    int first = 0;
    while (first < r.labels.size() && r.labels.at(first).isEmpty())
        ++first;
    const QString joined = KivGoogleDealer::labelsJoined(r.labels);
    FUZZ_CHECK(joined == r.labels.mid(first).join(QLatin1Char('_')));
    FUZZ_CHECK(event.at(5) == joined);

    QString params;
    for (int i = 0; i < r.labels.size(); ++i)
        params += QLatin1String("&ep.ts_label") + QString::number(i + 1) + QLatin1Char('=')
            + r.labels.at(i);
    FUZZ_CHECK(KivGoogleDealer::labelParams(r.labels) == params);

    QString dimension = r.dimension;
    dimension.replace(QLatin1String("&cd"), QLatin1String("&ep.cd"));
    QString expected = QLatin1String("&tid=") + r.ga4Tid + QLatin1String("&ep.ts_productname=")
        + r.productName + QLatin1String("&ep.ts_productversion=") + r.productVersion
        + QLatin1String("&ep.ts_category=") + r.category + QLatin1String("&ep.ts_action=")
        + r.action + params + QLatin1String("&en=") + r.category + dimension;
    if (!r.keyPoint.isEmpty())
        expected += QLatin1String("&ep.key_point=") + r.keyPoint;
    if (!r.coreFuncName.isEmpty())
        expected += QLatin1String("&ep.core_func_name=") + r.coreFuncName;
    if (r.funcStep > 0)
        expected += QLatin1String("&ep.func_step=") + QString::number(r.funcStep);

    const QString query = KivGoogleDealer::ga4Query(r);
    FUZZ_CHECK(query.startsWith(QLatin1String("&tid=")));
    if (!r.category.isEmpty())
        FUZZ_CHECK(query.count(r.category) >= 2);
    FUZZ_CHECK(query == expected);

    checkGa3Form(event);
    checkGa4(r, query);
    return 0;
}
