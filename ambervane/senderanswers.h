#ifndef SENDERANSWERS_H
#define SENDERANSWERS_H

#include <QtGlobal>

#include <curl/curl.h>

#include <memory>
#include <random>

namespace Ambervane {

struct SenderControl;
struct SenderTransfer;
class SenderLanes;
class SenderSettlements;

// What the servers answered: each finished request taken from libcurl (a redirect to the same
// server followed once), made one outcome for all the entries it carried (delivered, rejected,
// or tried again after a backoff with jitter, its lane held until then), noted in the record of
// what was sent and, from a validation server, in the journal; its handle kept for the lane's
// next request.
class SenderAnswers
{
public:
    SenderAnswers(std::shared_ptr<SenderControl> control, SenderLanes &lanes,
                  SenderSettlements &settlements);
    SenderAnswers(const SenderAnswers &) = delete;
    SenderAnswers &operator=(const SenderAnswers &) = delete;

    void collect(qint64 nowUs);

private:
    void settleTransfer(SenderTransfer &transfer, CURLcode code, long status, qint64 nowUs);
    void journalAnswer(const SenderTransfer &transfer, long status);

    std::shared_ptr<SenderControl> control;
    SenderLanes &lanes;
    SenderSettlements &settlements;
    std::mt19937_64 random;
};

} // namespace Ambervane

#endif // SENDERANSWERS_H
