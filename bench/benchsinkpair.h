#ifndef BENCHSINKPAIR_H
#define BENCHSINKPAIR_H

#include "benchsink.h"

class QThread;

namespace Bench {

// Two sinks, each on a running thread of its own, as the plugin's two dealers are.
class SinkPair
{
public:
    SinkPair();
    ~SinkPair();
    SinkPair(const SinkPair &) = delete;
    SinkPair &operator=(const SinkPair &) = delete;

    // What the floor does on the host thread per report: a copy of the record and two posts.
    void post(const KivBag &record);
    // Reports both sinks have handled.
    quint64 handled() const;
    // Ends both threads and deletes the sinks, tessarine's stand-in first as the plugin does.
    void stop();

    Sink *google = nullptr;
    Sink *json = nullptr;

private:
    QThread *googleThread = nullptr;
    QThread *jsonThread = nullptr;
};

} // namespace Bench

#endif // BENCHSINKPAIR_H
