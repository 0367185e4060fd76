#pragma once

// The hidden voice page on Qt WebEngine: a 2×2, nearly transparent, click-through window
// that stays shown (a hidden page's microphone capture never resolves), an off-the-record
// profile, and a WebChannel shim that gives the page its "voice" and "voicePCM" handlers.
// Main thread only.
//
// Only the first load is allowed: later main-frame navigations and new windows are
// refused, and messages and the microphone are accepted only from the service host's
// origin. The call SDK is injected from text the program carries; nothing is fetched.

#include "phone/VoicePage.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <optional>

class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;
class QWidget;

namespace talvenor {

class VoicePageBridge;
class GuardedWebPage;

class WebVoicePage : public QObject, public VoicePage {
    Q_OBJECT

public:
    struct Sources {
        QString pageText;           // empty: the page for the kind
        std::optional<QString> sdkSource; // the call SDK's text; none: the embedded one; empty: no SDK
        QUrl baseUrl;               // empty: the service host + "/voice-client"
    };

    // `client` implements VoicePageClient and is held weakly.
    WebVoicePage(VoicePageKind kind, const std::optional<QString>& library, QObject* client, Sources sources);
    ~WebVoicePage() override;

    void evaluate(const QString& script) override;
    void close() override;

    // The pinned call SDK compiled into the program; empty when the build has none.
    static QString embeddedSdk();

    // The origin messages and the microphone are accepted from: the service host's.
    static QUrl trustedOrigin();

    QWebEngineView* view() const { return view_; }

private:
    friend class VoicePageBridge;
    void deliver(const QString& name, const QVariant& body);

    QPointer<QObject> client_;
    QWebEngineProfile* profile_ = nullptr;
    GuardedWebPage* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    VoicePageBridge* bridge_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWidget* window_ = nullptr;
};

} // namespace talvenor
