// A host that runs one short session of the plugin and prints, on one line of JSON, what a
// test of its environment needs: how long init() and the teardown took, init()'s result, the
// consent it read, the pages opened, the transport calls and the "entry" of the first JSON
// report; with "deny", also how long a denial of consent at the end of the session took and
// whether it was kept.
//
//   sessionhost PRODUCT [deny]

#include "kivplugin.h"
#include "testenvironment.h"
#include "testtransport.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QString product = app.arguments().value(1, QStringLiteral("Session"));
    PageCatcher browser;
    auto *plugin = new KivPlugin;

    QElapsedTimer timer;
    timer.start();
    const int kind =
        plugin->init(QStringLiteral("UA-h"), QStringLiteral("G-h"), product, QStringLiteral("1.0"),
                     QUrl(QStringLiteral("https://example.org/i")),
                     QUrl(QStringLiteral("https://example.org/u")));
    const qint64 initMs = timer.elapsed();
    const KivConsent consent = plugin->consent();

    const int reports = 5;
    for (int i = 0; i < reports; ++i) {
        KivBag report;
        report.category = QStringLiteral("Session");
        report.action = QString::number(i);
        plugin->dataReport(report, false);
    }
    plugin->flush(10000);

    qint64 consentMs = -1;
    bool consentKept = false;
    if (app.arguments().value(2) == QLatin1String("deny")) {
        timer.restart();
        consentKept = plugin->setConsent(KivConsent::Denied);
        consentMs = timer.elapsed();
    }

    timer.restart();
    delete plugin;
    const qint64 teardownMs = timer.elapsed();

    const QList<TestTransport::Call> documents =
        TestTransport::calls(QByteArrayLiteral("sendReportJson"));
    QJsonArray pages;
    for (const QUrl &page : qAsConst(browser.pages))
        pages.append(page.toString());
    QJsonObject result;
    result.insert(QStringLiteral("initMs"), initMs);
    result.insert(QStringLiteral("teardownMs"), teardownMs);
    result.insert(QStringLiteral("kind"), kind);
    result.insert(QStringLiteral("pages"), pages);
    result.insert(QStringLiteral("reports"), documents.size());
    result.insert(QStringLiteral("calls"), TestTransport::calls().size());
    result.insert(QStringLiteral("consent"),
                  consent == KivConsent::Granted ? QStringLiteral("granted")
                                                 : QStringLiteral("denied"));
    if (consentMs >= 0) {
        result.insert(QStringLiteral("consentMs"), consentMs);
        result.insert(QStringLiteral("consentKept"), consentKept);
    }
    if (!documents.isEmpty()) {
        const QJsonObject first = QJsonDocument::fromJson(documents.first().args.value(0)).object();
        result.insert(QStringLiteral("entry"), first.value(QStringLiteral("entry")));
    }
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}
