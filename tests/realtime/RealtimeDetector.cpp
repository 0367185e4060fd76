/*
 * Turns an allocation, a free or a mutex lock on a marked thread into an immediate abort with a
 * stack trace. Each intercepted call, whether it arrives through a linker wrap or a replaced
 * operator new or delete, first runs check, which looks at the calling thread's depth and ends in
 * violation while a RealtimeScope is open. Otherwise the call goes on to a __real_ function. The
 * one planned deviation is a requested failure, which the next aligned_alloc uses up. The depth
 * belongs to each thread, while the failure request is shared by all of them.
 */
#include "RealtimeDetector.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define TALVENOR_HAVE_SANITIZER_STACK 1
#endif

namespace {

// A counter rather than a flag, so that scopes can nest: with two open the depth is 2, and closing
// the inner one leaves 1, which is still checked. Being thread-local, it leaves other threads free
// to allocate.
thread_local int tDepth = 0;
std::atomic<bool> gFailNextAlignedAllocation{false};

// Writes straight to the descriptor, because stdio could allocate or lock while a violation is
// being reported.
void writeText(const char* text)
{
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

[[noreturn]] void violation(const char* what)
{
    tDepth = 0; // whatever the report needs may allocate
    writeText("Real-time violation: ");
    writeText(what);
    writeText(" called inside an IO procedure\n");
#ifdef TALVENOR_HAVE_SANITIZER_STACK
    __sanitizer_print_stack_trace();
#else
    // The frames live on the stack, and backtrace_symbols_fd writes to the descriptor without the
    // malloc that backtrace_symbols needs for its result.
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
#endif
    std::abort();
}

inline void check(const char* what)
{
    if (tDepth > 0)
        violation(what);
}

} // namespace

namespace talvenor::test {

RealtimeScope::RealtimeScope() noexcept
{
    ++tDepth;
}

// Must run on the thread that opened the scope, because the depth it lowers is that thread's own.
RealtimeScope::~RealtimeScope()
{
    --tDepth;
}

bool insideRealtimeScope() noexcept
{
    return tDepth > 0;
}

void failNextAlignedAllocation() noexcept
{
    gFailNextAlignedAllocation.store(true);
}

} // namespace talvenor::test

extern "C" {
// With the linker's wrap option, calls to malloc go to __wrap_malloc, and __real_malloc reaches
// the original. The names must match exactly, hence the C linkage.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
void __real_free(void* pointer);
void* __real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void** out, size_t alignment, size_t size);
int __real_pthread_mutex_lock(pthread_mutex_t* mutex);

void* __wrap_malloc(size_t size)
{
    check("malloc");
    return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size)
{
    check("calloc");
    return __real_calloc(count, size);
}

void* __wrap_realloc(void* pointer, size_t size)
{
    check("realloc");
    return __real_realloc(pointer, size);
}

// A null pointer is reported as well, since the check comes before the pointer is looked at.
void __wrap_free(void* pointer)
{
    check("free");
    __real_free(pointer);
}

void* __wrap_aligned_alloc(size_t alignment, size_t size)
{
    check("aligned_alloc");
    // The exchange reads and clears the request in one step, so one request fails one call even
    // when several threads allocate together. Inside a scope the check above aborts first.
    if (gFailNextAlignedAllocation.exchange(false))
        return nullptr;
    return __real_aligned_alloc(alignment, size);
}

int __wrap_posix_memalign(void** out, size_t alignment, size_t size)
{
    check("posix_memalign");
    return __real_posix_memalign(out, alignment, size);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex)
{
    check("pthread_mutex_lock");
    return __real_pthread_mutex_lock(mutex);
}
}

// operator new and delete, replaced so that allocations made through them are seen as
// well (the library's own operator new calls malloc where no wrap reaches).
namespace {

// Calls __real_malloc directly, so the report names the operator used and the check runs once. A
// size of 0 is raised to 1 because malloc(0) may return null, which would look like a failure
// here.
void* allocate(std::size_t size, const char* what)
{
    check(what);
    void* pointer = __real_malloc(size ? size : 1);
    if (!pointer)
        throw std::bad_alloc();
    return pointer;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment, const char* what)
{
    check(what);
    void* pointer = nullptr;
    // posix_memalign refuses alignments smaller than a pointer. On a 64-bit system a request for 4
    // is therefore raised to 8, while 64 stays 64.
    const auto align = std::max<std::size_t>(static_cast<std::size_t>(alignment), sizeof(void*));
    if (__real_posix_memalign(&pointer, align, size ? size : 1) != 0)
        throw std::bad_alloc();
    return pointer;
}

// Serves every form of operator delete, aligned ones included, because memory from malloc and from
// posix_memalign is released by the same free.
void release(void* pointer)
{
    check("operator delete");
    __real_free(pointer);
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size, "operator new");
}
void* operator new[](std::size_t size)
{
    return allocate(size, "operator new[]");
}
// Reports failure by returning null instead of throwing, so it cannot go through allocate.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    check("operator new");
    return __real_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    check("operator new[]");
    return __real_malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocateAligned(size, alignment, "operator new");
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocateAligned(size, alignment, "operator new[]");
}
void operator delete(void* pointer) noexcept
{
    release(pointer);
}
void operator delete[](void* pointer) noexcept
{
    release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept
{
    release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept
{
    release(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept
{
    release(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept
{
    release(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept
{
    release(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept
{
    release(pointer);
}
