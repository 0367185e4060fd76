/*
 * Builds float test signals at 16000 samples a second, which can be joined with + and turned into
 * raw bytes.
 */
#include "support/SyntheticAudio.h"

#include <cmath>
#include <cstring>

namespace talvenor::test {

std::vector<float> tone(double hz, double seconds, float amplitude)
{
    // Rounds to the nearest sample, so 0.1 s gives 1600 despite floating-point error.
    const size_t n = size_t(std::lround(seconds * 16000));
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = amplitude * float(std::sin(2.0 * M_PI * hz * double(i) / 16000.0));
    return out;
}

std::vector<float> silence(double seconds) { return std::vector<float>(size_t(std::lround(seconds * 16000)), 0.0f); }

std::vector<float> word(const QString& word, double seconds)
{
    if (word == QLatin1String("alpha"))
        return tone(300, seconds);
    if (word == QLatin1String("bravo"))
        return tone(1150, seconds);
    if (word == QLatin1String("charlie"))
        return tone(2700, seconds);
    // All other words share this pitch, so two of them cannot be told apart.
    return tone(5600, seconds);
}

std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

QByteArray bytes(const std::vector<float>& samples)
{
    // Left uninitialized because the copy fills every byte, four per sample in the machine's own
    // byte order.
    QByteArray out(qsizetype(samples.size() * sizeof(float)), Qt::Uninitialized);
    std::memcpy(out.data(), samples.data(), size_t(out.size()));
    return out;
}

} // namespace talvenor::test
