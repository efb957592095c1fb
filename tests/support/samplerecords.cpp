#include "samplerecords.h"

namespace SampleRecords {

KivBag full()
{
    KivBag r;
    r.ga3Tid = QStringLiteral("U1");
    r.ga4Tid = QStringLiteral("T1");
    r.productName = QStringLiteral("P");
    r.productVersion = QStringLiteral("1.0");
    r.eventType = QStringLiteral("event");
    r.pid = QStringLiteral("42");
    r.account = QStringLiteral("a@b.c");
    r.isLogin = true;
    r.isVip = false;
    r.category = QStringLiteral("C");
    r.action = QStringLiteral("A");
    r.labels = QStringList{QStringLiteral("x"), QStringLiteral("y")};
    r.dimension = QStringLiteral("&cd1=z");
    r.keyPoint = QStringLiteral("K");
    r.funcStep = 3;
    r.coreFuncName = QStringLiteral("F");
    return r;
}

} // namespace SampleRecords
