/*
 * Hosts the phone page in an embedded web engine and carries messages between it and a client
 * object. The constructor prepares the profile, the page, the channel and the injected scripts,
 * and loads the page text last. From then on the page's posts travel through the bridge to
 * deliver(), which checks the origin and passes them to the client, while evaluate() runs script
 * in the other direction. close() ends both directions and removes the window; the page and the
 * profile stay until the destructor.
 */
#include "webpage/WebVoicePage.h"

#include "foundation/ServiceHost.h"
#include "phone/VoicePageText.h"

#include <QFile>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

namespace talvenor {

// The object the page's handlers post to, over the WebChannel.
class VoicePageBridge : public QObject {
    Q_OBJECT

public:
    // The owner is also the QObject parent, so the bridge does not outlive the object it points
    // to.
    explicit VoicePageBridge(WebVoicePage* owner) : QObject(owner), owner_(owner) {}
    // Invokable, which is what lets the WebChannel offer it to script in the page.
    Q_INVOKABLE void post(const QString& name, const QVariant& body) { owner_->deliver(name, body); }

private:
    WebVoicePage* owner_;
};

// loaded_ is set by the first request and not reset, so loading anything else needs a new page
// object.
class GuardedWebPage : public QWebEnginePage {
public:
    GuardedWebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

protected:
    // The one load the program starts is the only navigation; the page may not go
    // elsewhere, in the main frame or in a frame.
    bool acceptNavigationRequest(const QUrl&, NavigationType, bool) override
    {
        if (loaded_)
            return false;
        loaded_ = true;
        return true;
    }

