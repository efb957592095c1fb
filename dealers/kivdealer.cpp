#include "kivdealer.h"

#include "exportobj.h"

#include <QThread>
#include <mutex>

Kivdealer::Kivdealer(QObject *parent)
    : QObject(parent)
{
    transport = CreateExportObj();
}

Kivdealer::~Kivdealer()
{
    if (transport) {
        DestroyExportObj(transport);
        transport = nullptr;
    }
}

void Kivdealer::setData(KivBag report)
{
    data = std::move(report);
    send(false);
}

void Kivdealer::setSyncData(KivBag report)
{
    syncData = std::move(report);
    send(true);
}

void Kivdealer::setTrackId(QString id)
{
    const std::lock_guard<std::mutex> locker(transportLock);
    trackId = std::move(id);
}

void Kivdealer::enableThread()
{
    thread = new QThread;
    moveToThread(thread);
    thread->start(QThread::InheritPriority);
}

void Kivdealer::stopThread()
{
    if (!thread)
        return;
    thread->quit();
    if (!thread->wait(2000)) {
        thread->terminate();
        thread->wait();
    }
    delete thread;
    thread = nullptr;
}

ExportObj *Kivdealer::transportObject()
{
    if (!transport)
        transport = CreateExportObj();
    return transport;
}
