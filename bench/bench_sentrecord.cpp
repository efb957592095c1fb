// The stand-in's record of what was sent, as a delivery notes it, against a floor measured in
// the same run:
//
// * sent/note: SentRecordBook::note() for a delivered report (its JSON line made, the file
//   opened, locked, appended to and closed, trimmed now and then to the last 100 entries),
//   against a bare write(2) of the same line to a descriptor kept open with O_APPEND, the least
//   an append to a file costs.

#include "benchpairs.h"
#include "benchrunner.h"
#include "sentrecord.h"
#include "sentrecordbook.h"
#include "transportplace.h"

#include <QDateTime>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int notesPerRound = 20000;

// A typical report's JSON document, as the own dealer makes it.
const QByteArray json =
    "{\"actions\":{\"core_func_name\":null,\"event_action\":\"Export\",\"event_category\":"
    "\"Document\",\"event_label1\":\"toolbar\",\"event_label2\":\"pdf\",\"event_type\":"
    "\"event\",\"func_step\":null,\"key_point\":null},\"brand\":\"PC\",\"cross_end_id\":\"\","
    "\"email\":\"user@example.org\",\"is_login\":1,\"is_new\":0,\"is_vip\":0,\"model\":\"PC\","
    "\"phone\":\"\",\"pid\":\"4711\",\"product\":\"KivBench\",\"product_version\":\"2.4.1\","
    "\"source_type\":\"product\"}";
const QByteArray url = "http://127.0.0.1:54321/report";

void noteFloor(benchmark::State &state)
{
    const TransportPlace place;
    const QByteArray line = Ambervane::SentRecord::line(
        Ambervane::SentRecord::made(QDateTime::currentDateTimeUtc(), "sendReportJson", url, json));
    const QByteArray name = QFile::encodeName(place.filePath("floor.jsonl"));
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("the floor's file could not be made");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const ssize_t wrote = ::write(fd, line.constData(), size_t(line.size()));
        state.SetIterationTime(Bench::secondsSince(start));
        if (wrote != line.size()) {
            state.SkipWithError("the write failed");
            break;
        }
        // A file of the record's size, not one that grows for the whole run.
        if (state.iterations() % 200 == 0)
            ::ftruncate(fd, 0);
    }
    ::close(fd);
}

void noteSubject(benchmark::State &state)
{
    const TransportPlace place;
    const Ambervane::SentRecord::Settings settings{place.filePath("sent.jsonl"),
                                                   Ambervane::SentRecord::defaultEntries,
                                                   Ambervane::SentRecord::defaultDays};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Ambervane::SentRecordBook::note(settings, "sendReportJson", url, json);
        state.SetIterationTime(Bench::secondsSince(start));
    }
    if (Ambervane::SentRecordBook::read(settings).size() != settings.maxEntries)
        state.SkipWithError("the record does not hold its last entries");
}

void registerAll()
{
    Bench::registerPair("sent/note", noteFloor, noteSubject, [](benchmark::internal::Benchmark *b) {
        b->UseManualTime()->Iterations(notesPerRound)->Unit(benchmark::kMicrosecond);
    });
}

} // namespace

int main(int argc, char **argv)
{
    return Bench::runBenchmarks(argc, argv, Bench::Application::Core, registerAll);
}
