#ifndef TRANSPORTSANDBOX_H
#define TRANSPORTSANDBOX_H

#include <QString>
#include <QTemporaryDir>

// A fresh folder for one test function of the transport, made in init() and dropped with all
// it holds in cleanup(). While it lives, no transport setting of the environment (nor a
// configuration file it names) reaches the test: the journal is journal.jsonl in the folder and
// the data location, where the journal goes when none is named, is its subfolder xdg.
class TransportSandbox
{
public:
    TransportSandbox();

    // Whether the folder could be made; when not, the environment is left as it was.
    bool isValid() const;
    QString path() const;
    QString filePath(const QString &name) const;
    QString journalPath() const;
    // XDG_DATA_HOME while the sandbox lives.
    QString dataHome() const;

private:
    Q_DISABLE_COPY(TransportSandbox)

    QTemporaryDir dir;
};

#endif // TRANSPORTSANDBOX_H
