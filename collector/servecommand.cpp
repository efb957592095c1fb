/*
 * Brings the collector up step by step, serves on a second thread and takes it down again. The
 * secret and token are settled first, then the store is opened, the port bound and the collector
 * started, so a failure ends the run before a request is served. The main thread then waits for a
 * signal, while serving tells it when the server has ended by itself.
 */
#include "servecommand.h"

#include "apitokenfile.h"
#include "collector.h"
#include "httplibserver.h"
#include "secretfile.h"
#include "storefactory.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <pthread.h>
#include <time.h>

namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

QString urlOf(const QByteArray &host, int port)
{
    const QString name = QString::fromLatin1(host);
    return QStringLiteral("http://%1:%2")
        .arg(name.contains(QLatin1Char(':')) ? QLatin1Char('[') + name + QLatin1Char(']') : name)
        .arg(port);
}

// Where a browser on this machine reaches an address that listens on every interface.
QByteArray browsable(const QByteArray &host)
{
    if (host == "0.0.0.0")
        return "127.0.0.1";
    if (host == "::")
        return "::1";
    return host;
}

} // namespace

int ServeCommand::run(const CommandLine::Parsed &parsed, QTextStream &out, QTextStream &err)
{
    // Taken by sigwait() below rather than by a handler: blocked before any thread starts, so
    // every thread inherits the mask. A client that hangs up never stops the server.
    const sigset_t stopping = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const CollectorConfig &config = parsed.config;
    const QString prefix = QStringLiteral("kivcollect serve: ");
    QString error;
    QByteArray secret;
    // The secret is needed only for hashing; when personal values are kept, the key file is
    // neither read nor made.
    if (!config.keepPersonal && !SecretFile::loadOrCreate(config.key(), &secret, &error)) {
        err << prefix << error << Qt::endl;
        return 1;
    }
    // A token file, when named, takes the place of the configured token.
    QByteArray token = config.apiToken;
    if (!config.apiTokenFile.isEmpty()
        && !ApiTokenFile::read(config.apiTokenFile, &token, &error)) {
        err << prefix << error << Qt::endl;
        return 1;
    }
    if (config.apiTokenRequired && token.isEmpty()) {
        err << prefix << "--api-token-required needs a token: --api-token-file PATH" << Qt::endl;
        return CommandLine::badArgumentsExitCode;
    }
    const std::unique_ptr<EventStore> store =
        StoreFactory::open(config, StoreFactory::Use::Serve, &error);
    if (!store) {
        err << prefix << error << Qt::endl;
        return 1;
    }
    Collector collector(*store, config, secret, token, StoreFactory::writerSettings(config));
    HttplibServer server;
    // Bound before the collector starts, so a port already in use ends the run early.
    // server.port() is read only after this.
    if (!server.bind(Collector::serverOptions(config), &error)) {
        err << prefix << error << Qt::endl;
        return 1;
    }
    if (!collector.start(&error)) {
        err << prefix << error << Qt::endl;
        return 1;
    }
    out << "kivcollect: listening on " << urlOf(config.host, server.port()) << ", store "
        << store->location() << Qt::endl;
    out << "kivcollect: the dashboard is at " << urlOf(browsable(config.host), server.port()) << "/"
        << Qt::endl;

    std::atomic<bool> serving{true};
    // A plain bool is enough: the thread writes it, and it is read only after join().
    bool served = true;
    std::thread http([&] {
        served = server.run(collector.handler());
        serving = false;
    });
    // Until a signal comes, or the server ends by itself.
    const timespec tick{0, 200 * 1000 * 1000};
    while (serving) {
        // On a timeout this returns -1 and the loop looks at serving again, so a server that ended
        // by itself is noticed within about 200 ms.
        const int got = sigtimedwait(&stopping, nullptr, &tick);
        if (got == SIGINT || got == SIGTERM)
            break;
    }
    // stop() lets run() return so that join() can finish, and the collector stops only once the
    // thread calling its handler has ended. The join is needed even when the server ended by
    // itself, since destroying a joinable std::thread terminates the program.
    server.stop();
    http.join();
    collector.stop();
    if (!served) {
        err << prefix << "the server stopped accepting connections" << Qt::endl;
        return 1;
    }
    return 0;
}
