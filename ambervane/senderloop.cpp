// The sender's loop: lanes, claims, transfers, settlements and the stop.
#include "senderloop.h"

#include "ambervanelogging.h"
#include "clientid.h"
#include "deliveryrules.h"
#include "ga4batch.h"
#include "ga4delivery.h"
#include "ga4endpoint.h"
#include "httppost.h"
#include "operationnames.h"
#include "outboxfile.h"
#include "reportheaders.h"
#include "sendercontrol.h"
#include "sendertransfer.h"
#include "sentrecordbook.h"
#include "wallclock.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <limits>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace Ambervane {

namespace {

// How many entries of a lane a sender claims at once: enough for one full request of
// Measurement Protocol events.
constexpr int batchSize = Ga4Batch::maxEvents;
// How long the oldest Measurement Protocol event waits for others to share its request.
constexpr qint64 batchLingerUs = 25 * 1000;
// How often a lane without entries is looked at again, and the outbox for new lanes: other
// processes store too. The stores of this process wake the thread; the rest of the time it
// sleeps, so an idle host pays about one wake-up in six seconds.
constexpr qint64 idleRescanUs = 6 * 1000 * 1000;
// A wake-up for other work this close before the next look for new lanes takes that look
// along, so that the looks stay at least five seconds apart and need no wake-up of their own.
constexpr qint64 rescanEarlyUs = 1000 * 1000;
// How often leases of gone processes and entries past their age are cleared.
constexpr qint64 maintenanceUs = qint64(60) * 1000 * 1000;
// A lane without entries for this long is forgotten until a store names it again.
constexpr qint64 forgetIdleLaneUs = maintenanceUs;
// After the outbox could not be written, the next try.
constexpr qint64 outboxRetryUs = 1000 * 1000;
// How often a full disk is said while it stays full.
constexpr qint64 fullNoticeUs = maintenanceUs;
// A claim is renewed before a request could outlast it.
constexpr qint64 leaseReserveUs = (qint64(DeliveryRules::senderTimeoutMs) + 5000) * 1000;
// After the deadline, the time left to note what was delivered and to release the rest.
constexpr auto settleGrace = std::chrono::milliseconds(20);
// Measurement Protocol entries wait this long while the sender has no API secret for them.
constexpr qint64 noSecretHoldUs = maintenanceUs;
// Literals, not static objects: a thread still running at the exit must find nothing of its
// own destroyed.
constexpr char jsonType[] = "application/json";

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

size_t headerLine(char *buffer, size_t size, size_t count, void *data)
{
    auto *transfer = static_cast<SenderTransfer *>(data);
    const QByteArray line = QByteArray::fromRawData(buffer, int(size * count));
    constexpr char retryAfter[] = "retry-after:";
    constexpr int retryAfterSize = int(sizeof retryAfter - 1);
    constexpr char location[] = "location:";
    constexpr int locationSize = int(sizeof location - 1);
    if (line.startsWith("HTTP/")) {
        // A new answer, after an interim one.
        transfer->retryAfter.clear();
        transfer->location.clear();
    } else if (line.size() > retryAfterSize
               && qstrnicmp(line.constData(), retryAfter, retryAfterSize) == 0) {
        transfer->retryAfter = line.mid(retryAfterSize).trimmed();
    } else if (line.size() > locationSize
               && qstrnicmp(line.constData(), location, locationSize) == 0) {
        transfer->location = line.mid(locationSize).trimmed();
    }
    return size * count;
}

Outbox::Settlement settlementOf(const OutboxEntry &entry, Outbox::Settlement::Kind kind)
{
    Outbox::Settlement settlement;
    settlement.kind = kind;
    settlement.seq = entry.seq;
    settlement.id = entry.id;
    return settlement;
}

} // namespace

SenderLoop::SenderLoop(std::shared_ptr<SenderControl> shared)
    : control(std::move(shared))
    , random(std::random_device()())
{
    owner = QByteArray::number(qlonglong(::getpid())) + '-'
        + QByteArray::number(qulonglong(random()), 16);
    outbox.setGiveUp([this] {
        Steady::time_point deadline;
        return stopping(&deadline) && Steady::now() >= deadline + settleGrace;
    });
}

