#ifndef COLLECTORCORPUS_H
#define COLLECTORCORPUS_H

// The collector benchmarks' reports: documents made by the own dealer's DocumentBuilder from
// varied records, each with the headers the stand-in adds, and the rows they become.

#include "eventrow.h"

#include <QByteArray>

#include <vector>

struct PostedReport
{
    QByteArray body;
    QByteArray key;
    QByteArray madeAt;
    QByteArray clientId;
};

class CollectorCorpus
{
public:
    static constexpr char userAgent[] = "Ambervane/1.1.0.0 (debian 12; x86_64) Qt/5.15.8";

    // count reports spread over `days` UTC days up to the day of nowMs, from `installations`
    // installations of one product; the same for the same variant, with keys of their own.
    static std::vector<PostedReport> make(int count, int days, int installations, unsigned variant,
                                          qint64 nowMs);
    // The rows the collector makes of them, with its default personal-field rules.
    static std::vector<EventRow> rows(const std::vector<PostedReport> &reports, qint64 nowMs);
    // Rows of the same kinds made directly, for filling a store quickly.
    static std::vector<EventRow> syntheticRows(int count, int days, int installations,
                                               unsigned variant, qint64 nowMs);
    // Fills the SQLite store at path (made already) with count synthetic rows, in tenths, with
    // the engine's own statement, then checkpoints and analyses it.
    static void fillSqlite(const QString &path, int count, int days, int installations,
                           qint64 nowMs);

    static constexpr char product[] = "KivBench";
};

#endif // COLLECTORCORPUS_H
