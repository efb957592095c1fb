// A host's map to the record of a map report, whatever keys and value types the map holds.

#include "fuzzinput.h"
#include "reportrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static const char *const keys[] = {"tid",       "sendGa3",  "name",   "version",
                                       "pid",       "category", "action", "label",
                                       "dimension", "account",  "sendIt", "funcStep"};
    QVariantMap map;
    for (int n = in.ConsumeIntegralInRange<int>(0, 16); n > 0 && in.remaining_bytes() > 0; --n) {
        const QString key = in.ConsumeIntegralInRange<int>(0, 7) == 0
            ? FuzzInput::text(in, 12)
            : QLatin1String(keys[in.ConsumeIntegralInRange<size_t>(0, std::size(keys) - 1)]);
        map.insert(key, FuzzInput::value(in));
    }
    const KivBag r = KivRecords::fromMap(map);

    // Split where "*Reveda*" stands exactly once; otherwise all of it is the GA4 id.
    const QString tid = map.value(QStringLiteral("tid")).toString();
    const QLatin1String separator("*Reveda*");
    const int at = tid.indexOf(separator);
    const bool once = at >= 0 && tid.indexOf(separator, at + separator.size()) < 0;
    const bool sendGa3 = map.value(QStringLiteral("sendGa3")).toBool();
    FUZZ_CHECK(r.ga4Tid == (once ? tid.mid(at + separator.size()) : tid));
    FUZZ_CHECK(r.ga3Tid == (once && sendGa3 ? tid.left(at) : QString()));

    const auto text = [&map](const char *key) {
        return map.value(QLatin1String(key)).toString();
    };
    FUZZ_CHECK(r.productName == text("name") && r.productVersion == text("version"));
    FUZZ_CHECK(r.pid == text("pid") && r.category == text("category"));
    FUZZ_CHECK(r.action == text("action") && r.dimension == text("dimension"));
    FUZZ_CHECK(r.account == text("account"));
    FUZZ_CHECK(r.labels == QStringList{text("label")});
    // Nothing else comes from a map.
    FUZZ_CHECK(r.eventType.isEmpty() && r.keyPoint.isEmpty() && r.coreFuncName.isEmpty());
    FUZZ_CHECK(r.funcStep == 0 && !r.isLogin && !r.isVip);
    return 0;
}
