// The ringtone preview's sound output, through Qt Multimedia (linked by multimedia.cmake).

#include "ui/windows/RingtonePreview.h"

#include <QAudioOutput>
#include <QFile>
#include <QMediaPlayer>

namespace talvenor {

namespace {

// Each preview gets a fresh media player and audio output, which this class owns until the next
// play(), stop() or its own destruction.
class MediaRingtonePlayer final : public RingtonePlayer {
public:
    bool play(const QUrl& file, std::function<void()> finished, QString* error) override
    {
        stop();
        // Opening the file first gives an immediate false with a readable reason; the media player
        // reports a bad source only later, through its status. A URL that isn't a local file
        // yields an empty path and fails here too.
        QFile probe(file.toLocalFile());
        if (!probe.open(QIODevice::ReadOnly)) {
            if (error)
                *error = probe.errorString();
            return false;
        }
        probe.close();
        player_ = std::make_unique<QMediaPlayer>();
        output_ = std::make_unique<QAudioOutput>();
        player_->setAudioOutput(output_.get());
        QObject::connect(player_.get(), &QMediaPlayer::mediaStatusChanged, player_.get(),
                         [finished](QMediaPlayer::MediaStatus status) {
                             // Undecodable media counts as the end as well, so the caller hears
                             // back either way.
                             if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia)
                                 finished();
                         });
        player_->setSource(file);
        player_->play();
        return true;
    }

    void stop() override
    {
        if (player_) {
            // Disconnecting comes first, so a status change caused by stopping cannot call
            // finished: a tone that is cut short never reports its end.
            player_->disconnect();
            player_->stop();
        }
        // The player goes before the output it points to. The destructor calls stop() to keep this
        // order, as the members alone would be destroyed the other way round.
        player_.reset();
        output_.reset();
    }

    ~MediaRingtonePlayer() override { stop(); }

private:
    std::unique_ptr<QMediaPlayer> player_;
    std::unique_ptr<QAudioOutput> output_;
};

} // namespace

std::unique_ptr<RingtonePlayer> makeMediaRingtonePlayer()
{
    return std::make_unique<MediaRingtonePlayer>();
}

} // namespace talvenor
