#pragma once

// 16-bit PCM WAV files of dictation audio, for the account upload.

#include <QByteArray>

#include <optional>

namespace talvenor {

namespace WavFile {

// The header's sizes are 32-bit: at most this many samples fit (36 + 2n < 2^32).
inline constexpr qint64 maxSamples = (qint64(0xFFFFFFFF) - 36) / 2;

// Whether `sampleCount` samples fit the header's 32-bit chunk and data sizes.
constexpr bool fitsHeader(qint64 sampleCount)
{
    return sampleCount >= 0 && sampleCount <= maxSamples;
}

// A mono 16-bit WAV of little-endian 32-bit float samples (trailing bytes that make no
// whole sample are ignored). Values at or above 1, and NaN, give 32767; at or below -1,
// -32767. None when the samples would not fit the header's 32-bit sizes.
std::optional<QByteArray> wav16(const QByteArray& float32, int sampleRate);

} // namespace WavFile

} // namespace talvenor
