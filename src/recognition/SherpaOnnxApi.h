#pragma once

// Our own declarations of the few parts of sherpa-onnx's C interface (1.13.7) that we call;
// the library ships without a header. The struct layouts follow the library's documented
// field order exactly: a field out of place would hand the library garbage. Callers keep the
// recogniser configuration inside a larger zeroed buffer (SherpaConfigBuffer), so a library
// that reads fields appended after these finds zeros there, never our stack.
//
// The library throws C++ exceptions through these functions (an unreadable model, for one):
// every call is made from SherpaRecognizer.cpp, which catches them.
//
// The program does not link the library: onnxruntime beneath it is large, and most users
// never run a model on the device. SherpaOnnxLibrary opens it with the first model.

#include <QString>

#include <cstdint>
#include <optional>

extern "C" {

struct SherpaOnnxOnlineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};

struct SherpaOnnxOnlineParaformerModelConfig {
    const char* encoder;
    const char* decoder;
};

struct SherpaOnnxOnlineSingleModelConfig { // zipformer2 CTC, NeMo CTC and T-one CTC alike
    const char* model;
};

struct SherpaOnnxOnlineModelConfig {
    SherpaOnnxOnlineTransducerModelConfig transducer;
    SherpaOnnxOnlineParaformerModelConfig paraformer;
    SherpaOnnxOnlineSingleModelConfig zipformer2_ctc;
    const char* tokens;
    int32_t num_threads;
    const char* provider;
    int32_t debug;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* tokens_buf;
    int32_t tokens_buf_size;
    SherpaOnnxOnlineSingleModelConfig nemo_ctc;
    SherpaOnnxOnlineSingleModelConfig t_one_ctc;
};

struct SherpaOnnxFeatureConfig {
    int32_t sample_rate;
    int32_t feature_dim;
};

struct SherpaOnnxOnlineCtcFstDecoderConfig {
    const char* graph;
    int32_t max_active;
};

struct SherpaOnnxHomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

struct SherpaOnnxOnlineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOnlineModelConfig model_config;
    const char* decoding_method;
    int32_t max_active_paths;
    int32_t enable_endpoint;
    float rule1_min_trailing_silence;
    float rule2_min_trailing_silence;
    float rule3_min_utterance_length;
    const char* hotwords_file;
    float hotwords_score;
    SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    const char* hotwords_buf;
    int32_t hotwords_buf_size;
    SherpaOnnxHomophoneReplacerConfig hr;
};

// Only the leading member is read; the library allocates and frees the whole record.
struct SherpaOnnxOnlineRecognizerResult {
    const char* text;
};

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

const char* SherpaOnnxGetVersionStr();

const SherpaOnnxOnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(const SherpaOnnxOnlineRecognizerConfig* config);
void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer* recognizer);

const SherpaOnnxOnlineStream* SherpaOnnxCreateOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);

void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer* recognizer,
                                      const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
const SherpaOnnxOnlineRecognizerResult* SherpaOnnxGetOnlineStreamResult(const SherpaOnnxOnlineRecognizer* recognizer,
                                                                        const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyOnlineRecognizerResult(const SherpaOnnxOnlineRecognizerResult* result);
void SherpaOnnxOnlineStreamReset(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
int32_t SherpaOnnxOnlineStreamIsEndpoint(const SherpaOnnxOnlineRecognizer* recognizer,
                                         const SherpaOnnxOnlineStream* stream);

} // extern "C"

namespace talvenor {

// The functions above, looked up in the opened library.
struct SherpaOnnxLibrary {
    decltype(&SherpaOnnxGetVersionStr) getVersionStr;
    decltype(&SherpaOnnxCreateOnlineRecognizer) createOnlineRecognizer;
    decltype(&SherpaOnnxDestroyOnlineRecognizer) destroyOnlineRecognizer;
    decltype(&SherpaOnnxCreateOnlineStream) createOnlineStream;
    decltype(&SherpaOnnxDestroyOnlineStream) destroyOnlineStream;
    decltype(&SherpaOnnxOnlineStreamAcceptWaveform) onlineStreamAcceptWaveform;
    decltype(&SherpaOnnxIsOnlineStreamReady) isOnlineStreamReady;
    decltype(&SherpaOnnxDecodeOnlineStream) decodeOnlineStream;
    decltype(&SherpaOnnxGetOnlineStreamResult) getOnlineStreamResult;
    decltype(&SherpaOnnxDestroyOnlineRecognizerResult) destroyOnlineRecognizerResult;
    decltype(&SherpaOnnxOnlineStreamReset) onlineStreamReset;
    decltype(&SherpaOnnxOnlineStreamInputFinished) onlineStreamInputFinished;
    decltype(&SherpaOnnxOnlineStreamIsEndpoint) onlineStreamIsEndpoint;

    // The library's file, where the build found it. A full path: a name alone would be
    // looked up from whoever calls dlopen, which is not always the program (a sanitizer's
    // runtime intercepts the call).
    static const char* defaultFile();

    // Opens `file` and looks every function up; nothing when the file is missing, does not
    // load or lacks one of them, with the reason in `error`. The library stays loaded.
    static std::optional<SherpaOnnxLibrary> open(const char* file, QString* error);
    // The process's library (`defaultFile`), opened on the first call (any thread); null
    // when it cannot be, which is logged once with the reason.
    static const SherpaOnnxLibrary* shared();
};

// The configuration with zeroed room behind it for fields a later library might read.
struct SherpaConfigBuffer {
    SherpaOnnxOnlineRecognizerConfig config;
    unsigned char spare[1024];
};

} // namespace talvenor
