#pragma once

// The real recogniser: sherpa-onnx's online (streaming) transducer recogniser.

#include "recognition/SherpaOnnxApi.h"
#include "recognition/StreamingRecognizer.h"

namespace talvenor::SherpaRecognizer {

// The library's own version text, e.g. "1.13.7".
QString libraryVersion();

// Loads a streaming transducer with the engine's fixed configuration (16 kHz, 80 features,
// two CPU threads, greedy search, endpoints at 2.4 s / 1.2 s / 30 s). Null, never a crash or
// an escaping exception, when the files are missing or are not a model the library accepts.
std::unique_ptr<StreamingRecognizer> load(const TransducerFiles& files);

// The recogniser configuration the engine uses, every field set (paths must outlive `buffer`).
void fillConfig(SherpaConfigBuffer& buffer, const char* encoder, const char* decoder, const char* joiner,
                const char* tokens);

RecognizerLoader loader();

} // namespace talvenor::SherpaRecognizer
