/*
 * Implements the small Linux seams with Qt and D-Bus and wires them up with the X11 and AT-SPI
 * ones. LinuxDesktop's constructor hands out pointers to its own members through Platform and
 * HotKeyBackend, so the object has to stay in place while they are in use. The microphone request
 * answers before it returns, whereas the accessibility check and the alerts answer later, by
 * coroutine and by callback.
 */
#include "platform/linux/LinuxDesktop.h"

#include "platform/linux/AsyncDBus.h"

#include <QApplication>
#include <QDBusConnection>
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

QCoro::Task<bool> LinuxPermissions::isAccessibilityTrusted(bool prompt)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Three outcomes: true, false, or nothing when no proper reply came. The lambda is kept in a
    // local because its captured bus lives in the lambda, not in the coroutine it starts.
    auto isEnabled = [bus]() -> QCoro::Task<std::optional<bool>> {
        QCoro::Task<QDBusMessage> asking =
            callAsync(bus, a11yStatusCall(QStringLiteral("Get"), QStringLiteral("IsEnabled")));
        const QDBusMessage reply = co_await std::move(asking);
        if (reply.type() != QDBusMessage::ReplyMessage)
            co_return std::nullopt;
        co_return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
    };
    QCoro::Task<std::optional<bool>> looking = isEnabled();
    const std::optional<bool> enabled = co_await std::move(looking);
    if (enabled.value_or(false))
        co_return true;
    // Without an accessibility bus to answer there is nothing to switch on.
    if (!prompt || !enabled)
        co_return false;
    // Switching the desktop's accessibility on is what the toolkits listen for; the caller
    // has asked the user first. The answer is what the desktop reports afterwards.
    QDBusMessage set = a11yStatusCall(QStringLiteral("Set"), QStringLiteral("IsEnabled"));
    set << QVariant::fromValue(QDBusVariant(true));
    QCoro::Task<QDBusMessage> switching = callAsync(bus, set);
    (void)co_await std::move(switching);
    QCoro::Task<std::optional<bool>> lookingAgain = isEnabled();
    const std::optional<bool> enabledAfter = co_await std::move(lookingAgain);
    co_return enabledAfter.value_or(false);
}

void LinuxAppControl::setActivationPolicy(ActivationPolicy policy)
{
    // Only remembered for activationPolicy; no window or tray icon changes.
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
    // Tells the event loop to end with code 0 and returns, so code after this call still runs.
    QCoreApplication::exit(0);
}

bool LinuxWorkspace::openUrl(const QUrl& url)
{
    // A refusal here also makes BrowserWebAuth's start fail when it works with this workspace.
    if (!isWebAddress(url))
        return false;
    return QDesktopServices::openUrl(url);
}

// Returns at once; the box deletes itself when closed, and `answered` gets the position of the
// chosen title. With "Open" and "Later", Open gives 0 and Later gives 1; Escape gives 1 too,
// because QMessageBox takes a single reject button as its escape button. With no titles Qt adds
// its own OK, which is not in the list, so the answer is -1.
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

// Defined here, where QSystemTrayIcon is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete it.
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
        // handler_ is looked up at the moment of activation, so onActivated may be called before
        // or after show. The kind of click makes no difference.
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
    // Before the first show there is no tray icon and the new icon is dropped; show brings its
    // own.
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
    // Set on the installed platform, so install has to come first.
    Platform::current().screens = &screens;
    Platform::current().inputMonitor = &inputMonitor;
    Platform::current().windowFocus = &windowFocus;
    // Connects to the X server only when the first shortcut is registered.
    HotKeyBackend::setShared(&hotKeys);
}

LinuxDesktop::~LinuxDesktop()
{
    // The members, hotKeys among them, are destroyed right after this body, so the shared pointer
    // is cleared while its target still exists.
    HotKeyBackend::setShared(nullptr);
}

} // namespace talvenor
