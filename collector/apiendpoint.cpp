/*
 * Answers an API request by looking up the path's question in the catalog, parsing the query
 * string into a QuestionQuery, letting the store fill a table and having AnswerBuilder make JSON
 * of it. Health leaves that path and is answered from the committer's counts and the store's size.
 * Refusals are plain text rather than JSON.
 */
#include "apiendpoint.h"

#include "answerbuilder.h"
#include "collectorlogging.h"
#include "questioncatalog.h"
#include "questionparameters.h"
#include "utctime.h"

#include <QJsonDocument>

namespace {

QByteArray questionNames()
{
    QByteArrayList names;
    for (const QuestionDefinition &definition : QuestionCatalog::all())
        names.append(definition.name);
    return names.join(", ");
}

HttpResponse answer(const QJsonObject &object)
{
    HttpResponse response =
        HttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // What the collected data says is for whoever asked, not for caches on the way.
    response.addHeader("Cache-Control", "no-store");
    return response;
}

} // namespace

ApiEndpoint::ApiEndpoint(EventStore &store, GroupCommitter &committer,
                         std::function<qint64()> wallClockMs)
    : store(store)
    , committer(committer)
    , wallClockMs(std::move(wallClockMs))
{ }

HttpResponse ApiEndpoint::handle(const HttpRequest &request)
{
    if (request.method != "GET" && request.method != "HEAD")
        return HttpResponse::methodNotAllowed("the API answers GET only", "GET, HEAD");
    const QByteArray prefix(QuestionCatalog::pathPrefix);
    const QuestionDefinition *definition = request.path.startsWith(prefix)
        ? QuestionCatalog::byName(request.path.mid(prefix.size()))
        : nullptr;
    if (!definition)
        return HttpResponse::text(404, "no such question; ask one of: " + questionNames());

    // Read once, so that the parsed range and the finished answer agree on the day even if
    // midnight passes during the query.
    const qint64 today = UtcTime::dayOf(wallClockMs());
    QuestionQuery query;
    QByteArray error;
    if (!QuestionParameters::parse(*definition, request.query, today, &query, &error))
        return HttpResponse::text(400, error);

    // Placed after the parsing, so parameters the parser refuses give a 400 for health too.
    if (definition->question == Question::Health)
        return answer(AnswerBuilder::health(committer.counts(), store.sizeBytes()));

    ResultTable table;
    const StoreError failure = store.ask(query, &table);
    if (failure.failed()) {
        // The engine's own message goes to the log only; the client gets a fixed sentence and the
        // time to wait.
        qCWarning(lcStore, "question %s failed: %s", definition->name, qPrintable(failure.message));
        return HttpResponse::text(503, "the store cannot be read at the moment")
            .withRetryAfter(failure.retryAfterSeconds());
    }
    return answer(AnswerBuilder::build(query, table, today));
}
