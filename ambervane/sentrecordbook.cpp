// The process's records of what was delivered, by file.
#include "sentrecordbook.h"

#include "ambervanelogging.h"

#include <QDateTime>
#include <QHash>

#include <atomic>
#include <memory>
#include <mutex>

namespace Ambervane {

namespace {

struct Book
{
    std::mutex lock;
    QHash<QString, std::shared_ptr<SentRecord>> records; // guarded by lock
};

// Never destroyed: see the class.
Book &book()
{
    // Set up once even when several threads ask first at the same moment. Only the pointer is
    // static, so no destructor of the Book is registered to run at exit.
    static Book *const instance = new Book;
    return *instance;
}

// With the book's lock held: the record of the file, with the settings given.
SentRecord &recordFor(Book &shared, const SentRecord::Settings &settings)
{
    // For a path not seen before, operator[] inserts a null pointer, and the reference lets the
    // new record go into that slot without a second lookup.
    std::shared_ptr<SentRecord> &record = shared.records[settings.path];
    if (!record)
        record = std::make_shared<SentRecord>(settings);
    else
        record->setSettings(settings);
    return *record;
}

std::atomic<bool> failureSaid{false};

} // namespace

void SentRecordBook::note(const SentRecord::Settings &settings, const QByteArray &operation,
                          const QByteArray &url, const QByteArray &body)
{
    if (!settings.keeps())
        return;
    // Built before the lock is taken, so that other threads wait only for the lookup and the
    // append.
    const SentRecord::Payload payload =
        SentRecord::made(QDateTime::currentDateTimeUtc(), operation, url, body);
    Book &shared = book();
    bool written;
    {
        const std::lock_guard<std::mutex> locker(shared.lock);
        written = recordFor(shared, settings).append(payload);
    }
    // exchange() returns the old value, so of several threads failing together one logs. A
    // successful write leaves the flag alone, as !written is tested first.
    if (!written && !failureSaid.exchange(true))
        qCWarning(ambervaneDelivery,
                  "the record of what was sent cannot be written; deliveries go "
                  "on without it");
}

QVector<SentRecord::Payload> SentRecordBook::read(const SentRecord::Settings &settings)
{
    if (!settings.keeps())
        return {};
    Book &shared = book();
    const std::lock_guard<std::mutex> locker(shared.lock);
    return recordFor(shared, settings).read(QDateTime::currentDateTimeUtc());
}

bool SentRecordBook::erase(const SentRecord::Settings &settings)
{
    // Only the path is asked for, not keeps(), so erasing does not depend on the settings still
    // keeping a record.
    if (settings.path.isEmpty())
        return false;
    Book &shared = book();
    const std::lock_guard<std::mutex> locker(shared.lock);
    return recordFor(shared, settings).erase();
}

} // namespace Ambervane
