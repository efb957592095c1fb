#ifndef CLICKHOUSEHTTP_H
#define CLICKHOUSEHTTP_H

// ClickHouse's HTTP interface over libcurl: a statement POSTed to one server, its answer read,
// and what went wrong mapped to the store's error kinds. The user and password go as HTTP
// basic authentication, never in a URL; no message made here holds them, nor the rows of an
// insert. Kept libcurl handles are reused across calls (keep-alive), from any thread.

#include "storeerror.h"

#include <QByteArray>
#include <QList>
#include <QPair>

#include <mutex>
#include <vector>

class ClickHouseHttp
{
public:
    struct Credentials
    {
        QByteArray user; // empty: ClickHouse's default user
        QByteArray password;
    };

    struct Request
    {
        QByteArray server; // http://HOST:PORT
        QByteArray query; // the statement; with a body, in the URL (an INSERT ... FORMAT ...)
        QByteArray body; // the insert's rows; empty: the query is the body
        QList<QPair<QByteArray, QByteArray>> settings; // ClickHouse settings for this request
        int timeoutMs = 10000;
        bool rowsInBody = false; // the body holds documents' values: never quoted in a message
    };

    explicit ClickHouseHttp(const Credentials &credentials, int connectTimeoutMs = 2000);
    ~ClickHouseHttp();
    ClickHouseHttp(const ClickHouseHttp &) = delete;
    ClickHouseHttp &operator=(const ClickHouseHttp &) = delete;

    // The answer's body in *answer on a 200; otherwise the error, its kind from the libcurl
    // code or ClickHouse's exception code.
    StoreError post(const Request &request, QByteArray *answer);

    // ClickHouse's exception code in an error answer ("Code: 210, e.displayText() = ..."); 0
    // when there is none.
    static int exceptionCode(const QByteArray &answer);
    // The kind of error an HTTP status and exception code stand for, with the seconds a client
    // should wait.
    static StoreError errorOf(long status, int code);

private:
    void *borrow();
    void giveBack(void *handle);

    const Credentials credentials;
    const int connectTimeoutMs;
    std::mutex idleLock;
    std::vector<void *> idle;
};

#endif // CLICKHOUSEHTTP_H
