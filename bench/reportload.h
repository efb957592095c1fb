#ifndef REPORTLOAD_H
#define REPORTLOAD_H

// Posts reports to a collector as installations do, from several clients at once: each client
// a thread with a libcurl multi handle driving its keep-alive connections, one request at a
// time on each.

#include "collectorcorpus.h"

#include <QByteArray>

#include <map>
#include <vector>

class ReportLoad
{
public:
    // Answers the count of each status (0: no answer).
    static std::map<long, int> post(const QByteArray &url, const std::vector<PostedReport> &reports,
                                    int clients, int connectionsPerClient);
};

#endif // REPORTLOAD_H
