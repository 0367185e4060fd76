#pragma once

// A ringer's outputs for tests that are not about sound: a player that plays nothing and a
// speaker that is always there and never changes.

#include "phone/Ringtones.h"

namespace talvenor::test {

class SilentPlayer : public TonePlayer {
public:
    bool start(bool) override { return true; }
    void stop() override {}
};

class QuietOutputs : public OutputWatch {
public:
    std::optional<QString> defaultOutputName() const override { return QStringLiteral("Speakers"); }
    bool listen(std::function<void()>) override { return true; }
    void unlisten() override {}
};

} // namespace talvenor::test