SenderLoop::~SenderLoop()
{
    for (auto &entry : lanes) {
        for (const auto &transfer : entry.second->transfers)
            curl_multi_remove_handle(control->multi, transfer->handle.get());
        entry.second->transfers.clear();
    }
}

bool SenderLoop::stopping(Steady::time_point *deadline)
{
    std::lock_guard<std::mutex> locker(control->lock);
    *deadline = control->deadline;
    return control->stopping;
}

bool SenderLoop::leave()
{
    // Decided under the lock that resume() takes: a stop taken back meanwhile keeps the loop.
    std::lock_guard<std::mutex> locker(control->lock);
    if (!control->stopping)
        return false;
    control->leaving = true;
    return true;
}

bool SenderLoop::openOutbox()
{
    if (!outbox.open(control->path, Outbox::Purpose::Deliver))
        return false;
    clock = outbox.clock();
    return true;
}

void SenderLoop::run()
{
    if (!control->multi)
        return;
    // An outbox that cannot be opened yet (none stored so far, a full disk, a file in the way)
    // is tried again every second, and at once when a send has stored an entry, until the stop.
    while (!openOutbox()) {
        Steady::time_point deadline;
        if (stopping(&deadline) && leave())
            return;
        {
            std::lock_guard<std::mutex> locker(control->lock);
            control->sleeping.clear(); // unknown lanes wake the thread
        }
        curl_multi_poll(control->multi, nullptr, 0, int(outboxRetryUs / 1000), nullptr);
        if (stopping(&deadline) && leave())
            return;
    }
    wasOpened = true;
    // A file damaged while no sender ran is found before anything is claimed from it.
    if (!outbox.quickCheck() && outbox.problem() == Outbox::Problem::Damaged)
        repair();

    for (;;) {
        Steady::time_point deadline;
        const bool isStopping = stopping(&deadline);
        if (isStopping && Steady::now() >= deadline && leave())
            break;
        const qint64 nowUs = clock.nowUs();
        if (nowUs + rescanEarlyUs >= discoverAtUs)
            discoverLanes(nowUs);
        if (!isStopping && nowUs >= maintainAtUs)
            maintain(nowUs);

        collect(nowUs);
        takeStoredLanes();
        exchange(nowUs);
        startTransfers(nowUs);
        // In a flush, or once stopping: nothing in flight and nothing more due.
        const bool working = busy(clock.nowUs());
        if (isStopping && !working && leave())
            break;
        // The log into the file when there is a moment, or when it has grown large: never
        // on a send's thread, never per delivery.
        if (outbox.walFrames() >= Outbox::checkpointFrames
            || (!working && outbox.walFrames() >= Outbox::idleCheckpointFrames))
            outbox.checkpoint();

        curl_multi_poll(control->multi, nullptr, 0, int(waitMs(nowUs, deadline, isStopping)),
                        nullptr);
        int running = 0;
        curl_multi_perform(control->multi, &running);
    }
    finish();
}

void SenderLoop::maintain(qint64 nowUs)
{
    maintainAtUs = nowUs + maintenanceUs;
    // Another process may have set a damaged file aside and made a fresh one.
    if (OutboxFile::identity(control->path) != outbox.identity()) {
        outbox.close();
        if (!openOutbox()) {
            outboxRetryAtUs = nowUs + outboxRetryUs;
            maintainAtUs = nowUs + outboxRetryUs;
            return;
        }
    }
    if (!outbox.releaseLeasesOf(ownerGone, nowUs) || !outbox.expire(nowUs))
        afterFailure("maintenance");
    dropOrphans(nowUs);
    // Lanes that have had nothing for a while are forgotten, their connections closed.
    for (auto it = lanes.begin(); it != lanes.end();) {
        SenderLane &lane = *it->second;
        if (!lane.hasOut() && lane.batch.empty() && lane.idleSinceUs >= 0
            && nowUs - lane.idleSinceUs >= forgetIdleLaneUs) {
            std::lock_guard<std::mutex> locker(control->lock);
            control->sleeping.erase(lane.key);
            it = lanes.erase(it);
        } else {
            ++it;
        }
    }
}

