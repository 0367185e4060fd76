/*
 * Runs streaming speech recognition through sherpa-onnx, which is opened with dlopen when first
 * needed. load() checks the model files, gets the function table from SherpaOnnxLibrary::shared(),
 * fills a configuration and wraps the created handle; that recogniser makes streams, which take
 * audio and give text. Calls into the library go through guarded(), which turns an exception into
 * a log line and a fallback value. A stream is fed with acceptWaveform(), decoded while isReady()
 * holds, then read with text().
 */
#include "recognition/SherpaRecognizer.h"

#include "foundation/Log.h"
#include "recognition/SherpaOnnxApi.h"

#include <QFileInfo>

#include <cstring>
#include <exception>

#include <dlfcn.h>

namespace talvenor::SherpaRecognizer {

namespace {

// The library reports failures by throwing C++ exceptions through its C functions. They must
// stop here: past this point nothing expects them, and a dictation must never end the process.
template <typename Fn, typename Fallback>
auto guarded(const char* what, Fn&& fn, Fallback fallback) noexcept -> decltype(fn())
{
    // The result type is taken from the lambda, so lambdas around void library calls return a
    // value of their own. Where the caller must notice a failure, the fallback has to differ from
    // a good result, as -1 does in isReady().
    try {
        return fn();
    } catch (const std::exception& e) {
        Log::write(QStringLiteral("LocalStreamingEngine"),
                   QStringLiteral("Recognizer failed in %1: %2").arg(QLatin1String(what), QString::fromUtf8(e.what())));
    } catch (...) {
        Log::write(QStringLiteral("LocalStreamingEngine"),
                   QStringLiteral("Recognizer failed in %1").arg(QLatin1String(what)));
    }
    return fallback;
}

// Owns stream_ but borrows recognizer_, which the SherpaOnlineRecognizer that made the stream
// frees in its destructor; the stream must not be used after that.
class SherpaStream final : public RecognizerStream {
public:
    SherpaStream(const SherpaOnnxLibrary& api, const SherpaOnnxOnlineRecognizer* recognizer,
                 const SherpaOnnxOnlineStream* stream)
        : api_(api), recognizer_(recognizer), stream_(stream)
    {
    }
    ~SherpaStream() override
    {
        // Runs for a broken stream as well, or its memory would stay allocated.
        guarded("stream release", [&] { api_.destroyOnlineStream(stream_); return 0; }, 0);
    }

    void acceptWaveform(int sampleRate, const float* samples, int count) override
    {
        if (broken_ || finished_)
            return;
        ok(guarded("feeding", [&] { api_.onlineStreamAcceptWaveform(stream_, sampleRate, samples, count); return true; }, false));
    }
    bool isReady() override
    {
        if (broken_)
            return false;
        // Three outcomes: 1 is ready, 0 needs more audio, and -1 from an exception marks the
        // stream broken and reads as not ready.
        const int ready = guarded("readiness", [&] { return int(api_.isOnlineStreamReady(recognizer_, stream_)); }, -1);
        ok(ready >= 0);
        return ready > 0;
    }
    void decode() override
    {
        if (!broken_)
            ok(guarded("decoding", [&] { api_.decodeOnlineStream(recognizer_, stream_); return true; }, false));
    }
    QString text() override
    {
        if (broken_)
            return {};
        return guarded(
            "result",
            [&] {
                // The record belongs to the library, so the text is copied into a QString before
                // the record is handed back. A null record or null text gives an empty string.
                const SherpaOnnxOnlineRecognizerResult* r = api_.getOnlineStreamResult(recognizer_, stream_);
                QString text = r && r->text ? QString::fromUtf8(r->text) : QString();
                if (r)
                    api_.destroyOnlineRecognizerResult(r);
                return text;
            },
            QString());
    }
    bool isEndpoint() override
    {
        if (broken_)
            return false;
        return guarded("endpoint", [&] { return api_.onlineStreamIsEndpoint(recognizer_, stream_) != 0; }, false);
    }
    void reset() override
    {
        // finished_ is left as it is: a stream that was finished before the reset still ignores
        // new audio.
        if (!broken_)
            ok(guarded("reset", [&] { api_.onlineStreamReset(recognizer_, stream_); return true; }, false));
    }
    void inputFinished() override
    {
        if (broken_ || finished_)
            return;
        finished_ = true;
        ok(guarded("finishing", [&] { api_.onlineStreamInputFinished(stream_); return true; }, false));
    }

private:
    // After a failure the stream's state is unknown: it takes no more calls that could fail again.
    void ok(bool succeeded)
    {
        if (!succeeded)
            broken_ = true;
    }

