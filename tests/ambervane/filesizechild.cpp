// A process that lowers its own file size limit, keeps SIGXFSZ's default action (which ends a
// process) and then writes as the transport does: whether it lives shows whether those writes
// are guarded against the limit.
//
//   filesizechild <limit in bytes> <what> <path>
//
//   journal    the three sends, journalled to <path> (4 KB each); prints their results
//   clientid   ClientId::obtain(<path>); prints the id or "none"
//   session    a GA4 session mark in the folder <path>; prints the session id
//   sqlite     an SQLite database at <path>, a 64 KiB row inserted, all under the guard;
//              prints the insert's SQLite code
//   unguarded  two plain writes of 4 KB to <path>, no guard: the process is meant to die
//   rotate     <count> report lines of 100 KB each, journalled to <path> (the limit is the
//              count here, not applied); prints how many answered 0

#include "clientid.h"
#include "filesizesignal.h"
#include "ga4session.h"
#include "sendoperation.h"

#include <QByteArray>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

bool limitFileSize(rlim_t bytes)
{
    rlimit bound{};
    if (::getrlimit(RLIMIT_FSIZE, &bound) != 0)
        return false;
    bound.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &bound) == 0;
}

int journal()
{
    ExportObjPtr object = createExportObj();
    if (!object)
        return 3;
    const QByteArray big(4000, 'x');
    const int results[] = {
        object->sendGa3Event("UA-1", "Kiv", "1", "c", "a", big.constData(), "&cd1=1"),
        object->sendReportJson(big.constData()),
        object->sendGa4Hit(QByteArray("&tid=G-1&ep.x=" + big).constData()),
    };
    std::printf("%d %d %d\n", results[0], results[1], results[2]);
    return 0;
}

int sqlite(const char *path)
{
    const Ambervane::FileSizeSignalGuard guard;
    sqlite3 *db = nullptr;
    int code = sqlite3_open(path, &db);
    if (code == SQLITE_OK)
        code = sqlite3_exec(db, "CREATE TABLE t(x BLOB)", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    if (code == SQLITE_OK)
        code = sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
    if (code == SQLITE_OK) {
        const QByteArray row(64 * 1024, 'r');
        sqlite3_bind_blob(insert, 1, row.constData(), row.size(), SQLITE_STATIC);
        code = sqlite3_step(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::printf("%d\n", code);
    return 0;
}

int unguarded(const char *path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const QByteArray block(4096, 'u');
    // The first write stops at the limit; the second one raises the signal.
    for (int i = 0; i < 2; ++i) {
        if (::write(fd, block.constData(), size_t(block.size())) < 0)
            std::printf("write failed: %s\n", std::strerror(errno));
    }
    std::printf("alive\n");
    return 0;
}

int rotate(int count)
{
    ExportObjPtr object = createExportObj();
    if (!object)
        return 3;
    const QByteArray filler(100 * 1000, 'x');
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        const QByteArray json =
            QByteArray::number(::getpid()) + '-' + QByteArray::number(i) + '-' + filler;
        if (object->sendReportJson(json.constData()) == 0)
            ++ok;
    }
    std::printf("%d\n", ok);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 64;
    const QByteArray what = argv[2];
    const char *path = argv[3];
    if (what == "rotate")
        return rotate(std::atoi(argv[1]));

    std::signal(SIGXFSZ, SIG_DFL);
    if (!limitFileSize(rlim_t(std::strtoull(argv[1], nullptr, 10))))
        return 65;

    int result = 64;
    if (what == "journal") {
        result = journal();
    } else if (what == "clientid") {
        const QByteArray id = Ambervane::ClientId::obtain(QFile::decodeName(path));
        std::printf("%s\n", id.isEmpty() ? "none" : id.constData());
        result = 0;
    } else if (what == "session") {
        const Ambervane::Ga4Session::Mark mark =
            Ambervane::Ga4Session(QFile::decodeName(path)).mark();
        std::printf("%lld\n", static_cast<long long>(mark.sessionId));
        result = 0;
    } else if (what == "sqlite") {
        result = sqlite(path);
    } else if (what == "unguarded") {
        result = unguarded(path);
    }
    std::fflush(stdout);
    return result;
}
