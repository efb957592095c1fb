#ifndef REPORTLOAD_H
#define REPORTLOAD_H

// Posts reports to a collector as installations do, from several clients at once: each client
// a thread driving its keep-alive connections with poll(2), one request at a time on each. The
// requests are made before the clock starts and the answers read only as far as their status
// and length, so that the clients cost the machine little of what the collector needs.

#include "collectorcorpus.h"

#include <QByteArray>

#include <map>
#include <vector>

class ReportLoad
{
public:
    // One ingest round, the same for every store, so that their figures compare: this many
    // reports from this many clients, each keeping this many connections.
    static constexpr int reportsPerRound = 20000;
    static constexpr int clients = 4;
    static constexpr int connectionsPerClient = 64;

    // A round's reports: 30 days of 2,000 installations up to the day of nowMs, other ones
    // (another variant) at each call, so that no round repeats an earlier one's keys.
    static std::vector<PostedReport> round(qint64 nowMs);
    // The request of each report, as the stand-in sends it.
    static std::vector<QByteArray> requests(const std::vector<PostedReport> &reports);
    // Answers the count of each status (0: no answer, the connection failed).
    static std::map<int, int> post(int port, const std::vector<QByteArray> &requests, int clients,
                                   int connectionsPerClient);
};

#endif // REPORTLOAD_H
