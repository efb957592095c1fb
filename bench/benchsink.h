#ifndef BENCHSINK_H
#define BENCHSINK_H

#include "documentbuilder.h"
#include "kivinterface.h"

#include <QObject>

#include <atomic>

namespace Bench {

// A worker object that stands in for a dealer: the same invokable, doing only that dealer's
// payload building (no lock, no transport, no retry). It waits while BenchTransport's hold is
// on.
class Sink : public QObject
{
    Q_OBJECT
public:
    enum Kind { Google, Json };
    explicit Sink(Kind kind);

    Q_INVOKABLE void setData(KivBag report);

    // On a line of its own, away from what the posting thread touches.
    alignas(64) std::atomic<quint64> handled{0};

private:
    Kind kind;
    DocumentBuilder documents;
};

} // namespace Bench

#endif // BENCHSINK_H