void SenderLoop::dropOrphans(qint64 nowUs)
{
    // A lane whose URL is no longer configured for its operation (an old report_url, a typo)
    // is still tried for a while, then its entries go.
    const SenderSettings settings = control->currentSettings();
    if (!settings.knowsConfiguration())
        return;
    for (const auto &entry : lanes) {
        const OutboxLane &lane = entry.first;
        if (settings.configures(lane))
            continue;
        qint64 removed = 0;
        if (!outbox.orphan(lane, nowUs - settings.orphanGraceMs * 1000, &removed)) {
            afterFailure("dropping orphaned entries");
            return;
        }
        if (removed > 0)
            qCWarning(ambervaneDelivery,
                      "%s: %lld entries to a URL no longer configured dropped after their grace "
                      "period",
                      lane.operation.constData(), static_cast<long long>(removed));
    }
}

void SenderLoop::discoverLanes(qint64 nowUs)
{
    discoverAtUs = nowUs + idleRescanUs;
    const QByteArray application = control->currentSettings().application;
    const QVector<OutboxLane> found = outbox.lanes(application);
    if (outbox.problem() != Outbox::Problem::None && found.isEmpty()) {
        afterFailure("a look for lanes");
        return;
    }
    for (const OutboxLane &key : found) {
        SenderLane &lane = laneFor(key);
        if (lane.idleSinceUs >= 0)
            lane.scanAtUs = 0;
    }
}

SenderLane &SenderLoop::laneFor(const OutboxLane &key)
{
    auto found = lanes.find(key);
    if (found == lanes.end()) {
        const bool measurement = key.operation == OperationNames::ga4Hit
            && Ga4Endpoint::isMeasurementProtocol(QUrl::fromEncoded(key.url));
        found = lanes
                    .emplace(key,
                             std::make_unique<SenderLane>(key, measurement,
                                                          control->currentSettings().laneRequests))
                    .first;
        std::lock_guard<std::mutex> locker(control->lock);
        control->sleeping[key] = false;
    }
    return *found->second;
}

void SenderLoop::takeStoredLanes()
{
    std::set<OutboxLane> stored;
    bool suspected = false;
    {
        std::lock_guard<std::mutex> locker(control->lock);
        stored.swap(control->stored);
        std::swap(suspected, control->damageSuspected);
    }
    // A store found the file damaged: checked now, set aside if it is.
    if (suspected && outbox.isOpen() && !outbox.quickCheck()
        && outbox.problem() == Outbox::Problem::Damaged)
        repair();
    for (const OutboxLane &key : stored) {
        // Another application's entries are not this sender's to send.
        if (!key.application.isEmpty() && key.application != control->currentSettings().application)
            continue;
        laneFor(key).scanAtUs = 0;
    }
}

void SenderLoop::setSleeping(const SenderLane &lane, bool sleeping)
{
    std::lock_guard<std::mutex> locker(control->lock);
    control->sleeping[lane.key] = sleeping;
}

void SenderLoop::collect(qint64 nowUs)
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(control->multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        SenderTransfer *transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (!transfer)
            continue;
        const CURLcode code = message->data.result;
        long status = 0;
        if (code == CURLE_OK)
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(control->multi, message->easy_handle);

        // A 307 or 308 to the same server is followed once, with the same body and key.
        if (code == CURLE_OK && !transfer->redirected) {
            const QByteArray target =
                DeliveryRules::redirectTarget(transfer->url, status, transfer->location);
            if (!target.isEmpty()
                && curl_easy_setopt(message->easy_handle, CURLOPT_URL, target.constData())
                    == CURLE_OK
                && curl_multi_add_handle(control->multi, message->easy_handle) == CURLM_OK) {
                transfer->redirected = true;
                transfer->url = target;
                continue;
            }
        }
        settleTransfer(*transfer, code, status, nowUs);
    }
}