    const SherpaOnnxLibrary& api_;
    const SherpaOnnxOnlineRecognizer* recognizer_;
    const SherpaOnnxOnlineStream* stream_;
    // Stops further audio and a second finish, but not isReady(), decode() or text(), so audio
    // already fed can still be decoded.
    bool finished_ = false;
    bool broken_ = false;
};

class SherpaOnlineRecognizer final : public StreamingRecognizer {
public:
    SherpaOnlineRecognizer(const SherpaOnnxLibrary& api, const SherpaOnnxOnlineRecognizer* handle)
        : api_(api), handle_(handle)
    {
    }
    ~SherpaOnlineRecognizer() override
    {
        guarded("recognizer release", [&] { api_.destroyOnlineRecognizer(handle_); return 0; }, 0);
    }

    std::unique_ptr<RecognizerStream> createStream() override
    {
        const SherpaOnnxOnlineStream* stream = guarded(
            "stream creation", [&] { return api_.createOnlineStream(handle_); },
            static_cast<const SherpaOnnxOnlineStream*>(nullptr));
        if (!stream)
            return nullptr;
        return std::make_unique<SherpaStream>(api_, handle_, stream);
    }

private:
    const SherpaOnnxLibrary& api_;
    const SherpaOnnxOnlineRecognizer* handle_;
};

bool readableFile(const QString& path)
{
    // isFile() turns a directory away. The content is not looked at: a damaged model gets past
    // this, and when the library throws over it, guarded() turns that into null.
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.isReadable();
}

} // namespace

QString libraryVersion()
{
    // Asking for the version opens the library when nothing has yet. A null string stands for an
    // unavailable library and a failed call alike.
    const SherpaOnnxLibrary* api = SherpaOnnxLibrary::shared();
    if (!api)
        return QString();
    return guarded("version", [api] { return QString::fromUtf8(api->getVersionStr()); }, QString());
}

void fillConfig(SherpaConfigBuffer& buffer, const char* encoder, const char* decoder, const char* joiner,
                const char* tokens)
{
    // Must come first, since it wipes the whole buffer, spare room included. The four paths are
    // stored below as bare pointers, so the caller's strings must live as long as the buffer is
    // used.
    std::memset(&buffer, 0, sizeof buffer);
    SherpaOnnxOnlineRecognizerConfig& c = buffer.config;
    // Every field is set, none left to the library's defaults.
    c.feat_config.sample_rate = 16000;
    c.feat_config.feature_dim = 80;
    c.model_config.transducer.encoder = encoder;
    c.model_config.transducer.decoder = decoder;
    c.model_config.transducer.joiner = joiner;
    c.model_config.paraformer.encoder = "";
    c.model_config.paraformer.decoder = "";
    c.model_config.zipformer2_ctc.model = "";
    c.model_config.tokens = tokens;
    c.model_config.num_threads = 2;
    c.model_config.provider = "cpu";
    c.model_config.debug = 0;
    c.model_config.model_type = "";
    c.model_config.modeling_unit = "cjkchar";
    c.model_config.bpe_vocab = "";
    c.model_config.tokens_buf = "";
    c.model_config.tokens_buf_size = 0;
    c.model_config.nemo_ctc.model = "";
    c.model_config.t_one_ctc.model = "";
    // Greedy search follows a single hypothesis; max_active_paths and hotwords_score take effect
    // only with modified_beam_search.
    c.decoding_method = "greedy_search";
    c.max_active_paths = 4;
    c.enable_endpoint = 1;
    // Seconds that decide isEndpoint(). Rule 1 counts silence even when nothing was recognised,
    // rule 2 only after some text, rule 3 the utterance's length. After a few words, 1.3 s of
    // silence passes 1.2 and ends the utterance; with no words yet, it takes 2.4 s.
    c.rule1_min_trailing_silence = 2.4f;
    c.rule2_min_trailing_silence = 1.2f;
    c.rule3_min_utterance_length = 30.0f;
    c.hotwords_file = "";
    c.hotwords_score = 1.5f;
    c.ctc_fst_decoder_config.graph = "";
    c.ctc_fst_decoder_config.max_active = 3000;
    c.rule_fsts = "";
    c.rule_fars = "";
    c.blank_penalty = 0.0f;
    c.hotwords_buf = "";
    c.hotwords_buf_size = 0;
    c.hr.dict_dir = "";
    c.hr.lexicon = "";
    c.hr.rule_fsts = "";
}

std::unique_ptr<StreamingRecognizer> load(const TransducerFiles& files)
{
    // Missing files are refused here: the library would only find out deep inside its loader.
    for (const QString* path : {&files.encoder, &files.decoder, &files.joiner, &files.tokens}) {
        if (!readableFile(*path))
            return nullptr;
    }

    // Asked for after the file checks, so a missing model file does not cause the library to be
    // opened.
    const SherpaOnnxLibrary* library = SherpaOnnxLibrary::shared();
    if (!library)
        return nullptr;
    const SherpaOnnxLibrary& api_ = *library;

    // Named locals, because the configuration points into their bytes; a temporary would be gone
    // before createOnlineRecognizer() reads it.
    const QByteArray encoder = files.encoder.toUtf8();
    const QByteArray decoder = files.decoder.toUtf8();
    const QByteArray joiner = files.joiner.toUtf8();
    const QByteArray tokens = files.tokens.toUtf8();

    SherpaConfigBuffer buffer;
    fillConfig(buffer, encoder.constData(), decoder.constData(), joiner.constData(), tokens.constData());
    const SherpaOnnxOnlineRecognizerConfig& c = buffer.config;

    const SherpaOnnxOnlineRecognizer* handle = guarded(
        "loading", [&] { return api_.createOnlineRecognizer(&c); },
        static_cast<const SherpaOnnxOnlineRecognizer*>(nullptr));
    if (!handle)
        return nullptr;
    return std::make_unique<SherpaOnlineRecognizer>(api_, handle);
}

RecognizerLoader loader()
{
    // Keeps nothing between calls: each one loads the model anew.
    return [](const TransducerFiles& files) { return load(files); };
}

} // namespace talvenor::SherpaRecognizer

