// Starting the lanes' requests: their URL, body and headers, over kept connections.
#include "senderrequests.h"

#include "clientid.h"
#include "deliveryrules.h"
#include "ga4endpoint.h"
#include "httppost.h"
#include "operationnames.h"
#include "reportheaders.h"
#include "sendercontrol.h"
#include "senderlanes.h"
#include "senderoutbox.h"
#include "sendertiming.h"
#include "sendertransfer.h"

#include <QFileInfo>
#include <QUrl>

namespace Ambervane {

namespace {

// A claim is renewed before a request could outlast it.
constexpr qint64 leaseReserveUs = (qint64(DeliveryRules::senderTimeoutMs) + 5000) * 1000;
// Literals, not static objects: a thread still running at the exit must find nothing of its
// own destroyed.
constexpr char jsonType[] = "application/json";

int progress(void *control, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<SenderControl *>(control)->abort.load() ? 1 : 0;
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

} // namespace

SenderRequests::SenderRequests(std::shared_ptr<SenderControl> shared, SenderOutbox &store,
                               SenderLanes &lanes)
    : control(std::move(shared))
    , store(store)
    , lanes(lanes)
{ }

bool SenderRequests::measurementTarget(const SenderSettings &settings, const OutboxLane &lane,
                                       QByteArray *postUrl)
{
    const QUrl stored = QUrl::fromEncoded(lane.url);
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

void SenderRequests::startTransfers(qint64 nowUs)
{
    // A lane has at most its few requests out, answered ones until their outcome is committed
    // included, so a kill leaves at most that many delivered entries per lane behind.
    for (auto &entry : lanes) {
        SenderLane &lane = *entry.second;
        while (lane.canStart() && !lane.batch.empty() && nowUs >= lane.retryAtUs
               && startOne(lane, nowUs)) { }
    }
}

bool SenderRequests::startOne(SenderLane &lane, qint64 nowUs)
{
    if (lane.leaseUntilUs - nowUs < leaseReserveUs) {
        // Claimed anew, the batch included, on the next round.
        lanes.dropBatch(lane, true);
        lane.scanAtUs = 0;
        return false;
    }
    const Start started = start(lane);
    if (started == Start::Failed)
        lanes.hold(lane, nowUs + SenderTiming::outboxRetryUs);
    return started == Start::Started;
}

SenderRequests::Start SenderRequests::start(SenderLane &lane)
{
    auto transfer = std::make_unique<SenderTransfer>();
    transfer->lane = &lane;
    QByteArray contentType;
    QByteArray key;
    if (lane.measurement) {
        if (!measurementTarget(control->currentSettings(), lane.key, &transfer->url)) {
            lanes.hold(lane, store.nowUs() + SenderTiming::noSecretHoldUs);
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
        lane.clearBatch();
    } else {
        lane.batch.pop_front();
    }
    lane.transfers.push_back(std::move(transfer));
    return Start::Started;
}

bool SenderRequests::appendReportHeaders(SenderTransfer &transfer)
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

CurlEasy SenderRequests::handleFor(SenderLane &lane)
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

} // namespace Ambervane
