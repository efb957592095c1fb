// The answers to the lanes' requests, made outcomes for their entries.
#include "senderanswers.h"

#include "ambervanelogging.h"
#include "deliveryrules.h"
#include "ga4delivery.h"
#include "sendercontrol.h"
#include "senderlanes.h"
#include "sendersettlements.h"
#include "sendertransfer.h"
#include "sentrecordbook.h"

#include <QDateTime>

#include <algorithm>

namespace Ambervane {

// Takes finished requests from libcurl and turns each into one settlement per entry it carried.
// collect() drains libcurl's messages, sends a redirected request out once more and passes the
// others to settleTransfer(). That decides the outcome, adds the settlements that SenderExchange
// later writes to the outbox, and removes the transfer from its lane.
SenderAnswers::SenderAnswers(std::shared_ptr<SenderControl> shared, SenderLanes &lanes,
                             SenderSettlements &settlements)
    : control(std::move(shared))
    , lanes(lanes)
    , settlements(settlements)
    , random(std::random_device()())
{ }

void SenderAnswers::collect(qint64 nowUs)
{
    // libcurl wants somewhere to put the number of messages left, but the loop goes by the null
    // that ends the queue.
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(control->multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        SenderTransfer *transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (!transfer)
            continue;
        const CURLcode code = message->data.result;
        // Stays 0 when the transfer failed; the delivery rules get the curl code beside it.
        long status = 0;
        if (code == CURLE_OK)
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(control->multi, message->easy_handle);

        // A 307 or 308 to the same server is followed once, with the same body and key.
        if (code == CURLE_OK && !transfer->redirected) {
            const QByteArray target =
                DeliveryRules::redirectTarget(transfer->url, status, transfer->location);
            // The handle keeps its other options, so only the URL changes. If a step fails, the
            // answer is settled below under its redirect status.
            if (!target.isEmpty()
                && curl_easy_setopt(message->easy_handle, CURLOPT_URL, target.constData())
                    == CURLE_OK
                && curl_multi_add_handle(control->multi, message->easy_handle) == CURLM_OK) {
                // Set only when the request is out again; a second redirect is then settled by its
                // status. The new url is also the one noted in the sent record.
                transfer->redirected = true;
                transfer->url = target;
                continue;
            }
        }
        settleTransfer(*transfer, code, status, nowUs);
    }
}

void SenderAnswers::settleTransfer(SenderTransfer &transfer, CURLcode code, long status,
                                   qint64 nowUs)
{
    SenderLane &lane = *transfer.lane;
    // The first entry's attempt count sets the backoff for the whole request.
    const OutboxEntry &front = transfer.entries.front();
    Outbox::Settlement settlement;
    // An abort says nothing about the server or the entries, so they are released, neither
    // rejected nor given a backoff.
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        settlement.kind = Outbox::Settlement::Release;
        qCWarning(ambervaneDelivery, "%s: in flight at the stop, aborted; the entry stays",
                  lane.key.operation.constData());
    } else {
        // Any complete answer of a validation server is journalled, not only a 2xx one.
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
            // Retry-After may hold a date instead of seconds, so the current time is needed to
            // turn it into a delay.
            const qint64 retryAfter =
                DeliveryRules::retryAfterMs(transfer.retryAfter, QDateTime::currentDateTimeUtc());
            // The random share spreads out retries that would otherwise fall due together.
            const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(random);
            const qint64 delayMs =
                DeliveryRules::retryDelayMs(front.attempts + 1, retryAfter, unit);
            settlement.kind = Outbox::Settlement::Retry;
            // The delay is in milliseconds, the clock in microseconds: 1500 ms adds 1500000.
            settlement.nextAttemptUs = nowUs + delayMs * 1000;
            break;
        }
        }
    }
    SenderSettlements::note(settlement,
                            lane.key.operation + ": " + DeliveryRules::failureText(code, status),
                            front.attempts + 1, int(transfer.entries.size()), nowUs);
    // Every entry of a request ends alike: a batch is delivered, rejected or tried again as a
    // whole.
    for (const OutboxEntry &entry : transfer.entries) {
        // Only seq and id change from entry to entry; kind, error and next attempt are shared.
        settlement.seq = entry.seq;
        settlement.id = entry.id;
        settlements.add(settlement);
    }
    // The outbox learns the new due time only in a later exchange, so the lane is held here
    // already.
    if (settlement.kind == Outbox::Settlement::Retry)
        lanes.hold(lane, settlement.nextAttemptUs);
    // Counted per request, not per entry. While it is above zero, SenderExchange does not look at
    // the lane's head first but claims after settling, in the same transaction.
    ++lane.unsettledRequests;
    // Its handle stays with the lane for the next request over the same connection.
    lane.spareHandles.push_back(std::move(transfer.handle));
    // This comes last because erasing the element destroys the transfer that the reference names;
    // its handle was moved out before.
    const auto done = std::find_if(lane.transfers.begin(), lane.transfers.end(),
                                   [&transfer](const auto &out) { return out.get() == &transfer; });
    if (done != lane.transfers.end())
        lane.transfers.erase(done);
}

void SenderAnswers::journalAnswer(const SenderTransfer &transfer, long status)
{
    Ga4Delivery::Answer answer;
    // Unlike url, shownUrl is not changed by a redirect followed in collect().
    answer.url = transfer.shownUrl;
    answer.status = status;
    answer.events = int(transfer.entries.size());
    answer.body = transfer.answer;
    // The path is read afresh for each answer, so a journal set by configure() meanwhile takes
    // effect here.
    Ga4Delivery::journalAnswer(control->currentSettings().journalPath, answer);
}

} // namespace Ambervane
