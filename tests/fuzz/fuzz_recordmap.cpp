// A host's map to the record of a map report, whatever keys and value types the map holds.

#include "fuzzinput.h"
#include "reportrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    namespace Key = KivMapReport;
    // Every key the map report reads, and one it does not.
    static const char *const keys[] = {Key::tid,       Key::sendGa3,  Key::name,   Key::version,
                                       Key::pid,       Key::category, Key::action, Key::label,
                                       Key::dimension, Key::account,  Key::sendIt, "funcStep"};
    QVariantMap map;
    for (int n = in.ConsumeIntegralInRange<int>(0, 16); n > 0 && in.remaining_bytes() > 0; --n) {
        const QString key = in.ConsumeIntegralInRange<int>(0, 7) == 0
            ? FuzzInput::text(in, 12)
            : QLatin1String(keys[in.ConsumeIntegralInRange<size_t>(0, std::size(keys) - 1)]);
        map.insert(key, FuzzInput::value(in));
    }
    const KivBag r = KivRecords::fromMap(map);

    // Split where the separator stands exactly once; otherwise all of it is the GA4 id.
    const QString tid = map.value(QLatin1String(Key::tid)).toString();
    const QLatin1String separator(Key::idSeparator);
    const int at = tid.indexOf(separator);
    const bool once = at >= 0 && tid.indexOf(separator, at + separator.size()) < 0;
    const bool sendGa3 = map.value(QLatin1String(Key::sendGa3)).toBool();
    FUZZ_CHECK(r.ga4Tid == (once ? tid.mid(at + separator.size()) : tid));
    FUZZ_CHECK(r.ga3Tid == (once && sendGa3 ? tid.left(at) : QString()));

    const auto text = [&map](const char *key) {
        return map.value(QLatin1String(key)).toString();
    };
    FUZZ_CHECK(r.productName == text(Key::name) && r.productVersion == text(Key::version));
    FUZZ_CHECK(r.pid == text(Key::pid) && r.category == text(Key::category));
    FUZZ_CHECK(r.action == text(Key::action) && r.dimension == text(Key::dimension));
    FUZZ_CHECK(r.account == text(Key::account));
    FUZZ_CHECK(r.labels == QStringList{text(Key::label)});
    // Nothing else comes from a map.
    FUZZ_CHECK(r.eventType.isEmpty() && r.keyPoint.isEmpty() && r.coreFuncName.isEmpty());
    FUZZ_CHECK(r.funcStep == 0 && !r.isLogin && !r.isVip);
    return 0;
}