void SenderLoop::settleTransfer(SenderTransfer &transfer, CURLcode code, long status, qint64 nowUs)
{
    SenderLane &lane = *transfer.lane;
    const OutboxEntry &front = transfer.entries.front();
    Outbox::Settlement settlement;
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        settlement.kind = Outbox::Settlement::Release;
        qCWarning(ambervaneDelivery, "%s: in flight at the stop, aborted; the entry stays",
                  lane.key.operation.constData());
    } else {
        if (code == CURLE_OK && transfer.validation)
            journalAnswer(transfer, status);
        settlement.error = lane.key.operation + ": " + DeliveryRules::errorText(code, status);
        switch (DeliveryRules::outcome(code, status)) {
        case DeliveryRules::Delivered:
            settlement.kind = Outbox::Settlement::Delivered;
            SentRecordBook::note(control->currentSettings().sentRecord, lane.key.operation,
                                 transfer.url, transfer.body);
            break;
        case DeliveryRules::Rejected:
            settlement.kind = Outbox::Settlement::Rejected;
            break;
        case DeliveryRules::Retry: {
            const qint64 retryAfter =
                DeliveryRules::retryAfterMs(transfer.retryAfter, QDateTime::currentDateTimeUtc());
            const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(random);
            const qint64 delayMs =
                DeliveryRules::retryDelayMs(front.attempts + 1, retryAfter, unit);
            settlement.kind = Outbox::Settlement::Retry;
            settlement.nextAttemptUs = nowUs + delayMs * 1000;
            break;
        }
        }
    }
    note(settlement, lane.key.operation + ": " + DeliveryRules::failureText(code, status),
         front.attempts + 1, int(transfer.entries.size()), nowUs);
    // Every entry of a request ends alike: a batch is delivered, rejected or tried again as a
    // whole.
    for (const OutboxEntry &entry : transfer.entries) {
        settlement.seq = entry.seq;
        settlement.id = entry.id;
        unsettled.emplace_back(settlement, &lane);
    }
    if (settlement.kind == Outbox::Settlement::Retry)
        holdLane(lane, settlement.nextAttemptUs);
    ++lane.unsettledRequests;
    // Its handle stays with the lane for the next request over the same connection.
    lane.spareHandles.push_back(std::move(transfer.handle));
    const auto done = std::find_if(lane.transfers.begin(), lane.transfers.end(),
                                   [&transfer](const auto &out) { return out.get() == &transfer; });
    if (done != lane.transfers.end())
        lane.transfers.erase(done);
}

void SenderLoop::journalAnswer(const SenderTransfer &transfer, long status)
{
    Ga4Delivery::Answer answer;
    answer.url = transfer.shownUrl;
    answer.status = status;
    answer.events = int(transfer.entries.size());
    answer.body = transfer.answer;
    Ga4Delivery::journalAnswer(control->currentSettings().journalPath, answer);
}

void SenderLoop::note(const Outbox::Settlement &settlement, const QByteArray &failure, int tries,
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
    case Outbox::Settlement::Orphaned:
        break;
    }
}

void SenderLoop::release(const OutboxEntry &entry)
{
    unsettled.emplace_back(settlementOf(entry, Outbox::Settlement::Release), nullptr);
}

void SenderLoop::holdLane(SenderLane &lane, qint64 untilUs)
{
    // The rest of the claim goes back, for the order's sake: nothing of this lane claimed
    // after the entry that failed passes it.
    lane.retryAtUs = untilUs;
    lane.scanAtUs = 0; // looked at again once the hold ends
    dropBatch(lane, true);
}

void SenderLoop::dropBatch(SenderLane &lane, bool releasing)
{
    if (releasing) {
        for (const OutboxEntry &entry : lane.batch)
            release(entry);
    }
    lane.batch.clear();
    lane.batchKey.clear();
    lane.batchBody.clear();
    // The next claim starts after what is still in flight, so that what went back comes next.
    lane.claimedUpToSeq = 0;
    for (const auto &transfer : lane.transfers) {
        for (const OutboxEntry &entry : transfer->entries)
            lane.claimedUpToSeq = std::max(lane.claimedUpToSeq, entry.seq);
    }
}

