#include "sender.h"

#include "ambervanelogging.h"
#include "clientid.h"
#include "deliveryrules.h"
#include "ga4batch.h"
#include "ga4delivery.h"
#include "ga4endpoint.h"
#include "httppost.h"
#include "operationnames.h"
#include "outbox.h"
#include "reportheaders.h"
#include "transportsettings.h"
#include "useragent.h"
#include "wallclock.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUrl>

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
    explicit SenderControl(const SenderSettings &settings)
        : path(settings.outboxPath)
        , multi(HttpPost::globalInit() ? curl_multi_init() : nullptr)
        , journalPath(settings.journalPath)
        , apiSecret(settings.ga4ApiSecret)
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
    QString journalPath;
    QByteArray apiSecret;

    // Set once the deadline has passed: the progress callback aborts every transfer.
    std::atomic<bool> abort{false};
    // Per lane (bit i: operations[i]): entries were stored since the thread last looked, and
    // the lane found none and sleeps until a store says otherwise.
    std::atomic<unsigned> stored{0};
    std::atomic<unsigned> waiting{allLanes};
};

namespace {

// How many entries of an operation a sender claims at once: enough for one full request of
// Measurement Protocol events.
constexpr int batchSize = Ga4Batch::maxEvents;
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
// Measurement Protocol entries wait this long while the sender has no API secret for them.
constexpr qint64 noSecretHoldUs = maintenanceUs;
constexpr char jsonType[] = "application/json";

// Answers are dropped, but those of a validation server, which are kept for the journal.
size_t take(char *data, size_t size, size_t count, void *kept)
{
    if (kept)
        HttpPost::keep(static_cast<QByteArray *>(kept), data, size * count);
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
    // What it carries: one entry, or the Measurement Protocol events of one request.
    std::vector<OutboxEntry> entries;
    QByteArray body;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    QByteArray retryAfter;
    bool validation = false; // to a validation server: the answer goes to the journal
    QString shownUrl; // validation: without the API secret
    QByteArray answer;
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
    enum class Start { Started, Failed, Deferred };
    Start start(Lane &lane, qint64 nowUs);
    // The front entries of the lane that go into the next Measurement Protocol request.
    Start prepareMeasurement(Lane &lane, Transfer &transfer, QByteArray *url, qint64 nowUs);
    CURL *handleFor(Lane &lane, const QByteArray &url);
    // When the report was made, and the installation that made it, for the own backend.
    bool appendReportHeaders(Transfer &transfer);
    void holdLane(Lane &lane, qint64 untilUs);
    void journalAnswer(const Transfer &transfer, long status) const;
    // One diagnostic line for the end of a try of the given number of entries.
    void note(const Outbox::Settlement &settlement, const QByteArray &failure, int tries,
              int entries, qint64 nowUs) const;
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
    QByteArray clientId; // for the own backend's reports, read on their first request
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
        const OutboxEntry &front = transfer->entries.front();
        Outbox::Settlement settlement;
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            settlement.kind = Outbox::Settlement::Release;
            qCWarning(ambervaneDelivery, "%s: in flight at the stop, aborted; the entry stays",
                      lane.operation.constData());
        } else {
            if (code == CURLE_OK && transfer->validation)
                journalAnswer(*transfer, status);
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
                    DeliveryRules::retryDelayMs(front.attempts + 1, retryAfter, unit);
                settlement.kind = Outbox::Settlement::Retry;
                settlement.nextAttemptUs = nowUs + delayMs * 1000;
                break;
            }
            }
        }
        note(settlement, lane.operation + ": " + DeliveryRules::failureText(code, status),
             front.attempts + 1, int(transfer->entries.size()), nowUs);
        // Every entry of a request ends alike: a batch is delivered, rejected or tried again
        // as a whole.
        for (const OutboxEntry &entry : transfer->entries) {
            settlement.seq = entry.seq;
            settlement.id = entry.id;
            unsettled.push_back(settlement);
        }
        if (settlement.kind == Outbox::Settlement::Retry)
            holdLane(lane, settlement.nextAttemptUs);
        lane.transfer.reset();
    }
}

