/*
 * Sends a statement to a ClickHouse server through libcurl and turns the outcome into the answer's
 * bytes or a StoreError with a wait in seconds. A call to post takes a curl handle from the idle
 * list or makes one, sets its options afresh, runs the transfer, hands the handle back and then
 * judges the result. The mutex guards the idle list alone, so transfers of several threads run
 * side by side, each on its own handle.
 */
#include "clickhousehttp.h"

#include <curl/curl.h>

namespace {

// An answer larger than this is an error of ours (a question answers a few thousand rows).
constexpr qsizetype maxAnswerBytes = 256 * 1024 * 1024;

// libcurl calls this for each piece of the answer as it arrives. Returning a number other than the
// piece's size makes libcurl stop the transfer, so an answer that would pass maxAnswerBytes ends
// as a failed call instead of filling the memory.
size_t keep(char *data, size_t size, size_t count, void *kept)
{
    QByteArray *answer = static_cast<QByteArray *>(kept);
    const size_t bytes = size * count;
    if (answer->size() + qsizetype(bytes) > maxAnswerBytes)
        return 0;
    answer->append(data, qsizetype(bytes));
    return bytes;
}

// Percent-encoding of a query-string value.
QByteArray encoded(const QByteArray &value)
{
    return value.toPercentEncoding();
}

StoreError failure(StoreError::Kind kind, int retryAfter, const QString &message)
{
    StoreError error;
    error.kind = kind;
    error.retryAfter = retryAfter;
    error.message = message;
    return error;
}

} // namespace

ClickHouseHttp::ClickHouseHttp(const Credentials &credentials, int connectTimeoutMs)
    : credentials(credentials)
    , connectTimeoutMs(connectTimeoutMs)
{ }

// Frees the idle handles only, and without taking the lock: no post may still be running when the
// object goes.
ClickHouseHttp::~ClickHouseHttp()
{
    for (void *handle : idle)
        curl_easy_cleanup(static_cast<CURL *>(handle));
}

