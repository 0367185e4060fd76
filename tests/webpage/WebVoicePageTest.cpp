// The voice page on Qt WebEngine (offscreen, sandbox off for the test process, fake media
// devices): the handlers the page posts to, what reaches the client, the refused
// navigations and windows, the permission answers, the library injection, close(), and
// that the page fetches nothing.

#include "support/QuietRinger.h"
#include "phone/VoiceClient.h"
#include "webpage/WebVoicePage.h"

#include "phone/VoicePageText.h"

#include <QApplication>
#include <QMutex>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

using namespace talvenor;
using test::SilentPlayer;
using test::QuietOutputs;

namespace {

// Stands in for the phone client and keeps what the page delivers, in order of arrival, so a test
// can check sequence as well as content. The page is handed a plain pointer to it, so the tests
// declare the client before the page: locals are destroyed in reverse, and the page goes first.
class RecordingClient : public QObject, public VoicePageClient {
public:
    QList<QPair<QString, QString>> events;
    QVariantList audio;
    QStringList failures;

    void handlePageEvent(const QString& event, const QString& detail) override { events.append({event, detail}); }
    void receivePhoneAudio(const QVariant& body) override { audio.append(body); }
    void pageFailedToLoad(const QString& error) override { failures.append(error); }

    // Looks for the exact pair anywhere in the list, for tests where other events may come before
    // or after the awaited one.
    bool has(const QString& event, const QString& detail) const { return events.contains({event, detail}); }
};

// Just enough for the page to find a Device constructor. The object has no methods, so this suits
// tests that stop at "ready" or at the finished load; placing a call needs one of the fuller
// fakes.
const QString kFakeSdk = QStringLiteral("window.Twilio = { Device: function () {} };");

// The script goes in verbatim and runs while the body is still being parsed, before the window's
// load event. It must not contain a closing script tag, which would end the element early.
QString pageWith(const QString& script)
{
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>") + script +
           QStringLiteral("</script></body></html>");
}

// Put in front of a test's own script, which can then report through post(event, detail). The
// newline at the end keeps the two pieces apart.
const QString kPost = QStringLiteral(
    "function post(event, detail) { window.talvenorHandlers.voice.postMessage({event: event, detail: detail}); }\n");

// Milliseconds. This is only the upper limit: the QTRY macros run the event loop and go on as soon
// as their condition holds, so a generous value costs time only when a test fails.
constexpr int kWait = 30000;

// A call SDK that places calls without a network: a call is accepted 50 ms after connect
// and ends when it is disconnected.
const QString kCallingSdk = QStringLiteral(
    "(function () {"
    "  function on(n, f) { (this.h[n] = this.h[n] || []).push(f); }"
    "  function emit(n, a) { (this.h[n] || []).forEach(function (f) { f(a); }); }"
    "  function Call(params) { this.h = {}; this.parameters = {CallSid: 'CAfake1'}; this.params = params; }"
    "  Call.prototype.on = on; Call.prototype.emit = emit;"
    "  Call.prototype.mute = function () {};"
    "  Call.prototype.disconnect = function () { var c = this; setTimeout(function () { c.emit('disconnect'); }, 0); };"
    "  function Device() { this.h = {}; this.state = 'unregistered';"
    "    this.audio = {incoming: function () {}, unsetInputDevice: function () { return Promise.resolve(); },"
    "                  setInputDevice: function () { return Promise.resolve(); }}; }"
    "  Device.prototype.on = on; Device.prototype.emit = emit;"
    "  Device.prototype.updateToken = function () {};"
    "  Device.prototype.connect = function (o) { var c = new Call(o.params); window.placedTo = o.params.To;"
    "    setTimeout(function () { c.emit('accept'); }, 50); return Promise.resolve(c); };"
    "  window.Twilio = {Device: Device};"
    "})();");

// Every request the engine makes for a profile, but the page's own text (a data address).
class RequestCounter : public QWebEngineUrlRequestInterceptor {
public:
    // Only takes notes. The request is neither blocked nor redirected, so a page under observation
    // loads as it would without the counter. The list is also read by urls(), hence the lock.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        if (info.requestUrl().scheme() == QLatin1String("data"))
            return;
        QMutexLocker lock(&mutex_);
        urls_ << info.requestUrl().toString();
    }
    QStringList urls() const
    {
        // Returns a copy made under the lock, so the caller can go through it while further
        // requests are being recorded.
        QMutexLocker lock(&mutex_);
        return urls_;
    }

private:
    mutable QMutex mutex_;
    QStringList urls_;
};

