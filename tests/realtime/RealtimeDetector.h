#pragma once

// The allocation and lock detector for real-time code. A binary that links it (see
// realtime.cmake: the link wraps malloc, calloc, realloc, free, aligned_alloc,
// posix_memalign and pthread_mutex_lock, and this file replaces operator new and
// delete) aborts with a stack trace when a thread inside a RealtimeScope allocates,
// frees or takes a mutex.

namespace talvenor::test {

// Marks the calling thread as running an IO procedure for the scope's lifetime.
class RealtimeScope {
public:
    RealtimeScope() noexcept;
    ~RealtimeScope();
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;
};

bool insideRealtimeScope() noexcept;

// The next aligned_alloc on any thread fails, as it would when memory runs out.
void failNextAlignedAllocation() noexcept;

} // namespace talvenor::test
