// The bare client's loop over its lanes' handles.
#include "bareclient.h"

#include "deliveryrules.h"
#include "httppost.h"

namespace {

// POSTFIELDS and HTTPHEADER keep the pointers they are given and copy nothing, so a request must
// outlive its transfer; run() takes them straight from the caller's lanes. The size is set
// explicitly, so a body with a zero byte in it is sent whole.
bool setRequest(CURL *easy, const BareClient::Request &request)
{
    return curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.headers.get()) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()))
        == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData()) == CURLE_OK;
}

} // namespace

// A failed global initialisation leaves multi null, which run() answers with false.
BareClient::BareClient()
    : multi(Ambervane::HttpPost::globalInit() ? curl_multi_init() : nullptr)
{ }

BareClient::~BareClient()
{
    // libcurl wants easy handles cleaned up before their multi handle. Left to the member's own
    // destruction, they would outlive it.
    handles.clear();
    if (multi)
        curl_multi_cleanup(multi);
}

bool BareClient::run(const std::vector<Lane> &lanes)
{
    if (!multi)
        return false;
    // The options the sender's handles have for a plain HTTP lane, but its callbacks.
    while (handles.size() < lanes.size()) {
        // Only the shortfall is made: a run with three lanes after one with two adds a single
        // handle.
        Ambervane::CurlEasy easy(curl_easy_init());
        if (!easy)
            return false;
        handles.push_back(std::move(easy));
    }
    std::vector<std::size_t> next(lanes.size(), 0);
    int active = 0;
    bool ok = true;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].requests.empty())
            continue;
        CURL *easy = handles[i].get();
        // The chain stops at the first option refused. CURLOPT_PRIVATE carries the lane's index in
        // its pointer, so a finished transfer can be traced back to its lane.
        const bool set =
            Ambervane::HttpPost::setCommonOptions(
                easy, lanes[i].url, long(Ambervane::DeliveryRules::senderConnectTimeoutMs),
                long(Ambervane::DeliveryRules::senderTimeoutMs))
            && curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS))
                == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Ambervane::CurlCallbacks::keepOrDrop)
                == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char *>(i)) == CURLE_OK
            && setRequest(easy, lanes[i].requests[0])
            && curl_multi_add_handle(multi, easy) == CURLM_OK;
        if (!set)
            return false;
        next[i] = 1;
        ++active;
    }
    while (active > 0) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL *easy = message->easy_handle;
            char *tag = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &tag);
            const std::size_t lane = reinterpret_cast<std::size_t>(tag);
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            // Read before the handle is removed, because the message does not survive
            // curl_multi_remove_handle().
            ok = ok && message->data.result == CURLE_OK && status >= 200 && status <= 299;
            curl_multi_remove_handle(multi, easy);
            const std::vector<Request> &requests = lanes[lane].requests;
            // A finished handle has to leave the multi handle before it can be added again for the
            // next request. With three requests, next goes 1, 2, 3 and the lane then retires.
            // After a failure no lane gets another request; those in flight finish and active
            // falls to zero.
            if (ok && next[lane] < requests.size() && setRequest(easy, requests[next[lane]])
                && curl_multi_add_handle(multi, easy) == CURLM_OK) {
                ++next[lane];
            } else {
                --active;
            }
        }
        if (active > 0)
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    return ok;
}
