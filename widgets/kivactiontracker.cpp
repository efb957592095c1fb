/*
 * Turns each trigger of a tracked action into one report to the plugin. track() stores what the
 * action is reported as, with its two connections, in a hash keyed by the action; a trigger leads
 * to report(), which looks the entry up again and sends it. The entry goes with untrack() or with
 * the action itself.
 */
#include "kivactiontracker.h"

#include "kivpluginaccess.h"

#include <QAction>

KivActionTracker::KivActionTracker(QObject *plugin, QObject *parent)
    : QObject(parent)
    , access(new KivPluginAccess(plugin, this))
{ }

void KivActionTracker::track(QAction *action, const QString &category, const QString &actionName,
                             const QStringList &labels)
{
    if (!action)
        return;
    // Without this, tracking an action twice would leave both connections alive and report each
    // trigger twice.
    untrack(action);
    Mapping mapping{category, actionName, labels, {}, {}};
    // The action's own signal: once per trigger, whatever widget or shortcut made it.
    mapping.triggered =
        connect(action, &QAction::triggered, this, [this, action] { report(action); });
    // The pointer serves only as a key here, since the action is already being destroyed.
    mapping.destroyed =
        connect(action, &QObject::destroyed, this, [this, action] { tracked.remove(action); });
    tracked.insert(action, mapping);
}

void KivActionTracker::untrack(QAction *action)
{
    const auto found = tracked.find(action);
    if (found == tracked.end())
        return;
    disconnect(found->triggered);
    disconnect(found->destroyed);
    tracked.erase(found);
}

bool KivActionTracker::isTracked(QAction *action) const
{
    return tracked.contains(action);
}

void KivActionTracker::setReportTemplate(const KivBag &report)
{
    base = report;
}

void KivActionTracker::report(QAction *action)
{
    const auto found = tracked.constFind(action);
    KivInterface *const kiv = access->reports();
    if (found == tracked.constEnd() || !kiv)
        return;
    // A copy, so the template stays as it was set; its own category, action and labels are
    // overwritten.
    KivBag report = base;
    report.category = found->category;
    report.action = found->action;
    report.labels = found->labels;
    kiv->dataReport(report, false);
    emit reported(action);
}
