#pragma once

// The thin seam between the on-device engine and the recogniser library: one loaded model
// (`StreamingRecognizer`) and its streams. The engine's logic (segments, endpoints, text)
// runs unchanged over the real library (SherpaRecognizer) or a scripted stand-in in tests.
// All calls come from the engine's queue.

#include <QString>

#include <functional>
#include <memory>

namespace talvenor {

class RecognizerStream {
public:
    virtual ~RecognizerStream() = default;
    virtual void acceptWaveform(int sampleRate, const float* samples, int count) = 0;
    // Enough input for another decoding step.
    virtual bool isReady() = 0;
    virtual void decode() = 0;
    // The text recognised since the last reset, as the library gives it.
    virtual QString text() = 0;
    virtual bool isEndpoint() = 0;
    virtual void reset() = 0;
    // No more input follows; the stream may not be fed afterwards.
    virtual void inputFinished() = 0;
};

class StreamingRecognizer {
public:
    virtual ~StreamingRecognizer() = default;
    // A new stream of this recogniser, or null when the library refuses one. The stream must
    // be released before the recogniser.
    virtual std::unique_ptr<RecognizerStream> createStream() = 0;
};

struct TransducerFiles {
    QString encoder;
    QString decoder;
    QString joiner;
    QString tokens;
};

// Loads a recogniser for a model's files; null when the model cannot be loaded.
using RecognizerLoader = std::function<std::unique_ptr<StreamingRecognizer>(const TransducerFiles&)>;

} // namespace talvenor
