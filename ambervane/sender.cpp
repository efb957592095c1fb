#include "sender.h"

#include "ambervanelogging.h"
#include "deliveryrules.h"
#include "httppost.h"
#include "operationnames.h"
#include "outbox.h"
#include "wallclock.h"

#include <QDateTime>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace Ambervane {

using SteadyClock = std::chrono::steady_clock;

namespace {

const char *const operations[] = {OperationNames::ga3Event, OperationNames::ga4Hit,
                                  OperationNames::reportJson};
constexpr unsigned allLanes = (1u << (sizeof operations / sizeof operations[0])) - 1;

// The lane of an operation; every lane for one the sender does not know.
unsigned laneBit(const QByteArray &operation)
{
    for (size_t i = 0; i < sizeof operations / sizeof operations[0]; ++i) {
        if (operation == operations[i])
            return 1u << i;
    }
    return allLanes;
}

} // namespace

// What the thread and the object that started it share.
struct SenderControl
{
    explicit SenderControl(const QString &outboxPath)
        : path(outboxPath)
        , multi(HttpPost::globalInit() ? curl_multi_init() : nullptr)
    { }
    ~SenderControl()
    {
        if (multi)
            curl_multi_cleanup(multi);
    }

    void wake()
    {
        if (multi)
            curl_multi_wakeup(multi);
    }

    const QString path;
    CURLM *const multi;

    std::mutex lock;
    std::condition_variable ended;
    bool stopping = false; // guarded by lock, like the three below
    SteadyClock::time_point deadline;
    bool leaving = false; // the loop has ended for good: no resume() any more
    bool finished = false;

    // Set once the deadline has passed: the progress callback aborts every transfer.
    std::atomic<bool> abort{false};
    // Per lane (bit i: operations[i]): entries were stored since the thread last looked, and
    // the lane found none and sleeps until a store says otherwise.
    std::atomic<unsigned> stored{0};
    std::atomic<unsigned> waiting{allLanes};
};

namespace {

// How many entries of an operation a sender claims at once.
constexpr int batchSize = 16;
// Endpoints an operation keeps a handle for; more URLs than that are not expected.
constexpr size_t handlesPerOperation = 4;
// How often an operation without entries is looked at again: other processes store too.
constexpr qint64 idleRescanUs = 1000 * 1000;
// How often leases of gone processes and entries past their age are cleared.
constexpr qint64 maintenanceUs = qint64(60) * 1000 * 1000;
// After the outbox could not be written, the next try.
constexpr qint64 outboxRetryUs = 1000 * 1000;
// A claim is renewed before a request could outlast it.
constexpr qint64 leaseReserveUs = (qint64(DeliveryRules::senderTimeoutMs) + 5000) * 1000;
// After the deadline, the time left to note what was delivered and to release the rest.
constexpr auto settleGrace = std::chrono::milliseconds(20);

size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
}

int progress(void *control, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<SenderControl *>(control)->abort.load() ? 1 : 0;
}

