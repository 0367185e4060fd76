#pragma once

// Recognises a dictation on this machine with a streaming transducer model. All state and
// every recogniser call live on the serial queue "io.talvenor.local-asr"; the public
// operations only hand work to it. A loaded recogniser is kept for later dictations with the
// same model; each dictation gets a fresh recogniser stream.

#include "foundation/SerialQueue.h"
#include "recognition/DictationEngine.h"
#include "recognition/InstalledModel.h"
#include "recognition/LocalEngineError.h"
#include "recognition/StreamingRecognizer.h"

#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace talvenor {

class LocalStreamingEngine final : public DictationEngine {
public:
    using ModelFiles = TransducerFiles;

    // The real library unless a test hands in another loader.
    explicit LocalStreamingEngine(RecognizerLoader loader = {});
    ~LocalStreamingEngine() override;
    LocalStreamingEngine(const LocalStreamingEngine&) = delete;
    LocalStreamingEngine& operator=(const LocalStreamingEngine&) = delete;

    // Loads the model when it is not the one loaded, then begins a dictation.
    // Throws LocalEngineError::modelFailedToLoad; the engine then stays inactive.
    QCoro::Task<void> start(InstalledModel model);
    // Swaps the model during a dictation, keeping the text so far as one closed segment.
    // Throws LocalEngineError::modelFailedToLoad; the dictation then goes on with the old model.
    QCoro::Task<void> switchModel(InstalledModel model);

    Subject<QString, bool>& partialPublisher() override { return partialSubject_; }
    Subject<QString>& transcriptionPublisher() override { return transcriptionSubject_; }
    void sendAudio(const QByteArray& data) override;
    void commit() override;
    void disconnect() override;

    // Returns once the work queued so far has run (tests and shutdown).
    void waitUntilIdle();

    static constexpr int sampleRate = 16000;
    // 1.5 s of silence at commit lets the model emit its last words.
    static constexpr int trailingSilenceSamples = 24000;

private:
    // On the queue.
    bool loadRecognizer(const InstalledModel& model);
    bool ensureFreshStream();
    void decodeAvailable();
    QString drainedText();
    void publish(const QString& open, bool committed);
    QString joined(const QString& extra = {}) const;

    RecognizerLoader loader_;
    std::unique_ptr<StreamingRecognizer> recognizer_;
    std::unique_ptr<RecognizerStream> stream_; // released before recognizer_
    bool streamUntouched_ = false;
    std::optional<QString> loadedModelId_;
    QStringList committedSegments_;
    QString lastPublished_;
    bool active_ = false;

    Subject<QString, bool> partialSubject_;
    Subject<QString> transcriptionSubject_;
    // Last member: destroyed first, so queued work finishes while everything above still exists.
    SerialQueue queue_;
};

} // namespace talvenor
