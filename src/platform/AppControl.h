#pragma once

namespace talvenor {

// How the program presents itself: an accessory lives only in the tray; a regular
// application shows in the task switcher and may take the focus.
enum class ActivationPolicy { regular, accessory };

class AppControl {
public:
    virtual ~AppControl() = default;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual ActivationPolicy activationPolicy() const = 0;
    // Brings the program's windows to the front, ignoring other programs.
    virtual void activate() = 0;
    virtual void terminate() = 0;
};

} // namespace talvenor
