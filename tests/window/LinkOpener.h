// Receives the links that the window hands to the desktop.
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace tavrel::test {

class LinkOpener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> Opened;

public slots:
    void Open(const QUrl& url) { Opened << url; }
};

}  // namespace tavrel::test
