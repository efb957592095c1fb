#include "reportload.h"

#include "reportheaders.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

namespace {

size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
}

struct Connection
{
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
};

void prepare(Connection &connection, const QByteArray &url, const PostedReport &report)
{
    curl_slist_free_all(connection.headers);
    connection.headers = nullptr;
    const QByteArray lines[] = {
        "Content-Type: application/json",
        "Expect:",
        "Idempotency-Key: " + report.key,
        QByteArray(Ambervane::ReportHeaders::madeAt) + ": " + report.madeAt,
        QByteArray(Ambervane::ReportHeaders::clientId) + ": " + report.clientId,
        QByteArray("User-Agent: ") + CollectorCorpus::userAgent,
    };
    for (const QByteArray &line : lines)
        connection.headers = curl_slist_append(connection.headers, line.constData());
    curl_easy_setopt(connection.easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(connection.easy, CURLOPT_HTTPHEADER, connection.headers);
    curl_easy_setopt(connection.easy, CURLOPT_POSTFIELDS, report.body.constData());
    curl_easy_setopt(connection.easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(report.body.size()));
}

void client(const QByteArray &url, const std::vector<const PostedReport *> &mine, int connections,
            std::map<long, int> *statuses)
{
    CURLM *multi = curl_multi_init();
    std::vector<Connection> pool(size_t(std::max(1, connections)));
    size_t next = 0;
    int running = 0;
    for (Connection &connection : pool) {
        connection.easy = curl_easy_init();
        curl_easy_setopt(connection.easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(connection.easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(connection.easy, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(connection.easy, CURLOPT_PRIVATE, &connection);
        if (next < mine.size()) {
            prepare(connection, url, *mine[next++]);
            curl_multi_add_handle(multi, connection.easy);
            ++running;
        }
    }
    while (running > 0) {
        int active = 0;
        curl_multi_perform(multi, &active);
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL *easy = message->easy_handle;
            long status = 0;
            if (message->data.result == CURLE_OK)
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            ++(*statuses)[status];
            curl_multi_remove_handle(multi, easy);
            --running;
            Connection *connection = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &connection);
            if (next < mine.size()) {
                prepare(*connection, url, *mine[next++]);
                curl_multi_add_handle(multi, easy);
                ++running;
            }
        }
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    for (Connection &connection : pool) {
        curl_easy_cleanup(connection.easy);
        curl_slist_free_all(connection.headers);
    }
    curl_multi_cleanup(multi);
}

} // namespace

std::map<long, int> ReportLoad::post(const QByteArray &url,
                                     const std::vector<PostedReport> &reports, int clients,
                                     int connectionsPerClient)
{
    std::vector<std::vector<const PostedReport *>> shares(static_cast<size_t>(clients));
    for (size_t i = 0; i < reports.size(); ++i)
        shares[i % size_t(clients)].push_back(&reports[i]);
    std::vector<std::map<long, int>> statuses(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back(client, url, std::cref(shares[size_t(c)]), connectionsPerClient,
                             &statuses[size_t(c)]);
    }
    for (std::thread &thread : threads)
        thread.join();
    std::map<long, int> total;
    for (const auto &one : statuses) {
        for (const auto &entry : one)
            total[entry.first] += entry.second;
    }
    return total;
}