void Loop::journalAnswer(const Transfer &transfer, long status) const
{
    QString journalPath;
    {
        std::lock_guard<std::mutex> locker(control->lock);
        journalPath = control->journalPath;
    }
    Ga4Delivery::Answer answer;
    answer.url = transfer.shownUrl;
    answer.status = status;
    answer.events = int(transfer.entries.size());
    answer.body = transfer.answer;
    Ga4Delivery::journalAnswer(journalPath, answer);
}

void Loop::note(const Outbox::Settlement &settlement, const QByteArray &failure, int tries,
                int entries, qint64 nowUs) const
{
    // The operation and the answer only: nothing of the request, its URL or its entry.
    switch (settlement.kind) {
    case Outbox::Settlement::Retry:
        if (entries == 1) {
            qCWarning(ambervaneDelivery, "%s (try %d); next try in %lld ms", failure.constData(),
                      tries, static_cast<long long>((settlement.nextAttemptUs - nowUs) / 1000));
        } else {
            qCWarning(ambervaneDelivery, "%s (try %d, %d entries); next try in %lld ms",
                      failure.constData(), tries, entries,
                      static_cast<long long>((settlement.nextAttemptUs - nowUs) / 1000));
        }
        break;
    case Outbox::Settlement::Rejected:
        if (entries == 1)
            qCWarning(ambervaneDelivery, "%s: rejected, the entry is dropped", failure.constData());
        else
            qCWarning(ambervaneDelivery, "%s: rejected, its %d entries are dropped",
                      failure.constData(), entries);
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
        if (start(lane, nowUs) == Start::Failed)
            holdLane(lane, nowUs + outboxRetryUs);
    }
}

Loop::Start Loop::start(Lane &lane, qint64 nowUs)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->lane = &lane;
    const OutboxEntry &front = lane.batch.front();
    QByteArray url = front.url;
    QByteArray contentType = front.contentType;
    const bool measurement = lane.operation == OperationNames::ga4Hit
        && Ga4Endpoint::isMeasurementProtocol(QUrl::fromEncoded(front.url));
    if (measurement) {
        const Start prepared = prepareMeasurement(lane, *transfer, &url, nowUs);
        if (prepared != Start::Started)
            return prepared;
        contentType = jsonType;
    } else {
        transfer->entries.push_back(front);
        transfer->body = front.body;
    }
    QVector<QByteArray> ids;
    for (const OutboxEntry &entry : transfer->entries)
        ids.append(entry.id);

    transfer->easy = handleFor(lane, url);
    if (!transfer->easy)
        return Start::Failed;
    // No "Expect: 100-continue": libcurl would wait for it before sending a large body.
    if (!append(&transfer->headers, "Content-Type: " + contentType)
        || !append(&transfer->headers, "Idempotency-Key: " + Ga4Delivery::requestKey(ids))
        || !append(&transfer->headers, "Expect:"))
        return Start::Failed;
    if (lane.operation == OperationNames::reportJson && !appendReportHeaders(*transfer))
        return Start::Failed;

    CURL *easy = transfer->easy;
    bool set = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers) == CURLE_OK;
    set = set
        && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer->body.size()))
            == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.constData()) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get()) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK;
    set = set
        && curl_easy_setopt(easy, CURLOPT_WRITEDATA,
                            transfer->validation ? &transfer->answer : nullptr)
            == CURLE_OK;
    if (!set || curl_multi_add_handle(control->multi, easy) != CURLM_OK)
        return Start::Failed;

    // What the transfer carries leaves the batch; the rest keeps its order.
    std::deque<OutboxEntry> rest;
    for (OutboxEntry &entry : lane.batch) {
        const bool carried =
            std::any_of(transfer->entries.cbegin(), transfer->entries.cend(),
                        [&entry](const OutboxEntry &taken) { return taken.seq == entry.seq; });
        if (!carried)
            rest.push_back(std::move(entry));
    }
    lane.batch.swap(rest);
    lane.transfer = std::move(transfer);
    return Start::Started;
}

