// Payload building per report, on one thread: the GA dealer's GA4 query and the own dealer's
// JSON document, for a typical and a heavy record, each against the bare Qt calls the format
// needs.
//
// The GA4 floor is the Qt calls the format needs, each made once, on arguments prepared
// before the timed region: the QString::arg of "&ep.ts_label%1=%2" for every label (its
// number already text), the QString::replace of "&cd" by "&ep.cd" on a copy of the
// dimension, the eight-argument template's QString::arg (the label parameters already
// joined, the dimension already rewritten), and the QString::arg of each suffix the record
// has (the step already text). Left out, and so counted against the dealer: turning numbers
// into text, joining the label parameters, copies. The JSON floor is one
// QJsonDocument(object).toJson(Compact) of the same object, built before the timed region;
// the subject is the document as the own dealer makes it for every report after its first,
// with the one DocumentBuilder it keeps.

#include "benchfixtures.h"
#include "benchpairs.h"
#include "benchpayload.h"
#include "benchrecords.h"
#include "kivgoogledealer.h"
#include "kivtessarinedealer.h"

#include <QJsonDocument>

namespace {

struct Ga4Arguments
{
    KivBag report;
    QStringList numbers;
    QString params;
    QString dimension;
    QString funcStep;
};

Ga4Arguments ga4Arguments(const KivBag &report)
{
    Ga4Arguments a;
    a.report = report;
    for (int i = 0; i < report.labels.size(); ++i) {
        a.numbers.append(QString::number(i + 1));
        a.params += QStringLiteral("&ep.ts_label%1=%2").arg(a.numbers.last(), report.labels.at(i));
    }
    a.dimension = report.dimension;
    a.dimension.replace(QLatin1String("&cd"), QLatin1String("&ep.cd"));
    a.funcStep = QString::number(report.funcStep);
    return a;
}

QString ga4Floor(const Ga4Arguments &a)
{
    const KivBag &r = a.report;
    for (int i = 0; i < r.labels.size(); ++i) {
        const QString param =
            QStringLiteral("&ep.ts_label%1=%2").arg(a.numbers.at(i), r.labels.at(i));
        benchmark::DoNotOptimize(param.constData());
    }
    QString dimension = r.dimension;
    dimension.replace(QLatin1String("&cd"), QLatin1String("&ep.cd"));
    benchmark::DoNotOptimize(dimension.constData());
    QString query = QStringLiteral("&tid=%1&ep.ts_productname=%2&ep.ts_productversion=%3"
                                   "&ep.ts_category=%4&ep.ts_action=%5%6&en=%7%8")
                        .arg(r.ga4Tid, r.productName, r.productVersion, r.category, r.action,
                             a.params, r.category, a.dimension);
    if (!r.keyPoint.isEmpty())
        query = QStringLiteral("%1&ep.key_point=%2").arg(query, r.keyPoint);
    if (!r.coreFuncName.isEmpty())
        query = QStringLiteral("%1&ep.core_func_name=%2").arg(query, r.coreFuncName);
    if (r.funcStep > 0)
        query = QStringLiteral("%1&ep.func_step=%2").arg(query, a.funcStep);
    return query;
}

void registerRecord(const std::string &name, const KivBag &record)
{
    const KivBag report = KivRecords::completed(record, Bench::defaults());
    const auto configure = [](benchmark::internal::Benchmark *b) {
        b->MinTime(0.05)->Unit(benchmark::kMicrosecond);
    };

    const Ga4Arguments arguments = ga4Arguments(report);
    Bench::registerPair(
        "ga4Query/" + name,
        [arguments](benchmark::State &state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(ga4Floor(arguments));
        },
        [report, arguments](benchmark::State &state) {
            if (KivGoogleDealer::ga4Query(report) != ga4Floor(arguments)) {
                state.SkipWithError("the floor builds another query");
                return;
            }
            for (auto _ : state)
                benchmark::DoNotOptimize(KivGoogleDealer::ga4Query(report));
        },
        configure);

    const QJsonObject object = Bench::reportObject(report);
    const KivTessarineDealer::ReportState state = Bench::Payload::defaultState();
    Bench::registerPair(
        "reportJson/" + name,
        [object](benchmark::State &s) {
            for (auto _ : s)
                benchmark::DoNotOptimize(QJsonDocument(object).toJson(QJsonDocument::Compact));
        },
        [report, state, object](benchmark::State &s) {
            // The dealer keeps one builder for all its reports; so does this loop.
            KivTessarineDealer::DocumentBuilder documents;
            if (documents.build(report, state, false)
                != QJsonDocument(object).toJson(QJsonDocument::Compact)) {
                s.SkipWithError("the floor serialises another document");
                return;
            }
            for (auto _ : s)
                benchmark::DoNotOptimize(documents.build(report, state, false));
        },
        configure);
}

void registerAll()
{
    registerRecord("typical", Bench::typicalRecord());
    registerRecord("heavy", Bench::heavyRecord());
}

} // namespace

int main(int argc, char **argv)
{
    return Bench::run(argc, argv, registerAll);
}
