#pragma once

// Whether this program may record what the desktop plays. The desktop has no such switch
// (the sound server lets any of the user's programs record its outputs), so it is granted;
// tests turn it off to reach the refusal paths.

#include <atomic>

namespace talvenor::CapturePermission {

inline std::atomic<bool>& deniedForTesting()
{
    static std::atomic<bool> denied{false};
    return denied;
}

inline bool granted()
{
    return !deniedForTesting().load();
}

} // namespace talvenor::CapturePermission