// "pid-token": a lease whose process is gone is released at once rather than when it ends.
bool ownerGone(const QByteArray &owner)
{
    bool ok = false;
    const pid_t pid = pid_t(owner.left(owner.indexOf('-')).toLongLong(&ok));
    if (!ok || pid <= 0 || pid == ::getpid())
        return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

struct Transfer;

struct Lane
{
    QByteArray operation;
    std::deque<OutboxEntry> batch;
    qint64 leaseUntilUs = 0;
    std::unique_ptr<Transfer> transfer;
    qint64 retryAtUs = 0; // on hold until then after a failed try
    qint64 scanAtUs = 0; // empty: looked at again then
    bool fresh = true; // the first claim of a run ignores the backoff of an earlier one
    std::map<QByteArray, CURL *> handles;
};

struct Transfer
{
    ~Transfer() { curl_slist_free_all(headers); }

    Lane *lane = nullptr;
    OutboxEntry entry;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    QByteArray retryAfter;
};

size_t headerLine(char *buffer, size_t size, size_t count, void *data)
{
    auto *transfer = static_cast<Transfer *>(data);
    const QByteArray line = QByteArray::fromRawData(buffer, int(size * count));
    // A literal, not a static object: a thread still running at the exit must find nothing
    // of its own destroyed.
    constexpr char name[] = "retry-after:";
    constexpr int nameSize = int(sizeof name - 1);
    if (line.startsWith("HTTP/"))
        transfer->retryAfter.clear(); // a new answer, after an interim one
    else if (line.size() > nameSize && qstrnicmp(line.constData(), name, nameSize) == 0)
        transfer->retryAfter = line.mid(nameSize).trimmed();
    return size * count;
}

bool append(curl_slist **list, const QByteArray &header)
{
    curl_slist *longer = curl_slist_append(*list, header.constData());
    if (!longer)
        return false;
    *list = longer;
    return true;
}

class Loop
{
public:
    explicit Loop(std::shared_ptr<SenderControl> control);
    ~Loop();

    // Until the stop, or in a flush until nothing is due.
    void run();
    bool opened() const { return wasOpened; }

private:
    bool stopping(SteadyClock::time_point *deadline);
    bool leave();
    void maintain(qint64 nowUs);
    void collect(qint64 nowUs);
    void exchange(qint64 nowUs, unsigned storedLanes);
    void startTransfers(qint64 nowUs);
    bool start(Lane &lane);
    CURL *handleFor(Lane &lane, const QByteArray &url);
    void holdLane(Lane &lane, qint64 untilUs);
    void note(const Outbox::Settlement &settlement, int tries, qint64 nowUs) const;
    bool busy() const;
    long waitMs(qint64 nowUs, SteadyClock::time_point deadline, bool isStopping) const;
    void finish();

    std::shared_ptr<SenderControl> control;
    Outbox outbox;
    QByteArray owner;
    std::array<Lane, 3> lanes;
    std::vector<Outbox::Settlement> unsettled;
    qint64 outboxRetryAtUs = 0;
    qint64 maintainAtUs = 0;
    bool wasOpened = false;
    std::mt19937_64 random;
};

Loop::Loop(std::shared_ptr<SenderControl> shared)
    : control(std::move(shared))
    , random(std::random_device()())
{
    for (size_t i = 0; i < lanes.size(); ++i)
        lanes[i].operation = operations[i];
    owner = QByteArray::number(qlonglong(::getpid())) + '-'
        + QByteArray::number(qulonglong(random()), 16);
    outbox.setGiveUp([this] {
        SteadyClock::time_point deadline;
        return stopping(&deadline) && SteadyClock::now() >= deadline + settleGrace;
    });
}

Loop::~Loop()
{
    for (Lane &lane : lanes) {
        if (lane.transfer)
            curl_multi_remove_handle(control->multi, lane.transfer->easy);
        lane.transfer.reset();
        for (auto &handle : lane.handles)
            curl_easy_cleanup(handle.second);
    }
}

bool Loop::stopping(SteadyClock::time_point *deadline)
{
    std::lock_guard<std::mutex> locker(control->lock);
    *deadline = control->deadline;
    return control->stopping;
}

bool Loop::leave()
{
    // Decided under the lock that resume() takes: a stop taken back meanwhile keeps the loop.
    std::lock_guard<std::mutex> locker(control->lock);
    if (!control->stopping)
        return false;
    control->leaving = true;
    return true;
}

void Loop::run()
{
    if (!control->multi)
        return;
    // An outbox that cannot be opened yet (none stored so far, a full disk, a file in the way)
    // is tried again every second, and at once when a send has stored an entry, until the stop.
    while (!outbox.open(control->path, Outbox::Purpose::Deliver)) {
        SteadyClock::time_point deadline;
        if (stopping(&deadline) && leave())
            return;
        control->waiting = allLanes;
        curl_multi_poll(control->multi, nullptr, 0, int(outboxRetryUs / 1000), nullptr);
        if (stopping(&deadline) && leave())
            return;
    }
    wasOpened = true;

    for (;;) {
        SteadyClock::time_point deadline;
        const bool isStopping = stopping(&deadline);
        if (isStopping && SteadyClock::now() >= deadline && leave())
            break;
        const qint64 nowUs = WallClock::nowUs();
        if (!isStopping && nowUs >= maintainAtUs)
            maintain(nowUs);

        collect(nowUs);
        exchange(nowUs, control->stored.exchange(0));
        startTransfers(nowUs);
        // In a flush, or once stopping: nothing in flight and nothing more due.
        if (isStopping && !busy() && leave())
            break;

        curl_multi_poll(control->multi, nullptr, 0, int(waitMs(nowUs, deadline, isStopping)),
                        nullptr);
        int running = 0;
        curl_multi_perform(control->multi, &running);
    }
    finish();
}

void Loop::maintain(qint64 nowUs)
{
    maintainAtUs = nowUs + maintenanceUs;
    outbox.releaseLeasesOf(ownerGone, nowUs);
    outbox.expire(nowUs);
}

void Loop::collect(qint64 nowUs)
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(control->multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Transfer *transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (!transfer)
            continue;
        const CURLcode code = message->data.result;
        long status = 0;
        if (code == CURLE_OK)
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(control->multi, message->easy_handle);

        Lane &lane = *transfer->lane;
        Outbox::Settlement settlement;
        settlement.seq = transfer->entry.seq;
        settlement.id = transfer->entry.id;
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            settlement.kind = Outbox::Settlement::Release;
            qCWarning(ambervaneDelivery, "%s: in flight at the stop, aborted; the entry stays",
                      lane.operation.constData());
        } else {
            settlement.error = lane.operation + ": " + DeliveryRules::errorText(code, status);
            switch (DeliveryRules::outcome(code, status)) {
            case DeliveryRules::Delivered:
                settlement.kind = Outbox::Settlement::Delivered;
                break;
            case DeliveryRules::Rejected:
                settlement.kind = Outbox::Settlement::Rejected;
                break;
            case DeliveryRules::Retry: {
                const qint64 retryAfter = DeliveryRules::retryAfterMs(
                    transfer->retryAfter, QDateTime::currentDateTimeUtc());
                const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(random);
                const qint64 delayMs =
                    DeliveryRules::retryDelayMs(transfer->entry.attempts + 1, retryAfter, unit);
                settlement.kind = Outbox::Settlement::Retry;
                settlement.nextAttemptUs = nowUs + delayMs * 1000;
                break;
            }
            }
        }
        note(settlement, transfer->entry.attempts + 1, nowUs);
        unsettled.push_back(settlement);
        if (settlement.kind == Outbox::Settlement::Retry)
            holdLane(lane, settlement.nextAttemptUs);
        lane.transfer.reset();
    }
}

