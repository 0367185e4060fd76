#pragma once

// Starts the recorder's and the device queries' coroutines without waiting for them, so
// a test can drive the clock and the simulated server while they run, then read the outcome.

#include "audio/AudioDevices.h"
#include "audio/AudioRecorder.h"

#include <atomic>
#include <memory>
#include <optional>

namespace talvenor::test {

struct StartRun {
    std::atomic<bool> done{false};
    std::optional<AudioRecorderError> error;
    std::optional<QString> engineError;
};

inline QCoro::Task<> runStart(AudioRecorder& recorder, std::shared_ptr<StartRun> run)
{
    try {
        co_await recorder.startRecording();
    } catch (AudioRecorderError e) {
        run->error = e;
    } catch (const AudioEngineError& e) {
        run->engineError = e.message;
    }
    run->done = true;
}

struct SetDefaultRun {
    bool done = false;
    bool result = false;
};

inline QCoro::Task<> runSetDefault(uint32_t id, std::shared_ptr<SetDefaultRun> run)
{
    run->result = co_await AudioDevices::setDefaultInput(id);
    run->done = true;
}

} // namespace talvenor::test
