#ifndef IDLEHOST_H
#define IDLEHOST_H

#include <QString>

// The child process of the idle figures: a host that has loaded the plugin in-process over the
// real transport, with its URLs configured, and then does nothing, its event loop running, so
// that every wake-up of its threads is the plugin's, the transport's or Qt's. Once set up it
// writes "ready <outbox path>" on stdout; it ends when its stdin closes.
class IdleHost
{
public:
    // The argument that makes a benchmark executable this host, followed by the case.
    static constexpr char argument[] = "--idle-host=";

    enum class Case {
        Fresh, // nothing reported yet: no outbox so far
        Delivered, // 20 reports delivered to a live server: the outbox empty again
        ServerDown, // 20 reports waiting for a server that refuses connections
    };
    static QString nameOf(Case which);

    // The host's main(); 2 for an unknown case.
    static int run(const QString &which, int argc, char **argv);
};

#endif // IDLEHOST_H
