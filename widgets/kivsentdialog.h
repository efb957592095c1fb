#ifndef KIVSENTDIALOG_H
#define KIVSENTDIALOG_H

#include "kivcontrol.h"

#include <QDialog>

class KivPluginAccess;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

// "What was sent": the requests the transport's servers accepted, newest first, as the
// plugin's KivControl::sentRecord() gives them, each one's content below the list; and a
// button that erases that record. The record is read when the dialog is made and after every
// erase or refresh.
class KivSentDialog : public QDialog
{
    Q_OBJECT
public:
    // plugin: the object QPluginLoader::instance() gave (one without the record, or null,
    // shows that nothing can be shown).
    KivSentDialog(QObject *plugin, const QString &productName, QWidget *parent = nullptr);

    // The record as the list shows it now.
    QList<KivSentPayload> shownPayloads() const;

public slots:
    void refresh();
    // Erases the record and shows what is left (nothing, unless it could not be erased).
    void eraseRecord();

signals:
    void recordErased(bool erased);

private:
    void showCurrent();
    // The body as a reader takes it in: JSON indented, a form's fields one a line.
    static QString readable(const QString &body);
    static QString describe(const QString &operation);

    KivPluginAccess *access;
    QString productName;
    QList<KivSentPayload> payloads;
    QLabel *status;
    QTreeWidget *list;
    QPlainTextEdit *content;
    QPushButton *erase;
};

#endif // KIVSENTDIALOG_H
