#ifndef WAITSTATUS_H
#define WAITSTATUS_H

#include <QElapsedTimer>
#include <QString>

class QTextStream;

// The status lines of one wait: "waiting 3 s for the outbox to deliver: ...", on stderr, the
// first half a second into the wait and then every second, so that a wait that ends at once
// says nothing and a long one says what it waits for at least once a second.
class WaitStatus
{
public:
    static constexpr qint64 firstAfterMs = 500;
    static constexpr qint64 everyMs = 1000;

    // The wait begins now; what: "for the outbox to deliver".
    WaitStatus(QTextStream &err, const QString &what);

    qint64 elapsedMs() const { return clock.elapsed(); }
    // Whether a line is due now.
    bool due() const { return clock.elapsed() >= dueAtMs(nextMark); }
    // Prints the line when one is due; text is made only then.
    template<typename Text>
    void tick(Text text)
    {
        if (due())
            say(text());
    }
    // When the line of that index (from 0) is due, in milliseconds into the wait: a late
    // line does not push the later ones back.
    static qint64 dueAtMs(int index) { return firstAfterMs + index * everyMs; }

private:
    void say(const QString &text);

    QTextStream &err;
    const QString what;
    QElapsedTimer clock;
    int nextMark = 0; // the index of the next line's mark
};

#endif // WAITSTATUS_H