void SenderLoop::exchange(qint64 nowUs)
{
    if (nowUs < outboxRetryAtUs)
        return;
    std::vector<SenderLane *> claiming;
    for (auto &entry : lanes) {
        SenderLane &lane = *entry.second;
        if (!lane.batch.empty() || nowUs < lane.retryAtUs)
            continue;
        if (lane.unsettledRequests > 0) {
            // Its next entries are looked for after its last outcomes are in.
            claiming.push_back(&lane);
            continue;
        }
        if (!lane.canStart() || nowUs < lane.scanAtUs)
            continue;
        // Said before the look, and taken back only once entries are claimed: a store that the
        // look or the claim misses sees it and wakes the thread.
        setSleeping(lane, true);
        // Looked at outside a transaction, so that an idle sender takes no write lock.
        const Outbox::Head head = outbox.head(lane.key, owner, nowUs, claimAfter(lane));
        if (outbox.problem() != Outbox::Problem::None && !head.exists) {
            afterFailure("a look at a lane");
            return;
        }
        if (!head.exists) {
            lane.scanAtUs = discoverAtUs; // looked at again with every lane
            if (lane.idleSinceUs < 0)
                lane.idleSinceUs = nowUs;
        } else if (!lane.fresh && head.nextAttemptUs > nowUs) {
            // On hold: new entries wait behind the one that failed.
            lane.retryAtUs = head.nextAttemptUs;
            lane.idleSinceUs = -1;
            setSleeping(lane, false);
        } else {
            claiming.push_back(&lane);
        }
    }
    if (unsettled.empty() && claiming.empty())
        return;

    bool ok = outbox.begin();
    for (const auto &settlement : unsettled)
        ok = ok && outbox.settle(settlement.first, owner);
    for (SenderLane *lane : claiming) {
        if (!ok)
            break;
        ok = claimFor(*lane, nowUs);
    }
    ok = ok && outbox.saveClock(WallClock::nowUs(), nowUs);
    if (ok && outbox.commit()) {
        settled();
        for (SenderLane *lane : claiming) {
            lane->fresh = false;
            if (!lane->batch.empty())
                setSleeping(*lane, false);
        }
        return;
    }
    // Nothing of it happened: the settlements wait, the claims are void.
    outbox.rollback();
    for (SenderLane *lane : claiming)
        dropBatch(*lane, false);
    afterFailure("a claim");
    outboxRetryAtUs = nowUs + outboxRetryUs;
}

bool SenderLoop::claimFor(SenderLane &lane, qint64 nowUs)
{
    if (lane.measurement && !measurementTarget(lane, nullptr)) {
        // Not the entries' fault: they wait for a sender that has the secret for their URL.
        qCWarning(ambervaneDelivery,
                  "%s: no API secret for the Measurement Protocol URL of waiting entries; they "
                  "wait",
                  lane.key.operation.constData());
        lane.retryAtUs = nowUs + noSecretHoldUs;
        return true;
    }
    if (lane.measurement && !lane.fresh && lingers(lane, nowUs))
        return true;
    const qint64 dueByUs = lane.fresh ? std::numeric_limits<qint64>::max() : nowUs;
    const QVector<OutboxEntry> claimed =
        outbox.claim(lane.key, owner, nowUs, dueByUs, batchSize, claimAfter(lane));
    if (outbox.problem() != Outbox::Problem::None && claimed.isEmpty())
        return false;
    lane.leaseUntilUs = nowUs + DeliveryRules::leaseMs * 1000;
    if (claimed.isEmpty()) {
        // Looked at again after the outcome just settled: the backoff is its head entry's now.
        setSleeping(lane, true);
        const Outbox::Head head = outbox.head(lane.key, owner, nowUs, claimAfter(lane));
        if (outbox.problem() != Outbox::Problem::None && !head.exists)
            return false;
        if (head.exists && head.nextAttemptUs > nowUs) {
            lane.retryAtUs = head.nextAttemptUs;
            lane.idleSinceUs = -1;
            setSleeping(lane, false);
        } else {
            lane.scanAtUs = discoverAtUs;
            if (lane.idleSinceUs < 0)
                lane.idleSinceUs = nowUs;
        }
        return true;
    }
    lane.idleSinceUs = -1;
    lane.scanAtUs = 0;
    if (lane.measurement)
        return prepareMeasurement(lane, claimed);
    lane.batch.assign(claimed.begin(), claimed.end());
    lane.claimedUpToSeq = claimed.last().seq;
    return true;
}

qint64 SenderLoop::claimAfter(const SenderLane &lane) const
{
    // What is in flight is claimed already; once nothing is, what went back comes first. (An
    // answered request's outcome is committed in the same transaction, before the claim.)
    return lane.transfers.empty() ? 0 : lane.claimedUpToSeq;
}

void SenderLoop::settled()
{
    unsettled.clear();
    for (auto &entry : lanes)
        entry.second->unsettledRequests = 0;
}

