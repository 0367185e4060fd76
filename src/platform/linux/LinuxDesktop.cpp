#include "platform/linux/LinuxDesktop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

namespace talvenor {

MicrophoneAuthorization LinuxPermissions::microphoneAuthorization()
{
    return MicrophoneAuthorization::authorized;
}

void LinuxPermissions::requestMicrophoneAccess(std::function<void(bool)> answer)
{
    answer(true);
}

bool LinuxPermissions::isAccessibilityTrusted(bool prompt)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusInterface status(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                          QStringLiteral("org.freedesktop.DBus.Properties"), bus);
    auto isEnabled = [&status] {
        QDBusReply<QDBusVariant> enabled =
            status.call(QStringLiteral("Get"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"));
        return enabled.isValid() && enabled.value().variant().toBool();
    };
    if (isEnabled())
        return true;
    if (!prompt || !status.isValid())
        return false;
    // Switching the desktop's accessibility on is what the toolkits listen for; the caller
    // has asked the user first. The answer is what the desktop reports afterwards.
    status.call(QStringLiteral("Set"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
                QVariant::fromValue(QDBusVariant(true)));
    return isEnabled();
}

void LinuxAppControl::setActivationPolicy(ActivationPolicy policy)
{
    policy_ = policy;
}

void LinuxAppControl::activate()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
        }
    }
}

void LinuxAppControl::terminate()
{
    QCoreApplication::exit(0);
}

bool LinuxWorkspace::openUrl(const QUrl& url)
{
    if (!isWebAddress(url))
        return false;
    return QDesktopServices::openUrl(url);
}

void LinuxAlerts::ask(const Alert& alert, std::function<void(int)> answered)
{
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("alert"));
    box->setWindowModality(alert.blocksOtherWindows ? Qt::ApplicationModal : Qt::NonModal);
    switch (alert.style) {
    case Alert::Style::informational: box->setIcon(QMessageBox::Information); break;
    case Alert::Style::warning: box->setIcon(QMessageBox::Warning); break;
    case Alert::Style::critical: box->setIcon(QMessageBox::Critical); break;
    }
    box->setWindowTitle(QStringLiteral("Talvenor"));
    box->setText(alert.message);
    box->setInformativeText(alert.informativeText);
    QList<QAbstractButton*> buttons;
    for (const QString& title : alert.buttons)
        buttons << box->addButton(title, buttons.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    if (!buttons.isEmpty())
        box->setDefaultButton(qobject_cast<QPushButton*>(buttons.first()));
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, answered = std::move(answered)](int) {
        if (answered)
            answered(int(buttons.indexOf(box->clickedButton())));
    });
    box->show();
    box->raise();
    box->activateWindow();
}

LinuxStatusItem::LinuxStatusItem() = default;
LinuxStatusItem::~LinuxStatusItem() = default;

bool LinuxStatusItem::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void LinuxStatusItem::show(const QIcon& icon, const QString& toolTip)
{
    if (!tray_) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(), [this](auto) {
            if (handler_)
                handler_();
        });
    }
    tray_->setIcon(icon);
    tray_->setToolTip(toolTip);
    tray_->show();
}

void LinuxStatusItem::setIcon(const QIcon& icon)
{
    if (tray_)
        tray_->setIcon(icon);
}

void LinuxStatusItem::onActivated(std::function<void()> handler)
{
    handler_ = std::move(handler);
}

LinuxDesktop::LinuxDesktop()
{
    textSeams = TextDesktop{&front, &accessibility, &keys, &pasteboard, &paste, &keyLayout, [] {
        const auto screens = QGuiApplication::screens();
        return screens.isEmpty() ? std::optional<double>() : std::optional<double>(screens.first()->geometry().height());
    }};
    Platform platform{&permissions, &app, &workspace, &alerts, &statusItem};
    platform.text = &textSeams;
    platform.accessibilitySwitch = &accessibilitySwitch;
    Platform::install(platform);
    Platform::current().screens = &screens;
    Platform::current().inputMonitor = &inputMonitor;
    Platform::current().windowFocus = &windowFocus;
    // Connects to the X server only when the first shortcut is registered.
    HotKeyBackend::setShared(&hotKeys);
}

LinuxDesktop::~LinuxDesktop()
{
    HotKeyBackend::setShared(nullptr);
}

} // namespace talvenor
