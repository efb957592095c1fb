#ifndef KIVACTIONTRACKER_H
#define KIVACTIONTRACKER_H

#include "kivinterface.h"

#include <QHash>
#include <QObject>

class KivPluginAccess;
class QAction;

// Reports the host's actions: each trigger of a tracked QAction becomes one report
// (KivInterface::dataReport(), queued) with the category and action the host maps it to,
// whichever menu, toolbar, context menu or shortcut triggered it, since the action itself is
// what is watched and not the widgets that show it. An action that is destroyed is forgotten.
// Lives on the plugin's thread (the GUI thread), where the actions are triggered.
class KivActionTracker : public QObject
{
    Q_OBJECT
public:
    // plugin: the object QPluginLoader::instance() gave; null, or one without KivInterface,
    // reports nothing.
    explicit KivActionTracker(QObject *plugin, QObject *parent = nullptr);

    // Reports every trigger of the action as category and action name, with the labels given.
    // Tracking an action again replaces what it is reported as: it is still reported once per
    // trigger.
    void track(QAction *action, const QString &category, const QString &actionName,
               const QStringList &labels = {});
    void untrack(QAction *action);
    bool isTracked(QAction *action) const;

    // What every report carries besides (pid, account, isLogin, isVip, dimension, ...): the
    // category, action and labels come from track().
    void setReportTemplate(const KivBag &report);

signals:
    // After each report of the action, for a host that counts or logs them.
    void reported(QAction *action);

private:
    struct Mapping
    {
        QString category;
        QString action;
        QStringList labels;
        QMetaObject::Connection triggered;
        QMetaObject::Connection destroyed;
    };

    void report(QAction *action);

    KivPluginAccess *access;
    KivBag base;
    QHash<QAction *, Mapping> tracked;
};

#endif // KIVACTIONTRACKER_H
