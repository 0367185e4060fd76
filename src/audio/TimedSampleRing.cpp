/*
 * Implements a lock-free queue of sample blocks on running totals that only grow; a position is a
 * total modulo the ring's size. `push` checks room against the reader's totals, copies, then
 * advances its own; `pop` does the same in reverse. Full and empty are told apart by the totals,
 * so no slot is kept free.
 */
#include "audio/TimedSampleRing.h"

#include <algorithm>
#include <cmath>

namespace talvenor {

namespace {
// The shortest block the header ring is sized for: a millisecond at 16 kHz.
constexpr int64_t shortestBlock = 16;
} // namespace

TimedSampleRing::TimedSampleRing(double seconds, double rate)
    : sampleCapacity_(std::max<int64_t>(int64_t(std::ceil(seconds * rate)), 1)), rate_(rate > 0 ? rate : 1)
{
    samples_.assign(size_t(sampleCapacity_), 0.0f); // touched now, not on the capture thread
    // One second at 16 kHz gives 16000 / 16 + 2 = 1002 headers; with shorter blocks the headers
    // can run out before the samples do.
    headers_.assign(size_t(sampleCapacity_ / shortestBlock + 2), Header{});
}

bool TimedSampleRing::push(const float* samples, int64_t count, double time)
{
    // An empty block uses no header, so `pop` has no zero-length block to return.
    if (count <= 0)
        return true;
    const uint64_t written = samplesWritten_.load(std::memory_order_relaxed);
    const uint64_t blocks = blocksWritten_.load(std::memory_order_relaxed);
    const uint64_t used = written - samplesRead_.load(std::memory_order_acquire);
    const uint64_t usedBlocks = blocks - blocksRead_.load(std::memory_order_acquire);
    if (used + uint64_t(count) > uint64_t(sampleCapacity_) || usedBlocks >= headers_.size()) {
        overruns_.fetch_add(count, std::memory_order_relaxed);
        return false;
    }
    // With a capacity of 16000 and 15900 samples written, a block of 160 puts 100 at the end and
    // 60 at the start.
    const size_t at = size_t(written % uint64_t(sampleCapacity_));
    const size_t first = std::min<size_t>(size_t(count), samples_.size() - at);
    std::copy_n(samples, first, samples_.data() + at);
    std::copy_n(samples + first, size_t(count) - first, samples_.data());
    headers_[size_t(blocks % headers_.size())] = Header{count, time >= 0 ? time : -1.0};
    samplesWritten_.store(written + uint64_t(count), std::memory_order_release);
    blocksWritten_.store(blocks + 1, std::memory_order_release);
    return true;
}

bool TimedSampleRing::pop(TimedSamples& out)
{
    const uint64_t blocks = blocksRead_.load(std::memory_order_relaxed);
    // The block count is published last: once it moved, the samples are there too.
    if (blocks == blocksWritten_.load(std::memory_order_acquire))
        return false;
    const Header header = headers_[size_t(blocks % headers_.size())];
    const uint64_t read = samplesRead_.load(std::memory_order_relaxed);
    const size_t at = size_t(read % uint64_t(sampleCapacity_));
    const size_t first = std::min<size_t>(size_t(header.count), samples_.size() - at);
    out.samples.resize(size_t(header.count));
    std::copy_n(samples_.data() + at, first, out.samples.data());
    std::copy_n(samples_.data(), size_t(header.count) - first, out.samples.data() + first);
    out.time = header.time;
    // Released after the copy: `push` sees this room as free only once the samples are out.
    samplesRead_.store(read + uint64_t(header.count), std::memory_order_release);
    blocksRead_.store(blocks + 1, std::memory_order_release);
    return true;
}

} // namespace talvenor
