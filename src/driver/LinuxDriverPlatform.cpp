// The driver core's platform on Linux: CLOCK_MONOTONIC as the host clock (nanosecond
// ticks, so a 1/1 time base) and a worker thread per serial queue. None of this runs on
// an IO path.

#include "driver/TalvenorAudioDriver.h"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace talvenor::driver {
namespace {

class SerialDelayQueue {
public:
    explicit SerialDelayQueue(const char* label)
    {
        std::thread worker([this] { run(); });
        // Thread names hold 15 characters; keep the distinctive end of the label.
        const size_t length = std::strlen(label);
        pthread_setname_np(worker.native_handle(), length > 15 ? label + length - 15 : label);
        worker.detach(); // the queue lives as long as the process, like the server's plug-in
    }

    void dispatchAfter(uint64_t delayNanoseconds, void (*work)(void*), void* argument)
    {
        const auto due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delayNanoseconds);
        {
            std::lock_guard lock(mutex_);
            pending_.emplace(std::make_pair(due, sequence_++), Item{work, argument});
        }
        wake_.notify_one();
    }

private:
    struct Item {
        void (*work)(void*);
        void* argument;
    };

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            if (std::chrono::steady_clock::now() < first->first.first) {
                wake_.wait_until(lock, first->first.first);
                continue;
            }
            const Item item = first->second;
            pending_.erase(first);
            lock.unlock();
            item.work(item.argument);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Item> pending_;
    uint64_t sequence_ = 0;
};

uint64_t monotonicNanoseconds(void*)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

void nanosecondTimebase(void*, uint32_t* numerator, uint32_t* denominator)
{
    *numerator = 1;
    *denominator = 1;
}

void* createQueue(void*, const char* label)
{
    return new SerialDelayQueue(label); // never freed: the driver has no unload step
}

void dispatchOnQueue(void*, void* queue, uint64_t delayNanoseconds, void (*work)(void*), void* argument)
{
    static_cast<SerialDelayQueue*>(queue)->dispatchAfter(delayNanoseconds, work, argument);
}

const DriverPlatform kLinuxPlatform = {nullptr, monotonicNanoseconds, nanosecondTimebase, createQueue,
                                       dispatchOnQueue};

} // namespace

const DriverPlatform& linuxDriverPlatform()
{
    return kLinuxPlatform;
}

} // namespace talvenor::driver
