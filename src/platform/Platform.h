#pragma once

namespace talvenor {

class AccessibilitySwitch;
class Alerts;
class AppControl;
class InputMonitor;
class Permissions;
class Screens;
class StatusItem;
struct TextDesktop;
class Workspace;
class WindowFocus;

// The desktop seams the program calls. main() installs the Linux implementations;
// tests install the simulated desktop.
struct Platform {
    Permissions* permissions = nullptr;
    AppControl* app = nullptr;
    Workspace* workspace = nullptr;
    Alerts* alerts = nullptr;
    StatusItem* statusItem = nullptr;
    Screens* screens = nullptr;           // the floating window's seams
    InputMonitor* inputMonitor = nullptr;
    WindowFocus* windowFocus = nullptr;
    TextDesktop* text = nullptr; // text delivery seams
    AccessibilitySwitch* accessibilitySwitch = nullptr;

    static Platform& current();
    static void install(const Platform& platform);
};

} // namespace talvenor
