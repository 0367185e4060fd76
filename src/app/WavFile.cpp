/*
 * Builds a complete WAV in one buffer: the sizes are checked, a 44-byte header is written, and the
 * converted samples follow it.
 */
#include "app/WavFile.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace talvenor {

namespace {

void put32(char* at, quint32 value)
{
    qToLittleEndian(value, at);
}

void put16(char* at, quint16 value)
{
    qToLittleEndian(value, at);
}

} // namespace

std::optional<QByteArray> WavFile::wav16(const QByteArray& float32, int sampleRate)
{
    const qint64 n = float32.size() / 4;
    if (!fitsHeader(n) || sampleRate <= 0 || qint64(sampleRate) * 2 > qint64(0xFFFFFFFF))
        return std::nullopt;
    // Nothing is zeroed here, so the header writes and the loop together must fill every byte.
    QByteArray wav(44 + 2 * n, Qt::Uninitialized);
    char* h = wav.data();
    std::memcpy(h, "RIFF", 4);
    // Counts the bytes after this field: 100 samples make a 244-byte file and give 236.
    put32(h + 4, quint32(36 + 2 * n));
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, quint32(sampleRate));
    put32(h + 28, quint32(sampleRate) * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, quint32(2 * n));
    const char* in = float32.constData();
    char* out = h + 44;
    for (qint64 i = 0; i < n; ++i) {
        const float x = qFromLittleEndian<float>(in + 4 * i);
        // NaN fails the comparison and takes the right-hand branch; the cast truncates, so 0.5
        // gives 16383.
        const qint16 sample = x < 1.0f ? qint16(std::max(x, -1.0f) * 32767.0f) : qint16(32767);
        qToLittleEndian(sample, out + 2 * i);
    }
    return wav;
}

} // namespace talvenor