    // Null tells the engine that a request for a new window gets none.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    bool loaded_ = false;
};

namespace {

// The script side of Qt's WebChannel, from the library's own resources. An unreadable resource
// gives an empty text, not an error.
QString webChannelScript()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The handlers the page posts to (voice-handlers.js); messages wait until the channel is up.
QString handlerShim()
{
    QFile file(QStringLiteral(":/webpage/voice-handlers.js"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Scripts run in the main world, so the globals they define are visible to the page's own code,
// and in the main frame only.
QWebEngineScript makeScript(const QString& name, const QString& source, QWebEngineScript::InjectionPoint point)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(point);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

// Compares scheme, host and port, with a missing port replaced by the scheme's default: https with
// no port and https with port 443 both give 443 and match. Path and query play no part.
bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
                                                                   b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

} // namespace

// Read once, on the first call. A resource that cannot be opened is remembered as an empty text.
QString WebVoicePage::embeddedSdk()
{
    static const QString source = [] {
        QFile file(QStringLiteral(":/voicesdk/twilio.min.js"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return source;
}

QUrl WebVoicePage::trustedOrigin()
{
    return ServiceHost::webHost();
}

WebVoicePage::WebVoicePage(VoicePageKind kind, const std::optional<QString>& library, QObject* client, Sources sources)
    : client_(client)
{
    // No storage name: off the record, so the hidden page keeps no cookies or storage.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    page_ = new GuardedWebPage(profile_, this);
    // Nobody can click in this page, so its audio has to start without a user gesture.
    page_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    // The page's origin is the service host, but nothing may be fetched from it: no icons.
    page_->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    page_->settings()->setAttribute(QWebEngineSettings::TouchIconsEnabled, false);

    bridge_ = new VoicePageBridge(this);
    channel_ = new QWebChannel(this);
    channel_->registerObject(QStringLiteral("talvenorBridge"), bridge_);
    page_->setWebChannel(channel_);

    auto& scripts = page_->scripts();
    // Joined into one script so that the channel library runs before the handlers that depend on
    // it.
    scripts.insert(makeScript(QStringLiteral("voice-handlers"), webChannelScript() + handlerShim(),
                              QWebEngineScript::DocumentCreation));
    // No value means the embedded text, while a value that is empty means no SDK at all and skips
    // the insertion.
    const QString sdk = sources.sdkSource.value_or(embeddedSdk());
    if (!sdk.isEmpty())
        scripts.insert(makeScript(QStringLiteral("voice-sdk"), sdk, QWebEngineScript::DocumentCreation));
    // Runs once the document is parsed, thus after the two scripts above.
    if (kind == VoicePageKind::talvenor && library)
        scripts.insert(makeScript(QStringLiteral("voice-library"), *library, QWebEngineScript::DocumentReady));

    // Requests other than audio capture are answered with a denial, as is audio capture from
    // another origin.
    connect(page_, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                const bool microphone = feature == QWebEnginePage::MediaAudioCapture;
                page_->setFeaturePermission(origin, feature,
                                            microphone && sameOrigin(origin, trustedOrigin())
                                                ? QWebEnginePage::PermissionGrantedByUser
                                                : QWebEnginePage::PermissionDeniedByUser);
            });
    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
            return;
        // client_ becomes null when the client is destroyed, and the cast then gives null as well,
        // so a late failure is dropped.
        if (auto* client = dynamic_cast<VoicePageClient*>(client_.data()))
            client->pageFailedToLoad(info.errorString());
    });

    // Shown, so the engine does not throttle it, but 2×2, almost transparent, on top and
    // click-through.
    window_ = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                       Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    window_->setAttribute(Qt::WA_ShowWithoutActivating);
    window_->setWindowOpacity(0.02);
    window_->setGeometry(0, 0, 2, 2);
    view_ = new QWebEngineView(window_);
    // The page has this object as its parent, so the view uses it without owning it.
    view_->setPage(page_);
    // The page is laid out at 200×100 while the 2×2 window clips what is drawn.
    view_->setGeometry(0, 0, 200, 100);
    window_->show();

    // The base address becomes the page's origin. deliver() compares it with the service host, so
    // messages from a page given another origin are dropped.
    QUrl base = sources.baseUrl;
    if (base.isEmpty()) {
        base = trustedOrigin();
        base.setPath(QStringLiteral("/voice-client"));
    }
    page_->setHtml(sources.pageText.isEmpty() ? VoicePageText::page(kind == VoicePageKind::talvenor) : sources.pageText,
                   base);
}

WebVoicePage::~WebVoicePage()
{
    // Closing needs the page and the channel, so it comes first. The explicit deletes matter
    // because child objects are otherwise deleted in order of creation, the profile first.
    close();
    // The page must go before its profile.
    delete page_;
    page_ = nullptr;
    delete profile_;
    profile_ = nullptr;
}

// Script sent after close() is dropped.
void WebVoicePage::evaluate(const QString& script)
{
    if (view_ && page_)
        page_->runJavaScript(script);
}

// May be called again, as the destructor does: the null checks turn a second call into nothing.
void WebVoicePage::close()
{
    if (view_) {
        // The bridge goes first, then the scripts and the loading, and the page is detached before
        // its view is deleted.
        channel_->deregisterObject(bridge_);
        page_->scripts().clear();
        page_->triggerAction(QWebEnginePage::Stop);
        view_->setPage(nullptr);
    }
    view_ = nullptr;
    if (window_) {
        window_->hide();
        delete window_; // takes the view with it
        window_ = nullptr;
    }
}

void WebVoicePage::deliver(const QString& name, const QVariant& body)
{
    if (!view_ || !page_ || !sameOrigin(page_->url(), trustedOrigin()))
        return;
    auto* client = dynamic_cast<VoicePageClient*>(client_.data());
    if (!client)
        return;
    // Audio goes to the client as received; a "voice" message is parsed first and dropped if that
    // gives nothing.
    if (name == QLatin1String("voicePCM")) {
        client->receivePhoneAudio(body);
        return;
    }
    if (name != QLatin1String("voice"))
        return;
    if (const auto message = parseVoiceMessage(body))
        client->handlePageEvent(message->first, message->second);
}

} // namespace talvenor

#include "WebVoicePage.moc"
