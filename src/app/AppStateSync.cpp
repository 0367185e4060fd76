// Uploading on-device dictations to the account, with their audio as a WAV file.

#include "app/AppState.h"
#include "app/WavFile.h"
#include "foundation/Log.h"

#include <QMutexLocker>

namespace talvenor {

// Takes the recorded audio out of the shared buffer first, before deciding whether to upload, so a
// dictation that is not synced still leaves nothing behind for the next one. An empty transcript
// is never sent.
void AppState::syncLocalDictation(const QString& rawTranscript, const QString& processedText)
{
    QByteArray audio;
    {
        // The lock is held only for the swap, which moves the bytes without copying them and
        // leaves the buffer empty.
        QMutexLocker locker(&localSyncBuffer.lock);
        audio.swap(localSyncBuffer.data);
    }
    localSyncCollecting = false;
    if (!syncsLocalDictations() || rawTranscript.isEmpty())
        return;

    // Four bytes make a sample and 16000 samples a second, so 64000 bytes give 1.0 s. Without
    // audio the duration is 0 and the text goes up alone.
    const double duration = double(audio.size() / 4) / 16000.0;
    std::optional<QByteArray> wav;
    if (!audio.isEmpty()) {
        wav = WavFile::wav16(audio, 16000);
        if (!wav) {
            Log::write(QStringLiteral("[AppState] Cloud sync of the on-device dictation failed: the recording is too long for a WAV file"));
            return;
        }
    }
    uploadLocalDictation(rawTranscript, processedText, duration, preferredLanguageCode.get(), std::move(wav));
}

// The parameters are taken by value because the coroutine can still be suspended when the caller's
// strings are gone.
QCoro::Task<void> AppState::uploadLocalDictation(QString rawTranscript, QString processedText, double duration,
                                                 std::optional<QString> languageCode, std::optional<QByteArray> audio)
{
    const Lifetime::Token alive = lifetime();
    if (!apiService)
        co_return;
    try {
        co_await apiService->uploadLocalRecording(rawTranscript, processedText, duration, languageCode, audio);
        // The object may have been destroyed during the wait, so the token is asked again before
        // anything is reported.
        if (alive)
            Log::write(QStringLiteral("[AppState] On-device dictation synced to the account (%1 s)").arg(qint64(duration)));
    } catch (const std::exception& e) {
        if (alive)
            Log::write(QStringLiteral("[AppState] Cloud sync of the on-device dictation failed: ")
                       + QString::fromUtf8(e.what()));
    }
}

} // namespace talvenor
