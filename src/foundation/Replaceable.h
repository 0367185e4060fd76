#pragma once

#include <atomic>

namespace talvenor {

// A process-wide implementation that tests (or main) may replace: the installed one,
// else a default that is only made when nothing was installed.
template <typename T>
class Replaceable {
public:
    template <typename Fallback>
    T& get(Fallback&& fallback) const
    {
        if (T* installed = installed_.load(std::memory_order_acquire))
            return *installed;
        return fallback();
    }
    // Not owned; nullptr restores the default.
    void install(T* implementation) { installed_.store(implementation, std::memory_order_release); }

private:
    std::atomic<T*> installed_{nullptr};
};

} // namespace talvenor
