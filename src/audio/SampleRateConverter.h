#pragma once

// Streaming conversion of interleaved float audio at any rate and channel count to one
// channel at another rate (libsoxr). The filter state and the frames it holds back carry
// over from one call to the next; the stream is never ended.

#include <QString>

#include <vector>

typedef struct soxr* soxr_t;

namespace talvenor {

class SampleRateConverter {
public:
    // `steady`: every buffer gives its share of output with a small, constant delay (for
    // live audio in short buffers). `blockwise`: about a tenth of the CPU, but the output
    // comes in steps of a few ms and a call may give none; for readers that take tens of ms
    // at a time and stamp what comes out by what went in.
    enum class Pace { steady, blockwise };

    // Buffers for `maxFrames` input frames are reserved up front, so convert() does not
    // allocate for buffers up to that size.
    SampleRateConverter(double inputRate, int inputChannels, double outputRate, int maxFrames,
                        Pace pace = Pace::steady);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    bool isValid() const { return soxr_ != nullptr; }
    QString creationError() const { return creationError_; }
    double inputRate() const { return inputRate_; }
    int inputChannels() const { return channels_; }

    // Room a call for `frames` input frames may need.
    int outputCapacity(int frames) const;
    // Converts `frames` frames into `out` (room for `capacity` frames). Returns the frames
    // produced, or -1 with `error` set (a static text).
    int convert(const float* in, int frames, float* out, int capacity, const char** error);

private:
    soxr_t soxr_ = nullptr;
    QString creationError_;
    double inputRate_;
    double outputRate_;
    int channels_;
    std::vector<float> mono_;
};

} // namespace talvenor
