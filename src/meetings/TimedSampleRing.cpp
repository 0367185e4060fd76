/*
 * Moves timed blocks from one producer to one consumer through two growing counters: their
 * difference is the number of full slots, and each one modulo the slot count picks the slot. A
 * side's release store comes after its work on the slot, so the other side touches that slot only
 * once it is finished.
 */
#include "meetings/TimedSampleRing.h"

#include <algorithm>

namespace talvenor {

TimedSampleRing::TimedSampleRing(int slots, int slotCapacity, double rate)
    : slots_(size_t(std::max(slots, 2))), capacity_(std::max(slotCapacity, 1)), rate_(rate)
{
    for (Slot& slot : slots_)
        slot.samples.assign(size_t(capacity_), 0.0f); // touched now, not on the capture thread
}

bool TimedSampleRing::push(const float* samples, int64_t count, double time)
{
    int64_t offset = 0;
    do {
        const uint64_t write = write_.load(std::memory_order_relaxed);
        if (write - read_.load(std::memory_order_acquire) >= slots_.size()) {
            // Pieces already stored stay in the ring; only the remainder counts as lost.
            overruns_.fetch_add(count - offset, std::memory_order_relaxed);
            return false;
        }
        Slot& slot = slots_[write % slots_.size()];
        const int64_t piece = std::min<int64_t>(capacity_, count - offset);
        std::copy_n(samples + offset, piece, slot.samples.data());
        slot.count = piece;
        // With capacity 160 at 16000 Hz, 400 samples at 2.0 s become pieces of 160, 160 and 80 at
        // 2.00, 2.01 and 2.02 s. Any negative time is stored as -1.
        slot.time = time >= 0 ? time + double(offset) / rate_ : -1.0;
        write_.store(write + 1, std::memory_order_release);
        offset += piece;
    } while (offset < count);
    return true;
}

bool TimedSampleRing::pop(TimedSamples& out)
{
    const uint64_t read = read_.load(std::memory_order_relaxed);
    if (read == write_.load(std::memory_order_acquire))
        return false;
    const Slot& slot = slots_[read % slots_.size()];
    out.samples.assign(slot.samples.begin(), slot.samples.begin() + slot.count);
    out.time = slot.time;
    read_.store(read + 1, std::memory_order_release);
    return true;
}

} // namespace talvenor
