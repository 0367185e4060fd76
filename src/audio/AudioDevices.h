#pragma once

// The input devices as the rest of the program sees them. Every query asks the sound
// server afresh (devices come and go); failures read as absent, empty or false.

#include "platform/AudioSystem.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <vector>

namespace talvenor {

struct AudioInputDevice {
    uint32_t id = 0;
    QString uid;
    QString name;
    friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

namespace AudioDevices {

using Transport = AudioTransport;

// The virtual microphone's two devices are never offered as inputs.
inline const QString virtualMicrophoneUID = QStringLiteral("io.talvenor.audio.mic");
inline const QString virtualFeedUID = QStringLiteral("io.talvenor.audio.feed");

enum class StringProperty { uid, name };

std::vector<AudioInputDevice> inputDevices();
std::optional<AudioInputDevice> device(const QString& uid);
std::optional<uint32_t> deviceID(const QString& uid);
std::optional<AudioInputDevice> defaultInput();
std::optional<QString> string(uint32_t id, StringProperty property);
Transport transport(uint32_t id);
bool defaultOutputIsBuiltInSpeakers();
// Makes the device the default input and waits (without blocking the caller's thread)
// until the server reports it: up to 10 checks 50 ms apart. Main thread.
QCoro::Task<bool> setDefaultInput(uint32_t id);

} // namespace AudioDevices
} // namespace talvenor
