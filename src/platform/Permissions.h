#pragma once

#include <qcoro/qcorotask.h>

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
    // True when accessibility access works. With `prompt` (only once the user agreed), asks
    // the desktop to switch its accessibility on, then answers whether it is on now. The
    // desktop answers when it does; the caller keeps serving its events meanwhile.
    virtual QCoro::Task<bool> isAccessibilityTrusted(bool prompt) = 0;
};

} // namespace talvenor
