/*
 * Sends one blocking HTTP POST through libcurl and turns the outcome into a Result. Each post
 * makes its own easy handle, sets all options before the first transfer, may repeat the transfer
 * once at a redirect target, and maps the last curl code and HTTP status through resultCode. The
 * only state shared between posts is the outcome of the one-time libcurl initialisation.
 */
#include "httppost.h"

#include "curlhandles.h"
#include "deliveryrules.h"
#include "resultcode.h"
#include "useragent.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace Ambervane {

bool HttpPost::globalInit()
{
    // Not thread-safe in libcurl, and the objects and the sender may start at once.
    static std::once_flag once;
    // Written only inside call_once, which makes later callers wait for it, so every thread reads
    // the same outcome; a failed initialisation is not retried.
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

HttpPost::HttpPost(int connectTimeoutMs, int timeoutMs)
    : connectTimeoutMs(connectTimeoutMs)
    , timeoutMs(timeoutMs)
{ }

Result HttpPost::post(const QByteArray &url, const QByteArray &contentType, const QByteArray &body,
                      Answer *answer, bool keepBody) const
{
    // Stands in for a missing answer, so the code below can write through the pointer without
    // testing it.
    Answer ignored;
    if (!answer)
        answer = &ignored;
    *answer = Answer();
    if (!globalInit())
        return TransferFailed;
    CurlEasy easy(curl_easy_init());
    if (!easy)
        return TransferFailed;

    CurlHeaders headers;
    // No "Expect: 100-continue": for a body over 1 MiB libcurl would wait up to a second for a
    // server that never sends it, longer than the whole timeout.
    if (!headers.append("Content-Type: " + contentType) || !headers.append("Expect:"))
        return TransferFailed;

    CURL *handle = easy.get();
    bool set = setCommonOptions(handle, url, connectTimeoutMs, timeoutMs);
    set = set && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    set = set
        && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()))
            == CURLE_OK;
    // libcurl keeps this pointer and does not copy the bytes, so body must stay unchanged until
    // the last transfer ends. The explicit size lets it hold zero bytes.
    set = set && curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.constData()) == CURLE_OK;
    set = set
        && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CurlCallbacks::keepOrDrop) == CURLE_OK;
    set = set
        && curl_easy_setopt(handle, CURLOPT_WRITEDATA, keepBody ? &answer->body : nullptr)
            == CURLE_OK;
    if (!set)
        return TransferFailed;

    const auto started = std::chrono::steady_clock::now();
    answer->code = curl_easy_perform(handle);
    if (answer->code == CURLE_OK
        && curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer->status) != CURLE_OK)
        return TransferFailed;
    // A 307 or 308 to the same server is followed once, with the same body; the budget of the
    // whole post stays the one timeout.
    char *location = nullptr;
    // libcurl reports the redirect URL here because it is not told to follow redirects itself. The
    // string belongs to the handle.
    if (answer->code == CURLE_OK
        && curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        const QByteArray target = DeliveryRules::redirectTarget(url, answer->status, location);
        // What the first transfer left of the budget: with a timeout of 3000 ms and 1200 ms spent,
        // 1800 ms remain. Zero must not reach libcurl, where it means no timeout at all, hence the
        // test below. Without a second transfer the redirect's own status stands and resultCode
        // gives HttpError.
        const long left = timeoutMs
            - long(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count());
        if (!target.isEmpty() && left > 0
            && curl_easy_setopt(handle, CURLOPT_URL, target.constData()) == CURLE_OK
            && curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, left) == CURLE_OK) {
            // Drops the redirect's own body, which would otherwise precede the final one and use
            // up the room keep allows.
            answer->body.clear();
            answer->code = curl_easy_perform(handle);
            answer->status = 0;
            if (answer->code == CURLE_OK
                && curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer->status) != CURLE_OK)
                return TransferFailed;
        }
    }
    return resultCode(answer->code, answer->status);
}

bool HttpPost::setCommonOptions(CURL *handle, const QByteArray &url, long connectTimeoutMs,
                                long timeoutMs)
{
    // libcurl copies string options, so the URL and the user agent text need not outlive these
    // calls.
    bool set = curl_easy_setopt(handle, CURLOPT_URL, url.constData()) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
    set = set && curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
#else
    set = set
        && curl_easy_setopt(handle, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS))
            == CURLE_OK;
#endif
    // Threads of a host application must never see a signal from here.
    set = set && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK;
    set = set
        && curl_easy_setopt(handle, CURLOPT_USERAGENT, UserAgent::text().constData()) == CURLE_OK;
    return set;
}

void HttpPost::keep(QByteArray *body, const char *data, size_t size)
{
    // Bytes beyond maxAnswerBytes are dropped without an error: with room for 10, a piece of 16
    // adds its first 10. The minimum is taken as size_t, so a large piece is cut before it is
    // narrowed to int.
    const int room = maxAnswerBytes - body->size();
    if (room > 0)
        body->append(data, int(std::min<size_t>(size, size_t(room))));
}

Result HttpPost::resultCode(CURLcode code, long httpStatus)
{
    switch (code) {
    case CURLE_OK:
        // A completed transfer is not yet a success: 204 gives Ok, while 302 and 404 give
        // HttpError.
        return httpStatus >= 200 && httpStatus <= 299 ? Ok : HttpError;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ConnectFailed;
    // libcurl reports an expired connect timeout with this code too, so it does not count as
    // ConnectFailed.
    case CURLE_OPERATION_TIMEDOUT:
        return TimedOut;
    default:
        return TransferFailed;
    }
}

} // namespace Ambervane
