#ifndef SQLITEQUESTIONS_H
#define SQLITEQUESTIONS_H

// The SQLite engine's SQL for each question of QuestionCatalog, its result columns in the
// catalog's order. Parameters by name: :product, :from, :to (UTC day numbers), :category, and
// the core-function record's :core_category, :core_start and :core_end.

#include "question.h"

struct sqlite3_stmt;

namespace SqliteQuestions {

// Null for a question the engine does not answer (health).
const char *sql(Question question);
// Binds the query's values to the parameters the question's statement names; false when
// SQLite refused one.
bool bind(sqlite3_stmt *statement, const QuestionQuery &query);

} // namespace SqliteQuestions

#endif // SQLITEQUESTIONS_H
