#include "DesktopNotice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "ErrorBox.h"

namespace tavrel {

namespace {

QString AppUri() {
    return QStringLiteral("application://%1.desktop").arg(QString::fromLatin1(kDesktopEntry));
}

}  // namespace

void DesktopNotice::ShowProgress(int percent) {
    if (percent == shownPercent_) return;
    shownPercent_ = percent;
    SendLauncherUpdate(true, percent / 100.0);
}

void DesktopNotice::ClearProgress() {
    if (shownPercent_ < 0) return;
    shownPercent_ = -1;
    SendLauncherUpdate(false, 0.0);
}

void DesktopNotice::SendLauncherUpdate(bool visible, double progress) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Docks listen for this signal from any object; the path only has to be valid.
    QDBusMessage update = QDBusMessage::createSignal(
        QStringLiteral("/com/canonical/unity/launcherentry/tavrel"),
        QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), progress);
    properties.insert(QStringLiteral("progress-visible"), visible);
    update << AppUri() << properties;
    bus.send(update);
}

void DesktopNotice::Notify(const QString& title, const QString& text) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
    // Most services read the body as markup: a file name is text, never tags.
    QString body = text;
    body.replace(u'&', QStringLiteral("&amp;"))
        .replace(u'<', QStringLiteral("&lt;"))
        .replace(u'>', QStringLiteral("&gt;"));
    notify << QString::fromLatin1(kAppTitle) << uint(0) << QString::fromLatin1(kDesktopEntry)
           << title << body << QStringList() << hints << int(-1);
    // The answer (the notification's id) is of no use: never wait for it.
    bus.send(notify);
}

}  // namespace tavrel