// A loopback HTTP host that notes the path of every request and answers 404.
class CountingHost : public QObject {
public:
    CountingHost()
    {
        // No port is given, so the system picks a free one and two hosts can run side by side in
        // one test. page() reads the chosen port back.
        QVERIFY(server_.listen(QHostAddress::LocalHost));
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // drained until it yields null.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                socket->setParent(this);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Peeking leaves the bytes in the socket. If a request head comes in two
                    // pieces, the first pass finds no blank line and returns, and the next
                    // readyRead sees the head again from its start. The head has to fit in 8192
                    // bytes to be recognised.
                    const QByteArray head = socket->peek(8192);
                    if (!head.contains("\r\n\r\n"))
                        return;
                    // Empties the buffer once the head is complete, so that a later readyRead does
                    // not count the same request twice.
                    socket->readAll();
                    // The second word of the request line is the path: "GET /favicon.ico HTTP/1.1"
                    // gives "/favicon.ico". value(1) yields an empty array if there is no second
                    // word, where an index would be out of range.
                    paths << QString::fromLatin1(head.split(' ').value(1));
                    socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    // Closes only after the queued answer has been written out.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QUrl page() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/voice-client").arg(server_.serverPort())); }
    QStringList paths;

private:
    QTcpServer server_;
};

// A page of our own with no SDK.
WebVoicePage::Sources custom(const QString& page, const QUrl& base = {})
{
    // The fields are the page text, the SDK text and the base address. Tests that want the
    // built-in page do the opposite of this helper: they leave the first field empty and fill in
    // the second.
    return {page, QString(), base};
}

} // namespace

// The slots share one pattern: build a client and a page, wait in the event loop for a message
// from the script, then compare what was recorded. Script runs asynchronously, so nothing can be
// expected straight after construction or evaluate(). Where a test must show that something does
// not happen, it runs a second, control page and waits for that one to get through first.
class WebVoicePageTest : public QObject {
    Q_OBJECT

private slots:
    void theLineClientPlacesACallAndHangsUp()
    {
        // Joins the real VoiceClient to a real WebVoicePage through its page factory, with
        // kCallingSdk as the SDK text. The ringer gets silent players and quiet outputs, so the
        // test makes no sound.
        VoiceClient client(
            {}, [] { return std::optional<QString>(); },
            [](VoicePageKind kind, const std::optional<QString>& library, VoiceClient* owner) {
                return std::unique_ptr<VoicePage>(
                    std::make_unique<WebVoicePage>(kind, library, owner, WebVoicePage::Sources{{}, kCallingSdk, {}}));
            },
            [] {
                return std::make_unique<Ringer>(QUrl(), [](const QByteArray&, QString*) {
                    return std::make_unique<SilentPlayer>();
                }, std::make_unique<QuietOutputs>());
            });
        QList<VoiceClient::State> seen;
        // Records each state as it is set. The polling macros see only the state at the moment
        // they look, so a brief pass through ready would escape them; the check on seen further
        // down relies on this list.
        auto sub = client.state.onSet([&](const VoiceClient::State& s) { seen << s; });
        client.connect(QStringLiteral("tok"), {{QStringLiteral("To"), QStringLiteral("+15550100")}});
        // Checked before the event loop has run again, so connect() itself must set loading rather
        // than wait for the page.
        QCOMPARE(client.state.get(), VoiceClient::State::loading());
        QTRY_COMPARE_WITH_TIMEOUT(client.state.get(), VoiceClient::State::live(), kWait);
        QCOMPARE(client.callSid.get(), std::optional<QString>(QStringLiteral("CAfake1")));
        QVERIFY(client.liveSince.get().has_value());
        QVERIFY(!seen.contains(VoiceClient::State::ready())); // straight from loading to connecting
        client.hangUp();
        // The fake SDK emits "disconnect" from a timer, not from within disconnect(), so the end
        // of the call arrives later through the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(client.state.get(), VoiceClient::State::ready(), kWait);
        QVERIFY(!client.isOnCall());
    }