Loop::Start Loop::prepareMeasurement(Lane &lane, Transfer &transfer, QByteArray *url, qint64 nowUs)
{
    QByteArray secret;
    {
        std::lock_guard<std::mutex> locker(control->lock);
        secret = control->apiSecret;
    }
    if (secret.isEmpty()) {
        // Not the entries' fault: they wait for a sender that has the secret.
        qCWarning(ambervaneDelivery,
                  "%s: no API secret to send Measurement Protocol entries with; they wait",
                  lane.operation.constData());
        holdLane(lane, nowUs + noSecretHoldUs);
        return Start::Deferred;
    }

    const QVector<OutboxEntry> claimed(lane.batch.cbegin(), lane.batch.cend());
    const Ga4Delivery::Request request = Ga4Delivery::next(claimed);
    if (!request.damaged.isEmpty()) {
        // They can never be sent; the next round starts the request without them.
        for (const int index : request.damaged) {
            Outbox::Settlement rejected;
            rejected.kind = Outbox::Settlement::Rejected;
            rejected.seq = claimed.at(index).seq;
            rejected.id = claimed.at(index).id;
            rejected.error = lane.operation + ": the entry holds no Measurement Protocol event";
            note(rejected, rejected.error, claimed.at(index).attempts + 1, 1, nowUs);
            unsettled.push_back(rejected);
        }
        std::deque<OutboxEntry> rest;
        for (int i = 0; i < claimed.size(); ++i) {
            if (!request.damaged.contains(i))
                rest.push_back(claimed.at(i));
        }
        lane.batch.swap(rest);
        return Start::Deferred;
    }

    for (const int index : request.picked)
        transfer.entries.push_back(claimed.at(index));
    transfer.body = request.body;
    const QUrl stored = QUrl::fromEncoded(claimed.first().url);
    transfer.validation = Ga4Endpoint::isValidation(stored);
    transfer.shownUrl = Ga4Endpoint::shown(stored);
    *url = Ga4Endpoint::withSecret(stored, QString::fromUtf8(secret)).toEncoded();
    return Start::Started;
}

bool Loop::appendReportHeaders(Transfer &transfer)
{
    const OutboxEntry &entry = transfer.entries.front();
    if (!append(&transfer.headers,
                QByteArray(ReportHeaders::madeAt) + ": "
                    + ReportHeaders::madeAtValue(entry.createdUs)))
        return false;
    if (clientId.isEmpty()) {
        QString journalPath;
        {
            std::lock_guard<std::mutex> locker(control->lock);
            journalPath = control->journalPath;
        }
        if (!journalPath.isEmpty())
            clientId = ClientId::obtain(QFileInfo(journalPath).absolutePath());
    }
    // Without an id the backend counts no installation for the report, which still goes.
    return clientId.isEmpty()
        || append(&transfer.headers, QByteArray(ReportHeaders::clientId) + ": " + clientId);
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
    bool set = HttpPost::setCommonOptions(easy, url, long(DeliveryRules::senderConnectTimeoutMs),
                                          long(DeliveryRules::senderTimeoutMs));
    set = set
        && curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS)) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, take) == CURLE_OK;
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
        for (const OutboxEntry &entry : lane.transfer->entries) {
            Outbox::Settlement release;
            release.seq = entry.seq;
            release.id = entry.id;
            unsettled.push_back(release);
        }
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

SenderSettings SenderSettings::from(const TransportSettings &settings)
{
    SenderSettings made;
    made.outboxPath = settings.outboxPath;
    made.journalPath = settings.journalPath;
    made.ga4ApiSecret = settings.ga4ApiSecret;
    return made;
}

Sender::Sender(const SenderSettings &settings)
    : control(std::make_shared<SenderControl>(settings))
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

void Sender::configure(const SenderSettings &settings)
{
    std::lock_guard<std::mutex> locker(control->lock);
    control->journalPath = settings.journalPath;
    control->apiSecret = settings.ga4ApiSecret;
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

bool Sender::flush(const SenderSettings &settings, int boundMs)
{
    auto control = std::make_shared<SenderControl>(settings);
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
