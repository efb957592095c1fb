#ifndef CLICKHOUSEQUESTIONS_H
#define CLICKHOUSEQUESTIONS_H

// The ClickHouse engine's SQL for each question of QuestionCatalog, its result columns in the
// catalog's order, the values written in as literals. Every question reads the events with
// FINAL, so that a key stored twice (a retry that raced its first copy, or came after a
// collector was killed) counts once before ReplacingMergeTree has merged the copies away. Rows
// of days before firstKeptDay are not counted: the retention drops whole months, and the
// answers stay those of a store that deleted each day as it expired.

#include "clickhouseschema.h"
#include "question.h"

#include <QByteArray>

namespace ClickHouseQuestions {

// Empty for a question the engine does not answer (health). firstKeptDay 0: every day.
QByteArray sql(const QuestionQuery &query, const ClickHouseSchema::Tables &tables,
               qint64 firstKeptDay);

} // namespace ClickHouseQuestions

#endif // CLICKHOUSEQUESTIONS_H
