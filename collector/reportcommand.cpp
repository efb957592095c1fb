/*
 * Asks the store one overview question and prints the answer as a table. The product comes from
 * the configuration or, when none is named there, from the store if it holds exactly one. Product
 * and dates then pass through QuestionParameters, the store answers, and AnswerBuilder and
 * OverviewTable turn the rows into text. Only the table goes to out; messages go to err. A store
 * that cannot be opened or read gives 1, a bad product or range badArgumentsExitCode.
 */
#include "reportcommand.h"

#include "answerbuilder.h"
#include "overviewtable.h"
#include "questioncatalog.h"
#include "questionparameters.h"
#include "storefactory.h"
#include "utctime.h"

int ReportCommand::run(const CommandLine::Parsed &parsed, qint64 nowMs, QTextStream &out,
                       QTextStream &err)
{
    QString error;
    const std::unique_ptr<EventStore> store =
        StoreFactory::open(parsed.config, StoreFactory::Use::Questions, &error);
    if (!store) {
        err << "kivcollect report: " << error << '\n';
        return 1;
    }
    // Only the first configured product is reported; an empty list gives an empty string here.
    QString product = parsed.config.products.value(0);
    if (product.isEmpty()) {
        QuestionQuery products;
        products.question = Question::Products;
        ResultTable table;
        const StoreError failure = store->ask(products, &table);
        if (failure.failed()) {
            err << "kivcollect report: cannot read the store: " << failure.message << '\n';
            return 1;
        }
        if (table.rows.size() != 1) {
            QStringList names;
            for (const QVariantList &row : qAsConst(table.rows))
                names.append(row.value(0).toString());
            err << "kivcollect report: name a product with --product; "
                << (names.isEmpty()
                        ? QStringLiteral("the store holds none yet")
                        : QStringLiteral("the store holds: ") + names.join(QStringLiteral(", ")))
                << '\n';
            return CommandLine::badArgumentsExitCode;
        }
        product = table.rows.first().value(0).toString();
    }
    QMap<QByteArray, QByteArray> parameters{{"product", product.toUtf8()}};
    // A bound that was not given stays out of the map, so parse() does not see it as an empty
    // date.
    if (!parsed.from.isEmpty())
        parameters.insert("from", parsed.from);
    if (!parsed.to.isEmpty())
        parameters.insert("to", parsed.to);
    // One day value serves both the parsing and the answer, so midnight passing during the run
    // cannot make them differ.
    const qint64 today = UtcTime::dayOf(nowMs);
    QuestionQuery query;
    QByteArray problem;
    if (!QuestionParameters::parse(QuestionCatalog::of(Question::Overview), parameters, today,
                                   &query, &problem)) {
        err << "kivcollect report: " << problem << '\n';
        return CommandLine::badArgumentsExitCode;
    }
    ResultTable table;
    const StoreError failure = store->ask(query, &table);
    if (failure.failed()) {
        err << "kivcollect report: cannot read the store: " << failure.message << '\n';
        return 1;
    }
    out << OverviewTable::render(AnswerBuilder::build(query, table, today));
    return 0;
}