void Loop::note(const Outbox::Settlement &settlement, int tries, qint64 nowUs) const
{
    // The operation and the answer only: nothing of the request, its URL or its entry.
    switch (settlement.kind) {
    case Outbox::Settlement::Retry:
        qCWarning(ambervaneDelivery, "%s (try %d); next try in %lld ms",
                  settlement.error.constData(), tries,
                  static_cast<long long>((settlement.nextAttemptUs - nowUs) / 1000));
        break;
    case Outbox::Settlement::Rejected:
        qCWarning(ambervaneDelivery, "%s: rejected, the entry is dropped",
                  settlement.error.constData());
        break;
    case Outbox::Settlement::Delivered:
    case Outbox::Settlement::Release:
        break;
    }
}

void Loop::holdLane(Lane &lane, qint64 untilUs)
{
    // The rest of the batch goes back, for the order's sake: nothing of this operation passes
    // the entry that failed.
    lane.retryAtUs = untilUs;
    for (const OutboxEntry &entry : lane.batch) {
        Outbox::Settlement release;
        release.seq = entry.seq;
        release.id = entry.id;
        unsettled.push_back(release);
    }
    lane.batch.clear();
}

void Loop::exchange(qint64 nowUs, unsigned storedLanes)
{
    if (nowUs < outboxRetryAtUs) {
        control->stored.fetch_or(storedLanes);
        return;
    }
    std::vector<Lane *> claiming;
    for (size_t i = 0; i < lanes.size(); ++i) {
        Lane &lane = lanes[i];
        const unsigned bit = 1u << i;
        if (lane.transfer || !lane.batch.empty() || nowUs < lane.retryAtUs
            || (nowUs < lane.scanAtUs && !(storedLanes & bit)))
            continue;
        // Said before the look, and taken back only once entries are claimed: a store that
        // the look or the claim misses sees it and wakes the thread.
        control->waiting.fetch_or(bit);
        // Looked at outside a transaction, so that an idle sender takes no write lock.
        const Outbox::Head head = outbox.head(lane.operation, owner, nowUs);
        if (!head.exists) {
            lane.scanAtUs = nowUs + idleRescanUs;
        } else if (!lane.fresh && head.nextAttemptUs > nowUs) {
            // On hold: new entries wait behind the one that failed.
            lane.retryAtUs = head.nextAttemptUs;
            control->waiting.fetch_and(~bit);
        } else {
            claiming.push_back(&lane);
        }
    }
    if (unsettled.empty() && claiming.empty())
        return;

    bool ok = outbox.begin();
    for (const Outbox::Settlement &settlement : unsettled)
        ok = ok && outbox.settle(settlement, owner, nowUs);
    for (Lane *lane : claiming) {
        if (!ok)
            break;
        const qint64 dueByUs = lane->fresh ? std::numeric_limits<qint64>::max() : nowUs;
        const QVector<OutboxEntry> claimed =
            outbox.claim(lane->operation, owner, nowUs, dueByUs, batchSize);
        lane->batch.assign(claimed.begin(), claimed.end());
        lane->leaseUntilUs = nowUs + DeliveryRules::leaseMs * 1000;
        // A lane that found entries looks again as soon as its batch is through.
        lane->scanAtUs = claimed.isEmpty() ? nowUs + idleRescanUs : 0;
    }
    if (ok && outbox.commit()) {
        unsettled.clear();
        for (Lane *lane : claiming) {
            lane->fresh = false;
            if (!lane->batch.empty())
                control->waiting.fetch_and(~(1u << (lane - lanes.data())));
        }
        return;
    }
    // Nothing of it happened: the settlements wait, the claims are void.
    outbox.rollback();
    for (Lane *lane : claiming)
        lane->batch.clear();
    outboxRetryAtUs = nowUs + outboxRetryUs;
}

