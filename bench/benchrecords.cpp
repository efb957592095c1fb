/*
 * Supplies fixed inputs, so that figures from different rounds compare like with like. newPlugin()
 * passes defaults() to init(), and a floor can complete its records from the same values, which
 * gives both sides the same ids and names. heavyRecord() starts from typicalRecord(), so a change
 * there can reach both.
 */
#include "benchrecords.h"

#include "kivplugin.h"

namespace Bench {

KivRecords::Defaults defaults()
{
    return {QStringLiteral("UA-4711-1"), QStringLiteral("G-BENCH42"),
            QStringLiteral("BenchProduct"), QStringLiteral("3.2.1")};
}

const QUrl &installUrl()
{
    // Static because the caller gets a reference, which has to outlive the call.
    static const QUrl url(QStringLiteral("https://example.org/installed"));
    return url;
}

const QUrl &updateUrl()
{
    static const QUrl url(QStringLiteral("https://example.org/updated"));
    return url;
}

KivPlugin *newPlugin()
{
    auto *plugin = new KivPlugin;
    const KivRecords::Defaults d = defaults();
    plugin->init(d.ga3Tid, d.ga4Tid, d.productName, d.productVersion, installUrl(), updateUrl());
    return plugin;
}

KivBag typicalRecord()
{
    KivBag r;
    r.pid = QStringLiteral("p-1001");
    r.account = QStringLiteral("user@example.org");
    r.isLogin = true;
    r.category = QStringLiteral("Editor");
    r.action = QStringLiteral("Save");
    r.labels = QStringList{QStringLiteral("pdf"), QStringLiteral("toolbar"),
                           QStringLiteral("ctrl-s"), QStringLiteral("a4")};
    r.dimension = QStringLiteral("&cd1=pro&cd2=en");
    return r;
}

KivBag heavyRecord()
{
    KivBag r = typicalRecord();
    // Without this the four labels of the typical record would stay and make 36.
    r.labels.clear();
    for (int i = 0; i < 32; ++i)
        r.labels.append(QStringLiteral("label-%1-abcdefgh").arg(i, 2, 10, QLatin1Char('0')));
    QString dimension;
    // Pieces are 27 characters up to i = 9 and 28 from there, as the value is padded to six
    // places: 9 * 27 + 28 * 28 = 1027 after i = 37, where the loop ends.
    for (int i = 1; dimension.size() < 1024; ++i)
        dimension += QStringLiteral("&cd%1=dimension-value-%2").arg(i).arg(i * 37, 6);
    // Drops the surplus 3 characters, so the length is exactly 1024.
    r.dimension = dimension.left(1024);
    r.keyPoint = QStringLiteral("export-finished");
    r.coreFuncName = QStringLiteral("Export");
    r.funcStep = 3;
    return r;
}

QVariantMap specialMap()
{
    return {{QLatin1String(KivMapReport::tid), QStringLiteral("UA-4711-1*Reveda*G-BENCH42")},
            {QLatin1String(KivMapReport::sendGa3), true},
            {QLatin1String(KivMapReport::name), QStringLiteral("BenchProduct")},
            {QLatin1String(KivMapReport::version), QStringLiteral("3.2.1")},
            {QLatin1String(KivMapReport::category), QStringLiteral("Editor")},
            {QLatin1String(KivMapReport::action), QStringLiteral("Save")},
            {QLatin1String(KivMapReport::label), QStringLiteral("toolbar")},
            {QLatin1String(KivMapReport::sendIt), true}};
}

} // namespace Bench