// Hands out the handle given back last, or a new one made outside the lock. Null when libcurl
// cannot make one.
void *ClickHouseHttp::borrow()
{
    {
        std::lock_guard<std::mutex> locker(idleLock);
        if (!idle.empty()) {
            void *handle = idle.back();
            idle.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

void ClickHouseHttp::giveBack(void *handle)
{
    std::lock_guard<std::mutex> locker(idleLock);
    // A few kept: as many as questions run at once, typically.
    if (idle.size() < 16) {
        idle.push_back(handle);
        return;
    }
    // With 16 handles already idle, this one is closed along with its connections.
    curl_easy_cleanup(static_cast<CURL *>(handle));
}

// For "Code: 210, e.displayText()", at is 0 and end moves from 6 to 9, so the three characters
// "210" are read. With no digit after "Code: " the empty text converts to 0 as well.
int ClickHouseHttp::exceptionCode(const QByteArray &answer)
{
    const int at = answer.indexOf("Code: ");
    if (at < 0)
        return 0;
    int end = at + 6;
    while (end < answer.size() && answer.at(end) >= '0' && answer.at(end) <= '9')
        ++end;
    return answer.mid(at + 6, end - at - 6).toInt();
}

StoreError ClickHouseHttp::errorOf(long status, int code)
{
    const QString what =
        QStringLiteral("ClickHouse answered HTTP %1, code %2").arg(status).arg(code);
    // The exception code decides before the HTTP status: HTTP 500 with code 252 gives Busy and a
    // wait of 2 seconds, where the status alone would give Unavailable and 0.
    switch (code) {
    case 209: // SOCKET_TIMEOUT
    case 210: // NETWORK_ERROR: a shard is down
    case 279: // ALL_CONNECTION_TRIES_FAILED
    case 159: // TIMEOUT_EXCEEDED
    case 202: // TOO_MANY_SIMULTANEOUS_QUERIES
    case 241: // MEMORY_LIMIT_EXCEEDED
        return failure(StoreError::Unavailable, 1,
                       what + QStringLiteral(" (a server of the cluster cannot take it now)"));
    case 252: // TOO_MANY_PARTS: merges lag behind the inserts
        return failure(StoreError::Busy, 2,
                       what + QStringLiteral(" (too many parts: inserts come faster than merges)"));
    case 243: // NOT_ENOUGH_SPACE
        return failure(StoreError::Full, 0, what + QStringLiteral(" (no room on the disk)"));
    case 164: // READONLY
    case 497: // ACCESS_DENIED
        return failure(StoreError::ReadOnly, 0, what + QStringLiteral(" (the user may not write)"));
    case 192: // UNKNOWN_USER
    case 193: // WRONG_PASSWORD
    case 194: // REQUIRED_PASSWORD
    case 516: // AUTHENTICATION_FAILED
        return failure(StoreError::Unavailable, 0,
                       what
                           + QStringLiteral(" (the user or password is not accepted: see "
                                            "clickhouse_user, clickhouse_password)"));
    default:
        break;
    }
    // Reached when the code is 0 or not listed above, such as a 403 whose body has no "Code: " in
    // it.
    if (status == 401 || status == 403)
        return failure(StoreError::Unavailable, 0,
                       what + QStringLiteral(" (the user or password is not accepted)"));
    return failure(StoreError::Unavailable, 0, what);
}

StoreError ClickHouseHttp::post(const Request &request, QByteArray *answer)
{
    answer->clear();
    CURL *curl = static_cast<CURL *>(borrow());
    if (!curl)
        return failure(StoreError::Unavailable, 0,
                       QStringLiteral("libcurl could not make a handle"));
    QByteArray url = request.server + "/?";
    QByteArray body = request.body;
    if (body.isEmpty())
        body = request.query;
    else
        url += "query=" + encoded(request.query) + '&';
    for (const auto &setting : request.settings)
        url += setting.first + '=' + encoded(setting.second) + '&';
    // Drops the one separator left at the end: the last '&', or the '?' when there is neither a
    // body nor a setting.
    url.chop(1);

    // Clears what the handle's previous request set, among it the pointer to that caller's answer,
    // but keeps its open connections for reuse.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy the bytes, so body must stay unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    // Keeps libcurl from using signals for its timeouts, which is not possible safely with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.timeoutMs));
    // An empty name also overrides the proxy variables of the environment, so the request goes
    // straight to the server.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    // "Expect: 100-continue" would cost a round trip per insert.
    curl_slist *headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Content-Type: text/plain; charset=UTF-8");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!credentials.user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, credentials.user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials.password.constData());
    }
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // Nothing of the request stays in a kept handle.
    curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
    // The status has to be read before this: once the handle is back, another thread may borrow
    // and reset it.
    giveBack(curl);

    if (code != CURLE_OK) {
        const QString where = QString::fromLatin1(request.server);
        if (code == CURLE_OPERATION_TIMEDOUT)
            return failure(StoreError::Unavailable, 1,
                           QStringLiteral("ClickHouse at %1 did not answer within %2 ms")
                               .arg(where)
                               .arg(request.timeoutMs));
        return failure(StoreError::Unavailable, 1,
                       QStringLiteral("ClickHouse at %1 cannot be reached: %2")
                           .arg(where, QString::fromLatin1(curl_easy_strerror(code))));
    }
    if (status == 200)
        return {};
    // The exception code is in the error's body, so this comes before answer is cleared.
    StoreError error = errorOf(status, exceptionCode(*answer));
    // ClickHouse's text may quote the rows it could not read; only a statement's own text is
    // shown, and only its first line.
    if (!request.rowsInBody) {
        QByteArray line = answer->left(answer->indexOf('\n')).left(400);
        error.message += QStringLiteral(": ") + QString::fromUtf8(line);
    }
    answer->clear();
    return error;
}
