#pragma once

#include "foundation/Lifetime.h"
#include "platform/Alerts.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace talvenor {

class AppState;

// Runs the launch sequence once the application has finished launching.
class AppDelegate {
public:
    // What the launch calls in the windows and the model catalogue, which sit above
    // this layer; the app description fills them in.
    struct Hooks {
        std::function<AppState*()> appState;           // the controller, once set
        std::function<void()> showOnboarding;          // the first-run guide
        std::function<void()> refreshModelManifest;    // the on-device model list
    };

    explicit AppDelegate(Hooks hooks) : hooks_(std::move(hooks)) {}

    void applicationDidFinishLaunching();

    // Where the log file lives; tests point it elsewhere through $XDG_STATE_HOME.
    static QString logFilePath();
    // The question asked before the desktop's accessibility is switched on.
    static Alert accessibilityQuestion();

private:
    void setupFileLogging();
    void settleActivationPolicy();
    // Each goes on when the accessibility bus answers; the launch does not wait for it.
    static QCoro::Task<void> checkAccessibilityPermission();
    static QCoro::Task<void> switchAccessibilityOn();
    void checkForUpdates();
    void showUpdateRequiredAlert(const QString& version, const QString& url);

    Hooks hooks_;
    Lifetime lifetime_;
};

} // namespace talvenor
