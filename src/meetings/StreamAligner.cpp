/*
 * Holds a stream as a queue in which sample i plays at headTime_ + i / rate_. append compares a
 * block's time with the end of the queue and fills, trims or re-anchors; take compares the
 * requested time with the head and drops, pads or nudges before it hands samples out. Whatever
 * changes the front of the queue must move headTime_ by the same number of samples, which
 * removeFront leaves to its caller.
 */
#include "meetings/StreamAligner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace talvenor {

void StreamAligner::appendZeros(int64_t count)
{
    if (count <= 0)
        return;
    if (head_ == buffer_.size()) {
        // Nothing stored behind the silence: it can stay a count.
        pad_ += count;
        return;
    }
    buffer_.insert(buffer_.end(), size_t(count), 0.0f);
}

void StreamAligner::appendSamples(const float* samples, int64_t count)
{
    if (count <= 0)
        return;
    buffer_.insert(buffer_.end(), samples, samples + count);
}

// Takes the counted silence first, then stored samples. A count beyond the queue is cut, and the
// rest of `out` stays untouched.
void StreamAligner::removeFront(int64_t count, float* out)
{
    const int64_t fromPad = std::min(count, pad_);
    if (out && fromPad > 0)
        std::fill(out, out + fromPad, 0.0f);
    pad_ -= fromPad;
    const int64_t fromBuffer = std::min<int64_t>(count - fromPad, int64_t(buffer_.size() - head_));
    if (out && fromBuffer > 0)
        std::copy_n(buffer_.begin() + ptrdiff_t(head_), fromBuffer, out + fromPad);
    head_ += size_t(fromBuffer);
    compact();
}

// Erases the consumed part only once it outweighs what remains, so the samples moved are fewer
// than those already removed.
void StreamAligner::compact()
{
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    } else if (head_ > 8192 && head_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(head_));
        head_ = 0;
    }
}

std::vector<float> StreamAligner::queue() const
{
    std::vector<float> out(size_t(pad_), 0.0f);
    out.insert(out.end(), buffer_.begin() + ptrdiff_t(head_), buffer_.end());
    return out;
}

void StreamAligner::append(const float* samples, int64_t n, double time)
{
    if (!headTime_) {
        headTime_ = time >= 0 ? time : 0.0;
        appendSamples(samples, n);
    } else if (time < 0) {
        appendSamples(samples, n);
    } else {
        const double drift = time - (*headTime_ + double(queueLength()) / rate_);
        if (drift > gapTolerance) {
            // Compared as doubles first: a wild time stamp must not overflow the conversion.
            const int64_t gap = int64_t(std::min(drift * rate_, double(queueLimit)));
            appendZeros(gap);
            gapFilled_ += gap;
            appendSamples(samples, n);
        } else if (drift < -gapTolerance) {
            // The cap of n + 1 keeps a far too old time stamp convertible and still lets the check
            // below drop the whole block.
            const int64_t overlap = int64_t(std::min(-drift * rate_, double(n) + 1.0));
            overlapDropped_ += std::min(n, overlap);
            if (overlap >= n)
                return;
            appendSamples(samples + overlap, n - overlap);
        } else {
            // Within tolerance (64 samples at 16 kHz) the newest stamp wins: the head time shifts
            // by the small difference and take sees it as lag to work off.
            headTime_ = time - double(queueLength()) / rate_;
            appendSamples(samples, n);
        }
    }
    const int64_t length = queueLength();
    if (length > queueLimit) {
        const int64_t excess = length - queueLimit;
        removeFront(excess, nullptr);
        *headTime_ += double(excess) / rate_;
        staleDropped_ += excess;
    }
    maxQueue_ = std::max(maxQueue_, queueLength());
}

