/*
 * Builds the question list once and answers lookups from it by name or by enum value. The entries
 * are plain data, so a change to a name, parameter or column here reaches whatever reads the list.
 * Lookups scan from the front, which is enough for a list this short.
 */
#include "questioncatalog.h"

namespace {

// The values of each entry follow the order of QuestionDefinition's fields. In a parameter the
// flag says whether it is required: "limit" may be left out, "category" may not. An entry's flag
// after the summary decides whether product, from and to are accepted.
QVector<QuestionDefinition> makeAll()
{
    const QStringList none;
    return {
        {Question::Overview,
         "overview",
         "per day: active installations, runs, first starts of the day, installs, updates, events",
         true,
         {},
         {"day", "active_installations", "runs", "first_starts", "installs", "updates", "events"}},
        {Question::Versions,
         "versions",
         "per day and product version: active installations, events",
         true,
         {},
         {"day", "version", "active_installations", "events"}},
        {Question::Actions,
         "actions",
         "the top category and action pairs, by events and by installations",
         true,
         {{"limit", false, "how many pairs each list holds (default 10, at most 1000)"}},
         {"category", "action", "events", "installations"}},
        {Question::CoreFunctions,
         "core-functions",
         "per core function name: starts, ends, completion rate, installations",
         true,
         {},
         {"name", "starts", "ends", "installations"}},
        {Question::Steps,
         "steps",
         "the funnel of one category: installations that reached each function step",
         true,
         {{"category", true, "the event category whose steps are counted"}},
         {"step", "installations", "events"}},
        {Question::Retention,
         "retention",
         "of the installations first seen on a day, the share seen again on day 1, 7 and 30",
         true,
         {},
         {"day", "installations", "returned_1", "returned_7", "returned_30"}},
        {Question::Products,
         "products",
         "the products in the store, with their events and days",
         false,
         {},
         {"product", "events", "first_day", "last_day"}},
        {Question::Health,
         "health",
         "documents accepted, duplicates, requests rejected by reason, store size",
         false,
         {},
         none},
    };
}

} // namespace

const QVector<QuestionDefinition> &QuestionCatalog::all()
{
    // Built on the first call and kept until the program ends, so the references and pointers the
    // lookups return stay valid; the initialisation is thread-safe.
    static const QVector<QuestionDefinition> questions = makeAll();
    return questions;
}

// The comparison is exact, so "Steps" does not find "steps".
const QuestionDefinition *QuestionCatalog::byName(const QByteArray &name)
{
    for (const QuestionDefinition &definition : all()) {
        if (name == definition.name)
            return &definition;
    }
    return nullptr;
}

// An enum value without an entry falls back to the first one, the overview; a new Question
// therefore needs its entry in makeAll.
const QuestionDefinition &QuestionCatalog::of(Question question)
{
    for (const QuestionDefinition &definition : all()) {
        if (definition.question == question)
            return definition;
    }
    return all().first();
}

// The steps question gives "/api/v1/steps".
QByteArray QuestionCatalog::path(const QuestionDefinition &definition)
{
    return QByteArray(pathPrefix) + definition.name;
}
