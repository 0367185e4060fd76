#pragma once

#include <functional>

namespace talvenor {

enum class MicrophoneAuthorization { notDetermined, denied, restricted, authorized };

// Whether the program may record the microphone and read and write other programs'
// text fields through the accessibility interface.
class Permissions {
public:
    virtual ~Permissions() = default;
    virtual MicrophoneAuthorization microphoneAuthorization() = 0;
    // Asks the user; `answer` may run on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
    // True when accessibility access works; with `prompt`, asks the desktop to allow it.
    virtual bool isAccessibilityTrusted(bool prompt) = 0;
};

} // namespace talvenor