namespace talvenor {

std::optional<SherpaOnnxLibrary> SherpaOnnxLibrary::open(const char* file, QString* error)
{
    // Every symbol bound now, so that a library that cannot be completed fails here and not
    // at its first call; local, so that onnxruntime's symbols never answer for anyone else's.
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() describes the latest failure and clears it, so it is read at once, with no
        // other dl call in between.
        if (error)
            *error = QString::fromLocal8Bit(::dlerror());
        return std::nullopt;
    }
    SherpaOnnxLibrary api{};
    bool complete = true;
    // The function's type comes from the field, not from the library, so a field paired with the
    // wrong name would still compile. Only the first missing name is reported: with both reset and
    // endpoint absent, error names SherpaOnnxOnlineStreamReset.
    const auto find = [&](auto& function, const char* symbol) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, symbol));
        if (!function && complete) {
            complete = false;
            if (error)
                *error = QStringLiteral("%1 has no %2").arg(QString::fromLocal8Bit(file), QLatin1String(symbol));
        }
    };
    find(api.getVersionStr, "SherpaOnnxGetVersionStr");
    find(api.createOnlineRecognizer, "SherpaOnnxCreateOnlineRecognizer");
    find(api.destroyOnlineRecognizer, "SherpaOnnxDestroyOnlineRecognizer");
    find(api.createOnlineStream, "SherpaOnnxCreateOnlineStream");
    find(api.destroyOnlineStream, "SherpaOnnxDestroyOnlineStream");
    find(api.onlineStreamAcceptWaveform, "SherpaOnnxOnlineStreamAcceptWaveform");
    find(api.isOnlineStreamReady, "SherpaOnnxIsOnlineStreamReady");
    find(api.decodeOnlineStream, "SherpaOnnxDecodeOnlineStream");
    find(api.getOnlineStreamResult, "SherpaOnnxGetOnlineStreamResult");
    find(api.destroyOnlineRecognizerResult, "SherpaOnnxDestroyOnlineRecognizerResult");
    find(api.onlineStreamReset, "SherpaOnnxOnlineStreamReset");
    find(api.onlineStreamInputFinished, "SherpaOnnxOnlineStreamInputFinished");
    find(api.onlineStreamIsEndpoint, "SherpaOnnxOnlineStreamIsEndpoint");
    // Kept loaded either way: closing a library that may have started threads is not safe.
    if (!complete)
        return std::nullopt;
    // The handle is dropped without dlclose(), which keeps these pointers valid for the rest of
    // the process.
    return api;
}

const char* SherpaOnnxLibrary::defaultFile()
{
    return TALVENOR_SHERPA_ONNX_LIBRARY;
}

const SherpaOnnxLibrary* SherpaOnnxLibrary::shared()
{
    // C++ runs this once even when several threads call, and the others wait. A failure is kept
    // too: later calls return null without trying again until the program restarts.
    static const std::optional<SherpaOnnxLibrary> library = [] {
        QString error;
        std::optional<SherpaOnnxLibrary> opened = open(defaultFile(), &error);
        if (!opened)
            Log::write(QStringLiteral("LocalStreamingEngine"),
                       QStringLiteral("The on-device recognizer library could not be loaded: ") + error);
        return opened;
    }();
    return library ? &*library : nullptr;
}

} // namespace talvenor
