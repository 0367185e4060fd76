#include "audio/SampleRateConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace talvenor {

SampleRateConverter::SampleRateConverter(double inputRate, int inputChannels, double outputRate, int maxFrames,
                                         Pace pace)
    : inputRate_(inputRate), outputRate_(outputRate), channels_(inputChannels)
{
    if (!(inputRate > 0) || !(outputRate > 0) || inputChannels <= 0) {
        creationError_ = QStringLiteral("unsupported format");
        return;
    }
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Steady is the variable-rate engine at high quality: the fixed-rate one filters in DFT
    // blocks and releases output in steps (nothing for some buffers, tens of ms held back),
    // while this one gives a steady share of every buffer with a small, constant delay.
    // Blockwise is the fixed-rate engine with its smallest transform blocks: steps of a few
    // ms instead of tens, at a tenth of the variable-rate engine's cost.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, pace == Pace::steady ? SOXR_VR : 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    if (pace == Pace::blockwise) {
        runtime.log2_min_dft_size = 6;
        runtime.log2_large_dft_size = 8;
    }
    soxr_ = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    if (error) {
        creationError_ = QString::fromUtf8(error);
        if (soxr_)
            soxr_delete(soxr_);
        soxr_ = nullptr;
        return;
    }
    if (inputChannels > 1)
        mono_.resize(size_t(std::max(maxFrames, 1)));
}

SampleRateConverter::~SampleRateConverter()
{
    if (soxr_)
        soxr_delete(soxr_);
}

int SampleRateConverter::outputCapacity(int frames) const
{
    // The resampler releases its output in steps; leave room for one step beyond the ratio.
    return int(outputRate_ / inputRate_ * double(frames)) + 16 + 1024;
}

int SampleRateConverter::convert(const float* in, int frames, float* out, int capacity, const char** error)
{
    if (!soxr_) {
        *error = "no converter";
        return -1;
    }
    const float* mono = in;
    if (channels_ > 1) {
        if (size_t(frames) > mono_.size())
            mono_.resize(size_t(frames)); // only for a buffer larger than announced
        // Mono by the mean of the channels, so a one-sided microphone keeps its level halved
        // rather than clipping a summed signal.
        const float scale = 1.0f / float(channels_);
        for (int f = 0; f < frames; ++f) {
            float sum = 0;
            for (int c = 0; c < channels_; ++c)
                sum += in[f * channels_ + c];
            mono_[size_t(f)] = sum * scale;
        }
        mono = mono_.data();
    }
    size_t consumed = 0;
    size_t produced = 0;
    while (consumed < size_t(frames) && produced < size_t(capacity)) {
        size_t idone = 0;
        size_t odone = 0;
        const soxr_error_t e = soxr_process(soxr_, mono + consumed, size_t(frames) - consumed, &idone,
                                            out + produced, size_t(capacity) - produced, &odone);
        if (e) {
            *error = e;
            return -1;
        }
        consumed += idone;
        produced += odone;
        if (idone == 0 && odone == 0)
            break;
    }
    if (consumed < size_t(frames)) {
        *error = "output buffer too small";
        return -1;
    }
    return int(produced);
}

} // namespace talvenor
