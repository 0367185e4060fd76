/*
 * Runs on-device dictation by moving all recogniser work onto one queue, where the stream, the
 * closed segments and the active flag are read and changed. A start loads the model if needed and
 * readies an unused stream; audio blocks are then decoded as they arrive and the whole text so far
 * is sent as a partial. A pause detected by the stream closes a segment, and a commit flushes the
 * rest and sends the final text. The loaded model outlives each dictation, so the next start with
 * it skips loading.
 */
#include "recognition/LocalStreamingEngine.h"

#include "foundation/Log.h"
#include "foundation/TextUnits.h"
#include "recognition/QueueAwait.h"
#include "recognition/SherpaRecognizer.h"

#include <QElapsedTimer>

#include <cstring>
#include <vector>

namespace talvenor {

namespace {
void log(const QString& text) { Log::write(QStringLiteral("LocalStreamingEngine"), text); }
} // namespace

LocalStreamingEngine::LocalStreamingEngine(RecognizerLoader loader)
    : loader_(loader ? std::move(loader) : SherpaRecognizer::loader()), queue_(QStringLiteral("io.talvenor.local-asr"))
{
}

LocalStreamingEngine::~LocalStreamingEngine()
{
    // Queued work may still touch the recogniser: let it finish, then release stream before model.
    queue_.sync([this] {
        stream_.reset();
        recognizer_.reset();
    });
}

QCoro::Task<void> LocalStreamingEngine::start(InstalledModel model)
{
    bool loaded = false;
    // The block captures locals by reference; they live in the coroutine's frame, which stays
    // suspended until the block has run. The throw waits until after it, outside the queue.
    co_await QueueAwait(queue_, [this, &model, &loaded] {
        if (!loadRecognizer(model) || !ensureFreshStream())
            return;
        committedSegments_.clear();
        lastPublished_.clear();
        active_ = true;
        loaded = true;
    });
    if (!loaded)
        throw LocalEngineError::modelFailedToLoad(model.id);
}

QCoro::Task<void> LocalStreamingEngine::switchModel(InstalledModel model)
{
    bool failed = false;
    co_await QueueAwait(queue_, [this, &model, &failed] {
        if (!active_ || loadedModelId_ == model.id)
            return;
        // Text recognised so far becomes one closed segment for the new model to continue from:
        // segments "good morning" and open text "how are" give "good morning how are".
        const QString kept = stream_ ? joined(drainedText()) : joined();
        // The old stream's undecoded audio goes with it when the switch succeeds.
        if (!loadRecognizer(model) || !ensureFreshStream()) {
            failed = true;
            return;
        }
        committedSegments_.clear();
        if (!kept.isEmpty())
            committedSegments_ << kept;
        lastPublished_ = kept;
        if (!kept.isEmpty())
            partialSubject_.send(kept, true);
        log(QStringLiteral("Switched to %1, keeping %2 characters").arg(model.id).arg(TextUnits::graphemeCount(kept)));
    });
    if (failed)
        throw LocalEngineError::modelFailedToLoad(model.id);
}

void LocalStreamingEngine::sendAudio(const QByteArray& data)
{
    const qsizetype count = data.size() / qsizetype(sizeof(float)); // 1 to 3 trailing bytes are ignored
    if (count == 0)
        return;
    std::vector<float> samples(static_cast<size_t>(count));
    std::memcpy(samples.data(), data.constData(), size_t(count) * sizeof(float));
    // The block owns its copy of the samples, so the caller's buffer may go as soon as this
    // returns.
    queue_.async([this, samples = std::move(samples)] {
        if (!active_ || !recognizer_ || !stream_)
            return;
        stream_->acceptWaveform(sampleRate, samples.data(), int(samples.size()));
        streamUntouched_ = false;
        decodeAvailable();
    });
}

void LocalStreamingEngine::commit()
{
    queue_.async([this] {
        if (!active_ || !recognizer_ || !stream_)
            return;
        // Cleared first, so audio blocks that reach the queue after the commit are dropped.
        active_ = false;
        // Silence after the last word gives the model the following context it needs to output
        // that word.
        const std::vector<float> silence(trailingSilenceSamples, 0.0f);
        stream_->acceptWaveform(sampleRate, silence.data(), int(silence.size()));
        stream_->inputFinished();
        const QString text = drainedText();
        if (!text.isEmpty())
            committedSegments_ << text;
        // A finished stream may not be fed again; the next dictation gets a fresh one.
        stream_.reset();
        const QString finalText = joined();
        committedSegments_.clear();
        lastPublished_.clear();
        log(QStringLiteral("Final: ") + TextUnits::graphemePrefix(finalText, 80));
        // Sent even when empty, so a commit of an active dictation without speech still gets an
        // answer.
        transcriptionSubject_.send(finalText);
    });
}

void LocalStreamingEngine::disconnect()
{
    queue_.async([this] {
        active_ = false;
        // A stream that has heard no audio is kept for the next start.
        if (stream_ && !streamUntouched_)
            stream_.reset();
        committedSegments_.clear();
        lastPublished_.clear();
    });
}

void LocalStreamingEngine::waitUntilIdle()
{
    queue_.sync([] {});
}

bool LocalStreamingEngine::loadRecognizer(const InstalledModel& model)
{
    if (loadedModelId_ == model.id && recognizer_)
        return true;
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<StreamingRecognizer> recognizer = loader_(model.files);
    if (!recognizer)
        return false;
    // Both new objects are made before any member changes, so a failed load leaves the old model
    // and stream in use.
    std::unique_ptr<RecognizerStream> stream = recognizer->createStream();
    if (!stream)
        return false;
    // The old stream goes before the assignment below destroys the recogniser that made it.
    stream_.reset();
    recognizer_ = std::move(recognizer);
    stream_ = std::move(stream);
    streamUntouched_ = true;
    loadedModelId_ = model.id;
    log(QStringLiteral("Loaded %1 in %2 s").arg(model.id, QString::number(double(timer.nsecsElapsed()) / 1e9, 'f', 2)));
    return true;
}

bool LocalStreamingEngine::ensureFreshStream()
{
    if (stream_ && streamUntouched_)
        return true;
    stream_.reset();
    stream_ = recognizer_->createStream();
    streamUntouched_ = bool(stream_);
    return bool(stream_);
}

QString LocalStreamingEngine::drainedText()
{
    while (stream_->isReady())
        stream_->decode();
    return stream_->text().trimmed();
}

void LocalStreamingEngine::decodeAvailable()
{
    const QString text = drainedText();
    if (!stream_->isEndpoint()) {
        publish(text, false);
        return;
    }
    if (!text.isEmpty())
        committedSegments_ << text;
    // Without the reset the closed segment's text would come back as open text and appear twice.
    stream_->reset();
    publish(QString(), true);
}

QString LocalStreamingEngine::joined(const QString& extra) const
{
    QStringList pieces = committedSegments_;
    if (!extra.isEmpty())
        pieces << extra;
    return pieces.join(QLatin1Char(' '));
}

void LocalStreamingEngine::publish(const QString& open, bool committed)
{
    const QString text = joined(open);
    // Unchanged open text is not sent again, but a closed segment always is, since its text often
    // equals the last partial and only the flag differs.
    if (text == lastPublished_ && !committed)
        return;
    lastPublished_ = text;
    partialSubject_.send(text, committed);
}

} // namespace talvenor
