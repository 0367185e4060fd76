#pragma once

// The callers' audio as the voice page posts it: {"pcm": Base64 of little-endian signed
// 16-bit samples, "rate": the page's sample rate}. A pure function of the message, so it
// can be checked (and fuzzed) without a page or a client.

#include <QVariant>

#include <optional>
#include <vector>

namespace talvenor {

struct PhoneAudio {
    std::vector<float> samples; // in [-1, 1), one per whole 16-bit sample
    double sampleRate = 0;      // > 0
};

// The samples of a "voicePCM" message; nothing for a body that is not a dictionary, a
// "pcm" that is not strict Base64 text, a "rate" that is not a number above zero, or
// fewer than two bytes of audio. A trailing odd byte is dropped.
std::optional<PhoneAudio> decodePhoneAudio(const QVariant& body);

} // namespace talvenor