bool SenderLoop::lingers(SenderLane &lane, qint64 nowUs)
{
    // A Measurement Protocol request waits a moment for company when its oldest event is
    // young: one request of many events costs far less than many of one. Never while
    // stopping, and never for a request made before (it goes again as it was).
    Steady::time_point deadline;
    if (stopping(&deadline))
        return false;
    const Outbox::Head head = outbox.head(lane.key, owner, nowUs, claimAfter(lane));
    if (!head.exists || !head.batch.isEmpty() || head.storedUs + batchLingerUs <= nowUs)
        return false;
    lane.scanAtUs = head.storedUs + batchLingerUs;
    lane.idleSinceUs = -1;
    setSleeping(lane, false);
    return true;
}

bool SenderLoop::prepareMeasurement(SenderLane &lane, QVector<OutboxEntry> claimed)
{
    // A batch made before goes again whole, under its key; otherwise the next one is made of
    // the oldest events now and fixed before it leaves.
    const QByteArray fixedKey = claimed.first().batch;
    const Ga4Delivery::Request request = Ga4Delivery::next(claimed, !fixedKey.isEmpty());
    for (int index : request.damaged) {
        // They can never be sent.
        Outbox::Settlement rejected = settlementOf(claimed.at(index), Outbox::Settlement::Rejected);
        rejected.error = lane.key.operation + ": the entry holds no Measurement Protocol event";
        note(rejected, rejected.error, claimed.at(index).attempts + 1, 1, 0);
        if (!outbox.settle(rejected, owner))
            return false;
    }
    QVector<OutboxEntry> picked;
    for (int i = 0; i < claimed.size(); ++i) {
        if (request.picked.contains(i))
            picked.append(claimed.at(i));
        else if (!request.damaged.contains(i)
                 && !outbox.settle(settlementOf(claimed.at(i), Outbox::Settlement::Release), owner))
            return false; // for a later request
    }
    if (picked.isEmpty())
        return true;
    QVector<QByteArray> ids;
    for (const OutboxEntry &entry : picked)
        ids.append(entry.id);
    lane.batchKey = fixedKey.isEmpty() ? Ga4Delivery::requestKey(ids) : fixedKey;
    if (fixedKey.isEmpty() && !outbox.fixBatch(picked, lane.batchKey))
        return false;
    lane.batchBody = request.body;
    lane.batch.assign(picked.begin(), picked.end());
    for (const OutboxEntry &entry : picked)
        lane.claimedUpToSeq = std::max(lane.claimedUpToSeq, entry.seq);
    return true;
}

void SenderLoop::startTransfers(qint64 nowUs)
{
    // A lane has at most its few requests out, answered ones until their outcome is committed
    // included, so a kill leaves at most that many delivered entries per lane behind.
    for (auto &entry : lanes) {
        SenderLane &lane = *entry.second;
        while (lane.canStart() && !lane.batch.empty() && nowUs >= lane.retryAtUs
               && startOne(lane, nowUs)) { }
    }
}

bool SenderLoop::startOne(SenderLane &lane, qint64 nowUs)
{
    if (lane.leaseUntilUs - nowUs < leaseReserveUs) {
        // Claimed anew, the batch included, on the next round.
        dropBatch(lane, true);
        lane.scanAtUs = 0;
        return false;
    }
    const Start started = start(lane);
    if (started == Start::Failed)
        holdLane(lane, nowUs + outboxRetryUs);
    return started == Start::Started;
}

bool SenderLoop::measurementTarget(const SenderLane &lane, QByteArray *postUrl)
{
    const SenderSettings settings = control->currentSettings();
    const QUrl stored = QUrl::fromEncoded(lane.key.url);
    // The secret goes only with entries of this application (or of none) to the URL it is
    // configured for.
    if (settings.ga4ApiSecret.isEmpty() || settings.ga4Target.isEmpty()
        || !Ga4Endpoint::isTargetOf(stored, QUrl::fromEncoded(settings.ga4Target)))
        return false;
    if (postUrl)
        *postUrl =
            Ga4Endpoint::withSecret(stored, QString::fromUtf8(settings.ga4ApiSecret)).toEncoded();
    return true;
}

