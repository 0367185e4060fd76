// The ringtones' sound output, through Qt Multimedia
// (linked by phone/multimedia.cmake).

#include "phone/Ringtones.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QBuffer>
#include <QMediaDevices>
#include <QMediaPlayer>

namespace talvenor {

namespace {

// MPEG-4 audio ("ftyp" box first) or Core Audio Format: the containers ringtones come in.
bool looksLikeTone(const QByteArray& bytes)
{
    // In an MPEG-4 file the first box's type follows its four-byte length, hence offset 4. Only
    // the container's mark is checked, so a damaged file can pass here and fail in playback.
    return (bytes.size() > 12 && bytes.mid(4, 4) == "ftyp") || bytes.startsWith("caff");
}

// Plays one tone from memory. Each start() builds a new buffer, player and output, and stop()
// tears them down, so the same object can be started again.
class MediaTonePlayer final : public TonePlayer {
public:
    explicit MediaTonePlayer(QByteArray bytes) : bytes_(std::move(bytes)) {}
    ~MediaTonePlayer() override { stop(); }

    bool start(bool loop) override
    {
        stop();
        buffer_ = std::make_unique<QBuffer>();
        buffer_->setData(bytes_);
        buffer_->open(QIODevice::ReadOnly);
        player_ = std::make_unique<QMediaPlayer>();
        // The output follows the desktop's default device when it is made.
        output_ = std::make_unique<QAudioOutput>(QMediaDevices::defaultAudioOutput());
        player_->setAudioOutput(output_.get());
        player_->setLoops(loop ? QMediaPlayer::Infinite : 1);
        // `finished` runs inside the player's own signal, so a handler that wants to destroy this
        // object has to wait until the signal has returned.
        QObject::connect(player_.get(), &QMediaPlayer::mediaStatusChanged, player_.get(),
                         [this](QMediaPlayer::MediaStatus status) {
                             if ((status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia) && finished)
                                 finished();
                         });
        player_->setSourceDevice(buffer_.get(), QUrl(QStringLiteral("tone.m4a")));
        player_->play();
        // Reports only an error known by now; media found invalid later arrives through the status
        // handler above.
        return player_->error() == QMediaPlayer::NoError;
    }

    void stop() override
    {
        if (player_) {
            // Disconnected before stopping, so that a deliberate stop cannot call `finished`.
            player_->disconnect();
            player_->stop();
        }
        // The player goes first, because it holds plain pointers to the output and the buffer.
        player_.reset();
        output_.reset();
        buffer_.reset();
    }

private:
    QByteArray bytes_;
    std::unique_ptr<QBuffer> buffer_;
    std::unique_ptr<QMediaPlayer> player_;
    std::unique_ptr<QAudioOutput> output_;
};

} // namespace

MakeTonePlayer mediaTonePlayers()
{
    // Making a player opens no sound device; that waits for start(). This lets a caller build one
    // just to test the bytes.
    return [](const QByteArray& bytes, QString* error) -> std::unique_ptr<TonePlayer> {
        if (!looksLikeTone(bytes)) {
            if (error)
                *error = QStringLiteral("The file is not an MPEG-4 or Core Audio sound.");
            return nullptr;
        }
        return std::make_unique<MediaTonePlayer>(bytes);
    };
}

} // namespace talvenor
