/*
 * Declares the small Linux seams and gathers them with the X11 and AT-SPI ones in LinuxDesktop,
 * which holds them as plain members. The front application, key sink and key layout share one X11
 * connection. Member order matters there: a member that uses another is declared after it, and so
 * is destroyed before it.
 */
#pragma once

#include "platform/AppControl.h"
#include "platform/Alerts.h"
#include "platform/Permissions.h"
#include "platform/Platform.h"
#include "platform/StatusItem.h"
#include "platform/Workspace.h"
#include "platform/linux/LinuxScreens.h"
#include "platform/linux/X11HotKeyBackend.h"
#include "platform/linux/X11InputMonitor.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/DBusAccessibilitySwitch.h"
#include "platform/linux/X11TextDesktop.h"

#include <memory>

class QSystemTrayIcon;

namespace talvenor {

// Linux has no per-program microphone permission outside sandboxes: the sound server
// decides. Accessibility is the AT-SPI bus, which may be switched off on the desktop.
class LinuxPermissions final : public Permissions {
public:
    MicrophoneAuthorization microphoneAuthorization() override;
    void requestMicrophoneAccess(std::function<void(bool)> answer) override;
    // True when the desktop reports accessibility as enabled. `prompt` allows switching it on when
    // it is off; when the desktop does not answer, the result is false either way.
    QCoro::Task<bool> isAccessibilityTrusted(bool prompt) override;
};

class LinuxAppControl final : public AppControl {
public:
    void setActivationPolicy(ActivationPolicy policy) override;
    ActivationPolicy activationPolicy() const override { return policy_; }
    void activate() override;
    void terminate() override;

private:
    // What activationPolicy returns until a policy is set.
    ActivationPolicy policy_ = ActivationPolicy::regular;
};

class LinuxWorkspace final : public Workspace {
public:
    bool openUrl(const QUrl& url) override;
};

class LinuxAlerts final : public Alerts {
public:
    void ask(const Alert& alert, std::function<void(int)> answered) override;
};

class LinuxStatusItem final : public StatusItem {
public:
    LinuxStatusItem();
    ~LinuxStatusItem() override;
    bool isAvailable() const override;
    void show(const QIcon& icon, const QString& toolTip) override;
    void setIcon(const QIcon& icon) override;
    void onActivated(std::function<void()> handler) override;

private:
    // Null until the first show.
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::function<void()> handler_;
};

// Owns the Linux seams and installs them as the current platform.
class LinuxDesktop {
public:
    LinuxDesktop();
    ~LinuxDesktop();
    LinuxPermissions permissions;
    LinuxAppControl app;
    LinuxWorkspace workspace;
    LinuxAlerts alerts;
    LinuxStatusItem statusItem;
    X11HotKeyBackend hotKeys;
    LinuxScreens screens;
    X11InputMonitor inputMonitor;
    X11WindowFocus windowFocus;
    // Text delivery.
    std::shared_ptr<X11Connection> textConnection = std::make_shared<X11Connection>();
    // The initialisers from here on use textConnection and keys, which must stay declared above
    // their users; further down, they would be handed over before they are constructed.
    X11FrontApplication front{textConnection};
    AtspiAccessibility accessibility;
    X11KeySink keys{textConnection};
    QtPasteboard pasteboard;
    X11PasteRunner paste{&keys};
    XkbKeyLayoutSource keyLayout{textConnection};
    // Filled by the constructor with pointers to the members above. It is a member because the
    // platform is given its address.
    TextDesktop textSeams;
    DBusAccessibilitySwitch accessibilitySwitch;
};

} // namespace talvenor
