#ifndef PAGEPRINTER_H
#define PAGEPRINTER_H

#include <QObject>
#include <QUrl>

class QTextStream;

// Stands in for the browser while it exists: every http and https page the plugin opens
// through QDesktopServices is printed instead.
class PagePrinter : public QObject
{
    Q_OBJECT
public:
    explicit PagePrinter(QTextStream &out, QObject *parent = nullptr);
    ~PagePrinter() override;

public slots:
    void open(const QUrl &url);

private:
    QTextStream &out;
};

#endif // PAGEPRINTER_H