void Loop::startTransfers(qint64 nowUs)
{
    // A transfer only starts once the one before it in its lane is settled for good, so a
    // kill leaves at most one delivered entry per operation behind in the outbox.
    if (!unsettled.empty())
        return;
    for (Lane &lane : lanes) {
        if (lane.transfer || lane.batch.empty() || nowUs < lane.retryAtUs)
            continue;
        if (lane.leaseUntilUs - nowUs < leaseReserveUs) {
            // Claimed anew, the batch included, on the next round.
            lane.batch.clear();
            lane.scanAtUs = 0;
            continue;
        }
        if (!start(lane))
            holdLane(lane, nowUs + outboxRetryUs);
    }
}

bool Loop::start(Lane &lane)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->lane = &lane;
    transfer->entry = lane.batch.front();
    const OutboxEntry &entry = transfer->entry;
    transfer->easy = handleFor(lane, entry.url);
    if (!transfer->easy)
        return false;
    // No "Expect: 100-continue": libcurl would wait for it before sending a large body.
    if (!append(&transfer->headers, "Content-Type: " + entry.contentType)
        || !append(&transfer->headers, "Idempotency-Key: " + entry.id)
        || !append(&transfer->headers, "Expect:"))
        return false;

    CURL *easy = transfer->easy;
    bool set = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers) == CURLE_OK;
    set = set
        && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(entry.body.size()))
            == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, entry.body.constData()) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get()) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK;
    if (!set || curl_multi_add_handle(control->multi, easy) != CURLM_OK)
        return false;
    lane.batch.pop_front();
    lane.transfer = std::move(transfer);
    return true;
}

CURL *Loop::handleFor(Lane &lane, const QByteArray &url)
{
    const auto found = lane.handles.find(url);
    if (found != lane.handles.end())
        return found->second;
    if (lane.handles.size() >= handlesPerOperation) {
        for (auto &handle : lane.handles)
            curl_easy_cleanup(handle.second);
        lane.handles.clear();
    }
    CURL *easy = curl_easy_init();
    if (!easy)
        return nullptr;
    bool set = curl_easy_setopt(easy, CURLOPT_URL, url.constData()) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
    set = set && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
#else
    set = set
        && curl_easy_setopt(easy, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS))
            == CURLE_OK;
#endif
    set = set && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L) == CURLE_OK;
    set = set
        && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                            long(DeliveryRules::senderConnectTimeoutMs))
            == CURLE_OK;
    set = set
        && curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(DeliveryRules::senderTimeoutMs))
            == CURLE_OK;
    set = set
        && curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS)) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerLine) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_XFERINFODATA, control.get()) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075700
    // An abort during a name lookup does not wait for the lookup's thread.
    set = set && curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK;
#endif
    if (!set) {
        curl_easy_cleanup(easy);
        return nullptr;
    }
    lane.handles.emplace(url, easy);
    return easy;
}

bool Loop::busy() const
{
    const qint64 nowUs = WallClock::nowUs();
    for (const Lane &lane : lanes) {
        if (lane.transfer || (!lane.batch.empty() && nowUs >= lane.retryAtUs))
            return true;
    }
    return !unsettled.empty() && nowUs >= outboxRetryAtUs;
}

