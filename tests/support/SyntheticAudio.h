#pragma once

// Audio for the synthetic fixture model (tests/fixtures/synthetic-transducer): a tone near
// 300, 1150, 2700 or 5600 Hz is heard as "alpha", "bravo", "charlie" or "delta", once at
// its start; silence is silence.

#include <QByteArray>
#include <QString>

#include <vector>

namespace talvenor::test {

std::vector<float> tone(double hz, double seconds, float amplitude = 0.3f);
std::vector<float> silence(double seconds);
// The tone of a fixture word ("alpha" … "delta").
std::vector<float> word(const QString& word, double seconds = 0.5);
// Concatenation.
std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b);
// Little-endian 32-bit float bytes, as the capture hands them to an engine.
QByteArray bytes(const std::vector<float>& samples);

} // namespace talvenor::test