SenderLoop::Start SenderLoop::start(SenderLane &lane)
{
    auto transfer = std::make_unique<SenderTransfer>();
    transfer->lane = &lane;
    QByteArray contentType;
    QByteArray key;
    if (lane.measurement) {
        if (!measurementTarget(lane, &transfer->url)) {
            holdLane(lane, clock.nowUs() + noSecretHoldUs);
            return Start::Deferred;
        }
        transfer->entries.assign(lane.batch.begin(), lane.batch.end());
        transfer->body = lane.batchBody;
        const QUrl stored = QUrl::fromEncoded(lane.key.url);
        transfer->validation = Ga4Endpoint::isValidation(stored);
        transfer->shownUrl = Ga4Endpoint::shown(stored);
        contentType = jsonType;
        key = lane.batchKey;
    } else {
        const OutboxEntry &front = lane.batch.front();
        transfer->entries.push_back(front);
        transfer->url = front.url;
        transfer->body = front.body;
        contentType = front.contentType;
        key = front.id;
    }

    transfer->handle = handleFor(lane);
    CURL *easy = transfer->handle.get();
    if (!easy)
        return Start::Failed;
    // No "Expect: 100-continue": libcurl would wait for it before sending a large body.
    if (!transfer->headers.append("Content-Type: " + contentType)
        || !transfer->headers.append("Idempotency-Key: " + key)
        || !transfer->headers.append("Expect:"))
        return Start::Failed;
    if (lane.key.operation == OperationNames::reportJson && !appendReportHeaders(*transfer))
        return Start::Failed;

    bool set = curl_easy_setopt(easy, CURLOPT_URL, transfer->url.constData()) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get()) == CURLE_OK;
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

    // What the transfer carries leaves the claim; the rest keeps its order.
    if (lane.measurement) {
        lane.batch.clear();
        lane.batchKey.clear();
        lane.batchBody.clear();
    } else {
        lane.batch.pop_front();
    }
    lane.transfers.push_back(std::move(transfer));
    return Start::Started;
}

bool SenderLoop::appendReportHeaders(SenderTransfer &transfer)
{
    const OutboxEntry &entry = transfer.entries.front();
    if (!transfer.headers.append(QByteArray(ReportHeaders::madeAt) + ": "
                                 + ReportHeaders::madeAtValue(entry.createdUs)))
        return false;
    if (clientId.isEmpty()) {
        const QString journalPath = control->currentSettings().journalPath;
        if (!journalPath.isEmpty())
            clientId = ClientId::obtain(QFileInfo(journalPath).absolutePath());
    }
    // Without an id the backend counts no installation for the report, which still goes.
    return clientId.isEmpty()
        || transfer.headers.append(QByteArray(ReportHeaders::clientId) + ": " + clientId);
}

CurlEasy SenderLoop::handleFor(SenderLane &lane)
{
    if (!lane.spareHandles.empty()) {
        CurlEasy spare = std::move(lane.spareHandles.back());
        lane.spareHandles.pop_back();
        return spare;
    }
    CurlEasy easy(curl_easy_init());
    if (!easy)
        return {};
    CURL *handle = easy.get();
    bool set = HttpPost::setCommonOptions(handle, lane.key.url,
                                          long(DeliveryRules::senderConnectTimeoutMs),
                                          long(DeliveryRules::senderTimeoutMs));
    set = set
        && curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS)) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
    set = set
        && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CurlCallbacks::keepOrDrop) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, headerLine) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_XFERINFODATA, control.get()) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075700
    // An abort during a name lookup does not wait for the lookup's thread.
    set = set && curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK;
#endif
    if (!set)
        return {};
    return easy;
}

void SenderLoop::afterFailure(const char *what)
{
    switch (outbox.problem()) {
    case Outbox::Problem::Damaged:
        repair();
        return;
    case Outbox::Problem::Busy:
        return;
    case Outbox::Problem::Full: {
        const qint64 nowUs = clock.nowUs();
        if (fullSaidAtUs < 0 || nowUs - fullSaidAtUs >= fullNoticeUs) {
            fullSaidAtUs = nowUs;
            qCWarning(ambervaneDelivery,
                      "outbox: the disk is full; entries wait until there is room (%s: %s)", what,
                      outbox.problemText().constData());
        }
        return;
    }
    default:
        break;
    }
    qCWarning(ambervaneDelivery, "outbox: %s failed: %s", what, outbox.problemText().constData());
    // SQLite does not say every damage as such: a failing claim has the file checked.
    if (!outbox.quickCheck() && outbox.problem() == Outbox::Problem::Damaged)
        repair();
}