long Loop::waitMs(qint64 nowUs, SteadyClock::time_point deadline, bool isStopping) const
{
    // Nothing starts while a settlement waits for the outbox.
    const bool canStart = unsettled.empty();
    qint64 untilUs = nowUs + idleRescanUs;
    for (const Lane &lane : lanes) {
        if (lane.transfer)
            continue;
        if (nowUs < lane.retryAtUs)
            untilUs = std::min(untilUs, lane.retryAtUs);
        else if (!lane.batch.empty())
            untilUs = canStart ? nowUs : untilUs;
        else
            untilUs = std::min(untilUs, std::max(lane.scanAtUs, nowUs));
    }
    if (!unsettled.empty())
        untilUs = std::min(untilUs, std::max(outboxRetryAtUs, nowUs));
    if (!isStopping)
        untilUs = std::min(untilUs, maintainAtUs);
    long ms = long(std::max<qint64>(0, (untilUs - nowUs + 999) / 1000));
    if (isStopping) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        ms = std::min<long>(ms, std::max<long>(0, long(left.count()) + 1));
    }
    return ms;
}

void Loop::finish()
{
    // Whatever is still in flight stays for the next run.
    control->abort = true;
    int running = 0;
    curl_multi_perform(control->multi, &running);
    collect(WallClock::nowUs());
    for (Lane &lane : lanes) {
        if (!lane.transfer)
            continue;
        qCWarning(ambervaneDelivery, "%s: in flight at the stop, aborted; the entry stays",
                  lane.operation.constData());
        curl_multi_remove_handle(control->multi, lane.transfer->easy);
        Outbox::Settlement release;
        release.seq = lane.transfer->entry.seq;
        release.id = lane.transfer->entry.id;
        unsettled.push_back(release);
        lane.transfer.reset();
    }
    // What was delivered is noted; every lease of this sender ends.
    const qint64 nowUs = WallClock::nowUs();
    bool ok = outbox.begin();
    for (const Outbox::Settlement &settlement : unsettled) {
        if (settlement.kind != Outbox::Settlement::Release)
            ok = ok && outbox.settle(settlement, owner, nowUs);
    }
    ok = ok && outbox.releaseLeases(owner);
    if (!ok || !outbox.commit())
        outbox.rollback();
    unsettled.clear();
    outbox.close();
}

void runThread(const std::shared_ptr<SenderControl> &control)
{
    {
        Loop loop(control);
        loop.run();
    }
    std::lock_guard<std::mutex> locker(control->lock);
    control->finished = true;
    control->ended.notify_all();
}

} // namespace

Sender::Sender(const QString &outboxPath)
    : control(std::make_shared<SenderControl>(outboxPath))
{ }

Sender::~Sender()
{
    stop(0);
}

bool Sender::start()
{
    if (thread.joinable() || !control->multi)
        return false;
    try {
        std::shared_ptr<SenderControl> shared = control;
        thread = std::thread([shared] { runThread(shared); });
    } catch (...) {
        return false;
    }
    return true;
}

bool Sender::resume()
{
    if (!thread.joinable())
        return false;
    std::lock_guard<std::mutex> locker(control->lock);
    if (control->leaving || control->finished)
        return false;
    control->stopping = false;
    return true;
}

bool Sender::hasEnded() const
{
    if (!thread.joinable())
        return true;
    std::lock_guard<std::mutex> locker(control->lock);
    return control->finished;
}

void Sender::wake(const QByteArray &operation)
{
    const unsigned bit = laneBit(operation);
    control->stored.fetch_or(bit);
    // Only a lane that sleeps for want of entries needs the thread woken, and only once.
    if (control->waiting.fetch_and(~bit) & bit)
        control->wake();
}

void Sender::requestStop(int flushMs)
{
    {
        std::lock_guard<std::mutex> locker(control->lock);
        if (!control->stopping) {
            control->stopping = true;
            control->deadline = SteadyClock::now() + std::chrono::milliseconds(flushMs);
        }
    }
    control->wake();
}

void Sender::awaitStop()
{
    if (!thread.joinable())
        return;
    std::unique_lock<std::mutex> locker(control->lock);
    const SteadyClock::time_point until =
        control->deadline + std::chrono::milliseconds(stopMarginMs);
    const bool ended =
        control->ended.wait_until(locker, until, [this] { return control->finished; });
    locker.unlock();
    if (ended)
        thread.join();
    else
        thread.detach();
}

bool Sender::flush(const QString &outboxPath, int boundMs)
{
    auto control = std::make_shared<SenderControl>(outboxPath);
    {
        std::lock_guard<std::mutex> locker(control->lock);
        control->stopping = true;
        control->deadline = SteadyClock::now() + std::chrono::milliseconds(boundMs);
    }
    Loop loop(control);
    loop.run();
    return loop.opened();
}

} // namespace Ambervane
