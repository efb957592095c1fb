#include "httppost.h"

#include "resultcode.h"
#include "useragent.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace Ambervane {

namespace {

struct EasyDeleter
{
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};

struct ListDeleter
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool append(List &list, const char *header)
{
    curl_slist *longer = curl_slist_append(list.get(), header);
    if (!longer)
        return false;
    list.release();
    list.reset(longer);
    return true;
}

// Without a callback libcurl would print the answer on stdout.
size_t take(char *data, size_t size, size_t count, void *kept)
{
    if (kept)
        HttpPost::keep(static_cast<QByteArray *>(kept), data, size * count);
    return size * count;
}

} // namespace

bool HttpPost::globalInit()
{
    // Not thread-safe in libcurl, and the objects and the sender may start at once.
    static std::once_flag once;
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
    Answer ignored;
    if (!answer)
        answer = &ignored;
    *answer = Answer();
    if (!globalInit())
        return TransferFailed;
    Easy easy(curl_easy_init());
    if (!easy)
        return TransferFailed;

    List headers;
    // No "Expect: 100-continue": for a body over 1 MiB libcurl would wait up to a second for a
    // server that never sends it, longer than the whole timeout.
    if (!append(headers, QByteArray("Content-Type: " + contentType).constData())
        || !append(headers, "Expect:"))
        return TransferFailed;

    CURL *handle = easy.get();
    bool set = setCommonOptions(handle, url, connectTimeoutMs, timeoutMs);
    set = set && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    set = set
        && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()))
            == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.constData()) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, take) == CURLE_OK;
    set = set
        && curl_easy_setopt(handle, CURLOPT_WRITEDATA, keepBody ? &answer->body : nullptr)
            == CURLE_OK;
    if (!set)
        return TransferFailed;

    answer->code = curl_easy_perform(handle);
    if (answer->code == CURLE_OK
        && curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer->status) != CURLE_OK)
        return TransferFailed;
    return resultCode(answer->code, answer->status);
}

bool HttpPost::setCommonOptions(CURL *handle, const QByteArray &url, long connectTimeoutMs,
                                long timeoutMs)
{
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
    const int room = maxAnswerBytes - body->size();
    if (room > 0)
        body->append(data, int(std::min<size_t>(size, size_t(room))));
}

Result HttpPost::resultCode(CURLcode code, long httpStatus)
{
    switch (code) {
    case CURLE_OK:
        return httpStatus >= 200 && httpStatus <= 299 ? Ok : HttpError;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
        return TimedOut;
    default:
        return TransferFailed;
    }
}

} // namespace Ambervane