void SenderLoop::repair()
{
    const QByteArray reason = outbox.problemText();
    int salvaged = 0;
    const QString aside = Outbox::replaceDamaged(control->path, outbox.identity(), &salvaged);
    if (!aside.isEmpty())
        qCWarning(ambervaneDelivery,
                  "outbox: the file is damaged (%s); set aside as %s, a fresh one made with the "
                  "%d entries that could still be read",
                  reason.constData(), qPrintable(QFileInfo(aside).fileName()), salvaged);
    outbox.close();
    // Whatever was claimed belongs to the old file.
    for (auto &entry : lanes) {
        SenderLane &lane = *entry.second;
        lane.batch.clear();
        lane.batchKey.clear();
        lane.batchBody.clear();
        lane.retryAtUs = 0;
        lane.scanAtUs = 0;
        lane.fresh = true;
        lane.claimedUpToSeq = 0;
    }
    settled();
    if (!openOutbox())
        outboxRetryAtUs = clock.nowUs() + outboxRetryUs;
}

bool SenderLoop::busy(qint64 nowUs) const
{
    for (const auto &entry : lanes) {
        const SenderLane &lane = *entry.second;
        if (!lane.transfers.empty() || (!lane.batch.empty() && nowUs >= lane.retryAtUs))
            return true;
    }
    return !unsettled.empty() && nowUs >= outboxRetryAtUs;
}

long SenderLoop::waitMs(qint64 nowUs, Steady::time_point deadline, bool isStopping) const
{
    // The next look for new lanes (lanes without entries are looked at with it), and the next
    // wake-up for anything else.
    const qint64 lookUs = std::min(nowUs + idleRescanUs, discoverAtUs);
    qint64 untilUs = std::numeric_limits<qint64>::max();
    for (const auto &entry : lanes) {
        const SenderLane &lane = *entry.second;
        // A full lane waits for its answers (they wake the poll) or its settlements.
        if (!lane.canStart())
            continue;
        if (nowUs < lane.retryAtUs)
            untilUs = std::min(untilUs, lane.retryAtUs);
        else if (!lane.batch.empty())
            untilUs = nowUs;
        else if (lane.scanAtUs < discoverAtUs)
            untilUs = std::min(untilUs, std::max(lane.scanAtUs, nowUs));
    }
    if (!unsettled.empty())
        untilUs = std::min(untilUs, std::max(outboxRetryAtUs, nowUs));
    // A lane backing off from a server that is down wakes the thread anyway: the look goes
    // along with its next try when that comes within one more period, so that waiting entries
    // cost no wake-ups beyond their tries; looks are at most two periods apart.
    if (untilUs > lookUs + idleRescanUs)
        untilUs = lookUs;
    // Maintenance wakes no one: it runs at the first wake-up after it is due, at the latest
    // with the next look for new lanes.
    long ms = long(std::max<qint64>(0, (untilUs - nowUs + 999) / 1000));
    if (isStopping) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        ms = std::min<long>(ms, std::max<long>(0, long(left.count()) + 1));
    }
    return ms;
}

void SenderLoop::finish()
{
    // Whatever is still in flight stays for the next run.
    control->abort = true;
    int running = 0;
    curl_multi_perform(control->multi, &running);
    collect(clock.nowUs());
    for (auto &entry : lanes) {
        SenderLane &lane = *entry.second;
        for (const auto &transfer : lane.transfers) {
            qCWarning(ambervaneDelivery, "%s: in flight at the stop, aborted; the entry stays",
                      lane.key.operation.constData());
            curl_multi_remove_handle(control->multi, transfer->handle.get());
        }
        lane.transfers.clear();
    }
    // What was delivered is noted; every lease of this sender ends.
    bool ok = outbox.begin();
    for (const auto &settlement : unsettled) {
        if (settlement.first.kind != Outbox::Settlement::Release)
            ok = ok && outbox.settle(settlement.first, owner);
    }
    ok = ok && outbox.releaseLeases(owner);
    ok = ok && outbox.saveClock(WallClock::nowUs(), clock.nowUs());
    if (!ok || !outbox.commit())
        outbox.rollback();
    if (outbox.walFrames() > 0)
        outbox.checkpoint();
    settled();
    outbox.close();
}

} // namespace Ambervane
