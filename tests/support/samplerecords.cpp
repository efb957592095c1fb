// The records the tests share.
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
    // Two different labels, so a test can tell their order and notice a lost one.
    r.labels = QStringList{QStringLiteral("x"), QStringLiteral("y")};
    // Unlike the bare values around it, this one brings its own leading ampersand and key.
    r.dimension = QStringLiteral("&cd1=z");
    r.keyPoint = QStringLiteral("K");
    r.funcStep = 3;
    r.coreFuncName = QStringLiteral("F");
    return r;
}

// Fields not assigned here stay as a new KivBag has them, so two records made here can differ only
// in the three arguments.
KivBag event(const QString &category, const QString &action, const QStringList &labels)
{
    KivBag r;
    r.category = category;
    r.action = action;
    r.labels = labels;
    return r;
}

KivBag addressed(const QString &ga3Tid, const QString &ga4Tid, const QString &productName,
                 const QString &productVersion)
{
    KivBag r;
    r.ga3Tid = ga3Tid;
    r.ga4Tid = ga4Tid;
    r.productName = productName;
    r.productVersion = productVersion;
    // Fixed, so records made here differ only in ids, product name or version.
    r.category = QStringLiteral("C");
    r.action = QStringLiteral("A");
    return r;
}

} // namespace SampleRecords
