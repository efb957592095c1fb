#include "kivcorefunction.h"

#include "kivnames.h"

KivCoreFunction::KivCoreFunction(QObject *plugin, const QString &name, const KivBag &from)
    : plugin(plugin)
{
    user.pid = from.pid;
    user.account = from.account;
    user.isLogin = from.isLogin;
    user.isVip = from.isVip;
    user.coreFuncName = name;
    clock.start();
    KivInterface *const kiv = qobject_cast<KivInterface *>(plugin);
    if (!kiv)
        return;
    running = true;
    kiv->coreFuncFlag(user, true);
}

KivCoreFunction::~KivCoreFunction()
{
    finish();
}

void KivCoreFunction::finish()
{
    if (!running)
        return;
    running = false;
    finishedMs = clock.elapsed();
    // The plugin may have been unloaded meanwhile: then there is no one to tell.
    if (KivInterface *const kiv = qobject_cast<KivInterface *>(plugin.data()))
        kiv->dataReport(endRecord(user.coreFuncName, user, finishedMs), false);
}

qint64 KivCoreFunction::elapsedMs() const
{
    return finishedMs >= 0 ? finishedMs : clock.elapsed();
}

KivBag KivCoreFunction::endRecord(const QString &name, const KivBag &from, qint64 elapsedMs)
{
    // Its event type is the plugin's: "CoreFuncEvent", as for every record with a core
    // function name.
    KivBag record;
    record.pid = from.pid;
    record.account = from.account;
    record.isLogin = from.isLogin;
    record.isVip = from.isVip;
    record.category = QLatin1String(KivNames::coreFunctionCategory);
    record.action = QLatin1String(KivNames::coreFunctionEnd);
    record.labels = QStringList{QString::number(elapsedMs)};
    record.coreFuncName = name;
    return record;
}