    void pageBecomesReadyWithTheSdk()
    {
        RecordingClient client;
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, {{}, kFakeSdk, {}});
        QTRY_VERIFY_WITH_TIMEOUT(!client.events.isEmpty(), kWait);
        QCOMPARE(client.events.first(), qMakePair(QStringLiteral("ready"), QString()));
        QVERIFY(client.failures.isEmpty());
    }

    void pageWithoutTheSdkSaysSo()
    {
        RecordingClient client;
        // An explicit null SDK text means a page with no SDK. The first event must then be the
        // error, not a "ready" followed by trouble later.
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, {{}, QString(), {}});
        QTRY_VERIFY_WITH_TIMEOUT(!client.events.isEmpty(), kWait);
        QCOMPARE(client.events.first(), qMakePair(QStringLiteral("error"), QStringLiteral("Voice SDK did not load")));
    }

    void thePinnedSdkIsEmbeddedAndLoads()
    {
        if (WebVoicePage::embeddedSdk().isEmpty())
            QSKIP("this build has no call SDK (scripts/setup fetches it)");
        RecordingClient client;
        // Here Sources is left wholly at its defaults. That is not the same as passing QString()
        // for the SDK: the test above gets the error that way, while this one expects "ready".
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, {});
        QTRY_VERIFY_WITH_TIMEOUT(!client.events.isEmpty(), kWait);
        QCOMPARE(client.events.first(), qMakePair(QStringLiteral("ready"), QString()));
    }

    void messagesReachTheClientByTheirRules()
    {
        RecordingClient client;
        // The cases in order: a missing detail and a detail that is not a string both arrive as an
        // empty string; a missing event, an event that is not a string and a body that is not an
        // object are dropped. The "voicePCM" handler passes on its body whatever its shape, be it
        // an object or plain text.
        const QString script = QStringLiteral(
            "const h = window.talvenorHandlers;"
            "h.voice.postMessage({event: 'status'});"
            "h.voice.postMessage({event: 'status', detail: 5});"
            "h.voice.postMessage({detail: 'no event'});"
            "h.voice.postMessage({event: 7, detail: 'x'});"
            "h.voice.postMessage('text');"
            "h.voicePCM.postMessage({rate: 48000, pcm: 'AAAA'});"
            "h.voicePCM.postMessage('anything');"
            "h.voice.postMessage({event: 'done', detail: 'a/b \"c\"'});");
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, custom(pageWith(script)));
        QTRY_VERIFY_WITH_TIMEOUT(client.has(QStringLiteral("done"), QStringLiteral("a/b \"c\"")), kWait);
        // "done" is posted last, so once it is there the earlier messages have been dealt with.
        // Comparing the whole list therefore also proves that the three malformed ones were
        // dropped.
        QCOMPARE(client.events, (QList<QPair<QString, QString>>{{"status", ""}, {"status", ""}, {"done", "a/b \"c\""}}));
        QCOMPARE(client.audio.size(), 2);
        const QVariantMap pcm = client.audio[0].toMap();
        QCOMPARE(pcm.value("rate").toDouble(), 48000.0);
        QCOMPARE(pcm.value("pcm").toString(), QStringLiteral("AAAA"));
        QCOMPARE(client.audio[1].toString(), QStringLiteral("anything"));
    }

    void scriptCallsReachThePageFunctionsUnchanged()
    {
        RecordingClient client;
        const QString script = kPost + QStringLiteral(
            "window.tvSetMic = function (name) { post('mic', name); };"
            "window.addEventListener('load', function () { post('ready', ''); });");
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, custom(pageWith(script)));
        QTRY_VERIFY_WITH_TIMEOUT(client.has(QStringLiteral("ready"), QString()), kWait);
        // Holds characters that could break out of a script string or change on the way: quotes, a
        // backslash, a slash, a closing script tag, a line break and a letter outside ASCII. The
        // page posts the name back, so the final comparison covers the trip in both directions.
        const QString name = QStringLiteral("Mic \"A\" \\ / </script>\nline \u00e9");
        page.evaluate(*VoicePageScripts::stringCall(QStringLiteral("tvSetMic"), name));
        // This page defines no tvHangUp, so the guarded form is used here against a function that
        // does not exist.
        page.evaluate(VoicePageScripts::guardedCall(QStringLiteral("tvHangUp")));
        QTRY_VERIFY_WITH_TIMEOUT(client.has(QStringLiteral("mic"), name), kWait);
    }

    void theFirstLoadIsTheOnlyNavigationAndNoWindowOpens()
    {
        RecordingClient client;
        // The order matters. The window attempt is posted first, then the navigation is tried, and
        // the timer reports half a second later. Had the navigation gone through, this document
        // and its timer would be gone and "still here" would not come. That is why it is expected
        // at index 1, after "opened".
        const QString script = kPost + QStringLiteral(
            "window.addEventListener('load', function () {"
            "  post('opened', String(window.open('https://127.0.0.1:9/popup') === null));"
            "  location.href = 'https://127.0.0.1:9/elsewhere';"
            "  setTimeout(function () { post('still here', location.href); }, 500);"
            "});");
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, custom(pageWith(script)));
        QTRY_VERIFY_WITH_TIMEOUT(client.events.size() >= 2, kWait);
        QCOMPARE(client.events[1].first, QStringLiteral("still here"));
        QVERIFY2(client.events[1].second.endsWith(QStringLiteral("/voice-client")), qPrintable(client.events[1].second));
        // No page was made for the new window.
        QCOMPARE(page.findChildren<QWebEnginePage*>().size(), 1);
    }

    void microphoneGrantedCameraDenied()
    {
        RecordingClient client;
        // Tracks are stopped at once to release the device. On failure the error's name is posted:
        // NotAllowedError means the permission was refused, which differs from the error for an
        // absent device. The three answers may come in any order, so the test waits for three
        // events and then looks each one up. Asking for both devices together is refused as a
        // whole.
        const QString script = kPost + QStringLiteral(
            "function ask(what, constraints) {"
            "  navigator.mediaDevices.getUserMedia(constraints)"
            "    .then(function (s) { s.getTracks().forEach(function (t) { t.stop(); }); post(what, 'granted'); })"
            "    .catch(function (e) { post(what, e.name); });"
            "}"
            "ask('microphone', {audio: true});"
            "ask('camera', {video: true});"
            "ask('camera and microphone', {audio: true, video: true});");
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, custom(pageWith(script)));
        QTRY_VERIFY_WITH_TIMEOUT(client.events.size() >= 3, kWait);
        QVERIFY(client.has(QStringLiteral("microphone"), QStringLiteral("granted")));
        QVERIFY(client.has(QStringLiteral("camera"), QStringLiteral("NotAllowedError")));
        QVERIFY(client.has(QStringLiteral("camera and microphone"), QStringLiteral("NotAllowedError")));
    }

    // Qt Test runs the slot of the same name without "_data" once for each row; QFETCH reads the
    // column by its name.
    void libraryIsInjectedOnlyForTheInHouseKind_data()
    {
        QTest::addColumn<bool>("inHouse");
        QTest::newRow("in-house page") << true;
        QTest::newRow("Twilio page ignores the library") << false;
    }

    void libraryIsInjectedOnlyForTheInHouseKind()
    {
        QFETCH(bool, inHouse);
        RecordingClient client;
        // Comparing with true makes the page answer "false" when the library did not run, so both
        // rows get a message and neither has to rely on a timeout.
        const QString script = kPost + QStringLiteral(
            "window.addEventListener('load', function () { post('library', String(window.libraryRan === true)); });");
        WebVoicePage page(inHouse ? VoicePageKind::talvenor : VoicePageKind::twilio,
                          QStringLiteral("window.libraryRan = true;"), &client, custom(pageWith(script)));
        QTRY_VERIFY_WITH_TIMEOUT(!client.events.isEmpty(), kWait);
        QCOMPARE(client.events.first(),
                 qMakePair(QStringLiteral("library"), inHouse ? QStringLiteral("true") : QStringLiteral("false")));
    }

    // These two can only pass wrongly if a message were delayed beyond the checks; a
    // correct page never fails them.
    void messagesFromAnotherOriginAreDropped()
    {
        RecordingClient client;
        const QString script = kPost + QStringLiteral("post('hello', ''); document.title = 'posted';");
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client,
                          custom(pageWith(script), QUrl(QStringLiteral("https://127.0.0.2:9/voice-client"))));
        // The title is set after the post in the same script, so seeing it proves that the message
        // was already sent from the other origin.
        QTRY_COMPARE_WITH_TIMEOUT(page.view()->title(), QStringLiteral("posted"), kWait);
        RecordingClient control;
        // The same script under the default address. It starts later and its message makes the
        // full trip, which gives a message from the first page ample time to turn up before the
        // list is checked.
        WebVoicePage trusted(VoicePageKind::twilio, std::nullopt, &control, custom(pageWith(script)));
        QTRY_VERIFY_WITH_TIMEOUT(!control.events.isEmpty(), kWait);
        QVERIFY(client.events.isEmpty());
    }

    void closeEndsDeliveryAndEvaluation()
    {
        RecordingClient client;
        const QString script = kPost + QStringLiteral(
            "window.ping = function () { post('pong', ''); };"
            "window.addEventListener('load', function () { post('ready', ''); });");
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, custom(pageWith(script)));
        QTRY_VERIFY_WITH_TIMEOUT(client.has(QStringLiteral("ready"), QString()), kWait);
        page.evaluate(QStringLiteral("window.ping(); undefined"));
        QTRY_VERIFY_WITH_TIMEOUT(client.has(QStringLiteral("pong"), QString()), kWait);
        page.close();
        QVERIFY(!page.view());
        // Clears the earlier "ready" and "pong", so anything found at the end was delivered after
        // close().
        client.events.clear();
        // Must do nothing now that the page is closed. The control page that follows lets the
        // event loop run long enough for a stray "pong" to show.
        page.evaluate(QStringLiteral("window.ping(); undefined"));
        RecordingClient control;
        WebVoicePage other(VoicePageKind::twilio, std::nullopt, &control, custom(pageWith(script)));
        QTRY_VERIFY_WITH_TIMEOUT(!control.events.isEmpty(), kWait);
        QVERIFY(client.events.isEmpty());
    }

    // The real page and its real tap worklet in the engine: a placed call whose callers'
    // audio is a tone reaches the client as 20 ms blocks of Base64 on "voicePCM".
    void phoneTapCarriesTheCallersToTheClient()
    {
        const QString sdk = QStringLiteral(
            "window.Twilio = { Device: function () {"
            "  this.on = function () {};"
            "  this.audio = { incoming: function () {}, setInputDevice: async function () {},"
            "                 unsetInputDevice: async function () {} };"
            "  this.updateToken = function () {};"
            "  this.connect = async function () {"
            "    var handlers = {};"
            "    var ctx = new AudioContext({ sampleRate: 48000 });"
            "    var tone = ctx.createOscillator();"
            "    var out = ctx.createMediaStreamDestination();"
            "    tone.connect(out); tone.start(); await ctx.resume();"
            "    window.emitCall = function (name) { (handlers[name] || []).forEach(function (f) { f(); }); };"
            "    return { parameters: { CallSid: 'CA9' }, mute: function () {}, disconnect: function () {},"
            "             on: function (n, f) { (handlers[n] = handlers[n] || []).push(f); },"
            "             getRemoteStream: function () { return out.stream; } };"
            "  };"
            "} };");
        RecordingClient client;
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, {{}, sdk, {}});
        QTRY_VERIFY_WITH_TIMEOUT(client.has(QStringLiteral("ready"), QString()), kWait);
        // The tap is requested before the call is placed; the status message awaited below shows
        // that it takes effect once the call is accepted.
        page.evaluate(VoicePageScripts::boolCall(QStringLiteral("tvPhoneTap"), true));
        page.evaluate(*VoicePageScripts::connectCall(QStringLiteral("token"), {{QStringLiteral("To"), QStringLiteral("+15550100")}}));
        QTRY_VERIFY_WITH_TIMEOUT(client.has(QStringLiteral("connecting"), QString()), kWait);
        // emitCall exists only after the fake's connect has run, and it reaches only handlers
        // registered by then. Sent too early, the accept would be lost and the page would never go
        // live, hence the wait for "connecting" first.
        page.evaluate(QStringLiteral("window.emitCall('accept'); undefined"));
        QTRY_VERIFY_WITH_TIMEOUT(client.has(QStringLiteral("status"), QStringLiteral("phone tap on at 48000 Hz")), kWait);
        QVERIFY(client.has(QStringLiteral("live"), QStringLiteral("CA9")));
        QTRY_VERIFY_WITH_TIMEOUT(client.audio.size() >= 3, kWait);
        const QVariantMap block = client.audio.first().toMap();
        QCOMPARE(block.value(QStringLiteral("rate")).toDouble(), 48000.0);
        const QByteArray pcm = QByteArray::fromBase64(block.value(QStringLiteral("pcm")).toString().toLatin1());
        // 20 ms at 48000 Hz is 960 samples, or 1920 bytes at 16 bits each. Base64 turns every 3
        // bytes into 4 characters: 1920 / 3 * 4 = 2560, with no padding.
        QCOMPARE(block.value(QStringLiteral("pcm")).toString().size(), 2560);
        QCOMPARE(pcm.size(), 1920);
        // A tone, not silence, in 16-bit samples (the first blocks may precede the tone).
        const auto loudBlock = [&client] {
            // Goes through all blocks received so far on each poll, since new ones keep arriving.
            // A block counts as loud when more than 100 of its samples, out of 960, exceed 1000 in
            // magnitude on a scale that ends at 32767.
            for (const QVariant& body : client.audio) {
                const QByteArray bytes = QByteArray::fromBase64(body.toMap().value(QStringLiteral("pcm")).toString().toLatin1());
                const auto* samples = reinterpret_cast<const qint16*>(bytes.constData());
                int loud = 0;
                for (qsizetype i = 0; i < bytes.size() / 2; ++i)
                    loud += std::abs(samples[i]) > 1000;
                if (loud > 100)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(loudBlock(), kWait);
    }

    // The page takes its origin from the service host but fetches nothing from it, not even
    // an icon. A control page of the same text in the engine's stock settings fetches its
    // icon; once it has, ours would have asked too.
    void thePageFetchesNothingNotEvenAnIcon()
    {
        CountingHost voiceHost;
        CountingHost controlHost;
        RequestCounter requests;
        RequestCounter controlRequests;
        RecordingClient client;
        WebVoicePage page(VoicePageKind::twilio, std::nullopt, &client, {{}, kFakeSdk, voiceHost.page()});
        // Set before the event loop next runs, as is the spy below, so that neither the early
        // requests nor the loadFinished signal is missed.
        page.view()->page()->profile()->setUrlRequestInterceptor(&requests);
        QSignalSpy loaded(page.view()->page(), &QWebEnginePage::loadFinished);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), kWait);
        QCOMPARE(loaded.first().first().toBool(), true);

        QWebEngineProfile controlProfile;
        controlProfile.setUrlRequestInterceptor(&controlRequests);
        {
            // The inner scope destroys the control page before its profile, an order Qt WebEngine
            // requires.
            QWebEnginePage control(&controlProfile);
            control.setHtml(VoicePageText::page(false), controlHost.page());
            QTRY_VERIFY_WITH_TIMEOUT(controlHost.paths.contains(QStringLiteral("/favicon.ico")), kWait);
            // The icon must show up in the interceptor as well as at the host. This proves that a
            // RequestCounter does see icon requests, without which the empty list for our page
            // would mean little.
            QVERIFY2(!controlRequests.urls().filter(QStringLiteral("/favicon.ico")).isEmpty(),
                     qPrintable(controlRequests.urls().join(' ')));
        }
        QCOMPARE(requests.urls(), QStringList());
        QCOMPARE(voiceHost.paths, QStringList());
        // The profile does not own the interceptor, so the local counter is detached before it
        // goes out of scope.
        page.view()->page()->profile()->setUrlRequestInterceptor(nullptr);
    }

    void inHousePageReportsItsLibraryBeforeReady()
    {
        RecordingClient client;
        WebVoicePage page(VoicePageKind::talvenor,
                          QStringLiteral("window.Talvenor = { Device: function () {}, version: '9.9' };"), &client,
                          {{}, kFakeSdk, {}});
        QTRY_VERIFY_WITH_TIMEOUT(client.events.size() >= 2, kWait);
        // The version in the detail is read from the injected library, which must therefore have
        // run before the page's own start-up. Fixed indexes check the order: the library report
        // first, "ready" second.
        QCOMPARE(client.events[0], qMakePair(QStringLiteral("pvStatus"), QStringLiteral("loaded 9.9")));
        QCOMPARE(client.events[1], qMakePair(QStringLiteral("ready"), QString()));
    }
};

// Provides main() with the application object that the web view needs. The moc output is included
// after the class because Q_OBJECT is used in a source file here, not in a header.
QTEST_MAIN(WebVoicePageTest)
#include "WebVoicePageTest.moc"