std::vector<float> StreamAligner::take(int64_t n, double t)
{
    taken_ += n;
    if (n < 1)
        return {};
    std::vector<float> out(static_cast<size_t>(n), 0.0f);
    // The head time stays put, so the next timed block is measured from the end of what was last
    // taken.
    if (!headTime_ || queueLength() == 0) {
        shortfall_ += n;
        return out;
    }
    // Positive lag means the head is older than the request: head 10.00 s, request 10.05 s at 16
    // kHz gives 800 samples, over the tolerance, so 800 are dropped.
    double lag = (t - *headTime_) * rate_;
    if (lag > lagTolerance) {
        const int64_t drop = int64_t(std::min(double(queueLength()), lag));
        removeFront(drop, nullptr);
        *headTime_ += double(drop) / rate_;
        staleDropped_ += drop;
        if (queueLength() == 0) {
            shortfall_ += n;
            return out;
        }
        lag = (t - *headTime_) * rate_;
    } else if (lag < -lagTolerance) {
        const int64_t pad = int64_t(std::min(-lag, double(queueLimit)));
        pad_ += pad;
        *headTime_ -= double(pad) / rate_;
        aheadFilled_ += pad;
        lag = (t - *headTime_) * rate_;
    }

    const int64_t limit = n >= 100 ? n / 100 : 1;
    // Clamped before rounding because the capped padding can leave a huge lag. For n = 1600 the
    // limit is 16; a lag of 100 gives a nudge of 5, so 1605 samples are squeezed into 1600.
    const double wanted = std::clamp(lag * correctionGain, -double(limit) - 1.0, double(limit) + 1.0);
    const int64_t nudge = std::clamp<int64_t>(std::lround(wanted), -limit, limit);
    const int64_t need = std::max<int64_t>(n + nudge, 1);
    const int64_t length = queueLength();
    if (length >= need) {
        if (need == n) {
            removeFront(need, out.data());
        } else {
            std::vector<float> raw(static_cast<size_t>(need));
            removeFront(need, raw.data());
            out = resample(raw, n);
        }
        *headTime_ += double(need) / rate_;
        nudged_ += nudge;
        return out;
    }
    // Not enough queued: all of it (cut to n), then silence.
    std::vector<float> all = queue();
    // With n or more queued but fewer than `need`, the surplus past n is discarded and no
    // shortfall counts.
    std::copy_n(all.begin(), std::min(length, n), out.begin());
    shortfall_ += std::max<int64_t>(n - length, 0);
    *headTime_ += double(length) / rate_;
    buffer_.clear();
    head_ = 0;
    pad_ = 0;
    return out;
}

std::vector<float> StreamAligner::resample(const std::vector<float>& in, int64_t n)
{
    if (n <= 0)
        return {};
    const int64_t m = int64_t(in.size());
    if (m == 0)
        return std::vector<float>(size_t(n), 0.0f);
    if (m == 1)
        return std::vector<float>(size_t(n), in[0]);
    if (m == n)
        return in;
    const float step = n == 1 ? float(m - 1) : float(m - 1) / float(n - 1);
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const float pos = step * float(i);
        // Stopping at m - 2 keeps k + 1 in range. For m = 5 and n = 3 the positions are 0, 2 and
        // 4; the last uses k = 3 with weight 1, giving in[4].
        const int64_t k = std::min<int64_t>(int64_t(pos), m - 2);
        out[size_t(i)] = in[size_t(k)] + (pos - float(k)) * (in[size_t(k + 1)] - in[size_t(k)]);
    }
    return out;
}

QString StreamAligner::summary() const
{
    // Positive when more samples were consumed than handed out, so the aligned stream's clock runs
    // fast.
    const double ppm = taken_ < 1 ? 0.0 : double(nudged_) / double(taken_) * 1000000.0;
    char line[512];
    std::snprintf(line, sizeof line,
                  "aligned by time: drift %+.0f ppm, nudged %lld of %lld samples, gaps filled %.2f s, started late "
                  "%.2f s, stale dropped %.2f s, overlap dropped %lld, short %.2f s, queue peak %.2f s",
                  ppm, static_cast<long long>(nudged_), static_cast<long long>(taken_), double(gapFilled_) / rate_,
                  double(aheadFilled_) / rate_, double(staleDropped_) / rate_, static_cast<long long>(overlapDropped_),
                  double(shortfall_) / rate_, double(maxQueue_) / rate_);
    return QString::fromLatin1(line);
}

} // namespace talvenor
