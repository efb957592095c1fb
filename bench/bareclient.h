#ifndef BARECLIENT_H
#define BARECLIENT_H

#include "curlhandles.h"

#include <QByteArray>

#include <curl/curl.h>

#include <vector>

// The floor of the delivery figures: libcurl alone posting requests made beforehand, and
// nothing else (no storage, no claims, no settlements). As the transport's sender does it,
// every lane (an endpoint) posts its requests one after the other over one kept easy handle,
// and the lanes go side by side in one multi handle, polled on the calling thread.
class BareClient
{
public:
    struct Request
    {
        QByteArray body;
        Ambervane::CurlHeaders headers;
    };
    struct Lane
    {
        QByteArray url;
        std::vector<Request> requests;
    };

    BareClient();
    ~BareClient();
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;

    // Every request of every lane, each lane's in order: false when one failed or had an
    // answer other than 2xx. The handles, and so the connections, are kept for the next run.
    bool run(const std::vector<Lane> &lanes);

private:
    CURLM *multi = nullptr;
    std::vector<Ambervane::CurlEasy> handles; // one per lane, by position
};

#endif // BARECLIENT_H
