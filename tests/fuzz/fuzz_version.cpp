// The version comparison behind the install and update detection: an order, whatever the
// strings hold, and an entry kind that follows it.

#include "fuzzinput.h"
#include "versioncheck.h"

namespace {

QString version(FuzzedDataProvider &in)
{
    if (in.ConsumeBool())
        return FuzzInput::text(in, 40);
    // Parts around the edges of the conversion; the empty one makes "..".
    static const QStringList pieces = QStringLiteral("0|1|2|9|10|007|-1|+3| 4|2147483647|"
                                                     "2147483648|4294967297|"
                                                     "99999999999999999999|x||.")
                                          .split(QLatin1Char('|'));
    QString joined;
    for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0; --n) {
        if (!joined.isEmpty() || in.ConsumeBool())
            joined += QLatin1Char('.');
        joined += pieces.at(in.ConsumeIntegralInRange<int>(0, pieces.size() - 1));
    }
    return joined;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const QString a = version(in), b = version(in), c = version(in);

    const int ab = KivVersion::compare(a, b);
    const int bc = KivVersion::compare(b, c);
    const int ac = KivVersion::compare(a, c);
    FUZZ_CHECK(ab >= -1 && ab <= 1);
    FUZZ_CHECK(KivVersion::compare(b, a) == -ab);
    FUZZ_CHECK(KivVersion::compare(a, a) == 0);
    if (ab <= 0 && bc <= 0)
        FUZZ_CHECK(ac <= 0);
    if (ab == 0 && bc == 0)
        FUZZ_CHECK(ac == 0);

    const KivEntryKind kind = KivVersion::entryKind(a, b);
    FUZZ_CHECK(kind >= 0 && kind <= 2);
    FUZZ_CHECK((kind == KivEntryInstall) == a.isEmpty());
    if (!a.isEmpty())
        FUZZ_CHECK((kind == KivEntryUpdate) == (KivVersion::compare(b, a) > 0));
    return 0;
}
