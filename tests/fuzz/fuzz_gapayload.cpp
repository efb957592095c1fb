// Record to the GA3 strings and the GA4 query: every value lands where the rule puts it,
// verbatim, whatever "%" sequences or separators it holds.

#include "fuzzinput.h"
#include "kivgoogledealer.h"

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
    return 0;
}
