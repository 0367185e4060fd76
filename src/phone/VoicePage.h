#pragma once

// The hidden voice page as the phone line client holds it, and what the page hands back.
// Main thread only.

#include <QString>
#include <QVariant>

#include <optional>
#include <utility>

namespace talvenor {

// Which page is loaded. The raw values appear in log lines.
enum class VoicePageKind { twilio, talvenor };
QString rawValue(VoicePageKind kind);

class VoicePage {
public:
    virtual ~VoicePage() = default;
    // Runs a script text in the page's main frame; result and errors are ignored.
    virtual void evaluate(const QString& script) = 0;
    // Releases the page: nothing is delivered and nothing is evaluated afterwards.
    virtual void close() = 0;
};

// The owner of a page: the phone line client.
class VoicePageClient {
public:
    virtual ~VoicePageClient() = default;
    virtual void handlePageEvent(const QString& event, const QString& detail) = 0;
    // The body of a "voicePCM" message, unchanged.
    virtual void receivePhoneAudio(const QVariant& body) = 0;
    virtual void pageFailedToLoad(const QString& error) = 0;
};

namespace VoicePageScripts {

// "window.<function>(true|false); undefined"
QString boolCall(const QString& function, bool on);
// "window.<function>(<JSON one-element array>[0]); undefined"; none when the text cannot
// be serialised.
std::optional<QString> stringCall(const QString& function, const QString& text);
// "window.tvConnect(<token array>[0], <params object>); undefined"
std::optional<QString> connectCall(const QString& token, const QVariantMap& params);
// "window.tvMeetingAudio('<base64>'); undefined"
QString meetingAudioCall(const QByteArray& base64);
// "window.<function> && window.<function>(); undefined"
QString guardedCall(const QString& function);

// Compact JSON as the page's contract writes it: a forward slash is written "\/".
QByteArray compactJson(const QVariant& value);

} // namespace VoicePageScripts

// A "voice" message body: {event: string, detail: string or anything}. None when the body
// is not an object with a string event; a detail that is not a string becomes "".
std::optional<std::pair<QString, QString>> parseVoiceMessage(const QVariant& body);

} // namespace talvenor
