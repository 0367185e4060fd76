#include "recognition/TranscriptionService.h"

#include "recognition/CloseFrameWatch.h"

#include "foundation/Log.h"
#include "foundation/ServiceHost.h"
#include "foundation/SessionTokenStore.h"
#include "foundation/TlsTrust.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>
#include <QWebSocket>

namespace talvenor {

namespace {

const QString component = QStringLiteral("TranscriptionService");

void log(const QString& text)
{
    Log::write(component, text);
}

// The endpoint on the service's host; an unusable host is kept as given so that
// connect() reports it.
QString endpointFor(const QUrl& host)
{
    if (!host.isValid() || host.host().isEmpty())
        return host.toString();
    QUrl url;
    url.setScheme(QStringLiteral("wss"));
    url.setHost(host.host());
    url.setPort(host.port());
    url.setPath(QStringLiteral("/transcription"));
    return url.toString(QUrl::FullyEncoded);
}

const char* const closeFrameWatchName = "talvenorCloseFrameWatch";

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// --- TranscriptionError ---------------------------------------------------------------

TranscriptionError::TranscriptionError(Kind kind, QString description)
    : kind_(kind), description_(std::move(description))
{
    what_ = toString().toUtf8();
}

TranscriptionError TranscriptionError::connectionFailed(const QString& description)
{
    return TranscriptionError(Kind::connectionFailed,
                              description.isEmpty() ? QStringLiteral("Unknown error") : description);
}

QString TranscriptionError::toString() const
{
    switch (kind_) {
    case Kind::connectionFailed: return QStringLiteral("connectionFailed(%1)").arg(description_);
    case Kind::invalidURL: return QStringLiteral("invalidURL");
    case Kind::connectionTimeout: return QStringLiteral("connectionTimeout");
    case Kind::notAuthenticated: return QStringLiteral("notAuthenticated");
    }
    return {};
}

QString TranscriptionServerEvent::toString() const
{
    switch (kind) {
    case Kind::partial:
        return QStringLiteral("partial(%1, committed: %2)").arg(text, committed ? "true" : "false");
    case Kind::final: return QStringLiteral("final(%1)").arg(text);
    case Kind::structuredOutput: return QStringLiteral("structuredOutput(%1)").arg(text);
    case Kind::otherError: return QStringLiteral("otherError(%1)").arg(text);
    case Kind::audioURL: return QStringLiteral("audioURL(%1)").arg(text);
    case Kind::unauthorized: return QStringLiteral("unauthorized");
    }
    return {};
}

// --- TranscriptionService --------------------------------------------------------------

TranscriptionService::TranscriptionService(SessionTokenStore* tokens)
    : tokens_(tokens),
      context_(std::make_unique<QObject>()),
      serverURL_(endpointFor(ServiceHost::webHost())),
      audioQueue_(std::make_unique<QObject>())
{
}

TranscriptionService::~TranscriptionService()
{
    // Queued audio dies with its receiver; nothing of ours may run after this point.
    audioQueue_.reset();
    if (socket_)
        QObject::disconnect(socket_, nullptr, context_.get(), nullptr);
    // A connect still waiting ends now rather than never. Its coroutine touches only its
    // own state once resumed.
    const auto waiting = std::exchange(waiting_, {});
    connectionContinuation_.reset();
    for (const auto& pending : waiting) {
        pending->timer.cancel();
        pending->finished = true;
        pending->failure = TranscriptionError::connectionFailed(QStringLiteral("Cancelled"));
        if (auto handle = std::exchange(pending->waiter, {}))
            handle.resume();
    }
    context_.reset(); // deletes the socket (its child) and drops pending resume tasks
}

QCoro::Task<void> TranscriptionService::connect(std::optional<QString> languageCode)
{
    // A dictation in the first moments after the start may come before the authorities
    // were read; the socket is never opened without them.
    const QPointer<QObject> alive = context_.get();
    auto trust = TlsTrust::loadedConfiguration();
    co_await std::move(trust);
    if (!alive)
        throw TranscriptionError::connectionFailed(QStringLiteral("Cancelled"));
    const std::shared_ptr<PendingConnect> pending = beginConnect(std::move(languageCode));
    co_await PendingAwaiter{pending};
    // Only the call's own state from here: the service may be gone.
    if (pending->failure)
        throw *pending->failure;
}

std::shared_ptr<TranscriptionService::PendingConnect> TranscriptionService::beginConnect(std::optional<QString> languageCode)
{
    SessionTokenStore& store = tokens_ ? *tokens_ : SessionTokenStore::shared();
    const std::optional<QString> token = store.sessionToken();
    // A token that could break the opening request's header lines is no token at all.
    if (!token || !SessionTokenStore::isUsable(*token))
        throw TranscriptionError::notAuthenticated();

    const QUrl url(serverURL_, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.scheme() != QLatin1String("wss"))
        throw TranscriptionError::invalidURL();

    preferredLanguageCode_ = std::move(languageCode);
    log(QStringLiteral("Connecting to proxy at ") + serverURL_);

    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    request.setTransferTimeout(int(connectionTimeoutSeconds * 1000));

    // A late event of the socket being replaced must not touch this dictation.
    releaseSocket();
    isConnected_.store(false);
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, context_.get());
    // Verified against the system's authorities; a self-signed or unknown certificate
    // ends the handshake before the opening request (and its token) is written.
    socket->setSslConfiguration(TlsTrust::configuration());
    socket_ = socket;
    wire(socket);

    auto pending = std::make_shared<PendingConnect>();
    connectionContinuation_ = pending;
    waiting_.push_back(pending);
    std::weak_ptr<PendingConnect> weak = pending;
    pending->timer = Clock::shared().after(connectionTimeoutSeconds, context_.get(),
                                           [this, weak] { onConnectTimeout(weak); });

    socket->open(request);
    watchCloseFrames(socket);
    return pending;
}

void TranscriptionService::wire(QWebSocket* socket)
{
    QObject* ctx = context_.get();
    QObject::connect(socket, &QWebSocket::connected, ctx, [this, socket] { onOpened(socket); });
    QObject::connect(socket, &QWebSocket::disconnected, ctx, [this, socket] { onClosed(socket); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, ctx, [this, socket](const QString& text) {
        if (socket == socket_)
            handleTextMessage(text);
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, ctx,
                     [this, socket](const QByteArray& bytes) { onBinaryMessage(socket, bytes); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), ctx,
                     [this, socket](QAbstractSocket::SocketError) { onError(socket); });
}

// Qt's socket reports a close code of 1000 also when no close frame came at all: after a
// refused upgrade, a failed handshake or a dropped connection. Its frame reader tells when
// one came, and the log names its code then, 1006 (no close frame) otherwise.
void TranscriptionService::watchCloseFrames(QWebSocket* socket)
{
    auto* watch = new CloseFrameWatch(socket);
    watch->setObjectName(QLatin1String(closeFrameWatchName));
    for (QObject* child : socket->children()) {
        if (child->inherits("QWebSocketDataProcessor"))
            QObject::connect(child, SIGNAL(closeReceived(QWebSocketProtocol::CloseCode,QString)), watch,
                             SLOT(received()), Qt::DirectConnection);
    }
}

void TranscriptionService::releaseSocket()
{
    generation_.fetch_add(1);
    QWebSocket* socket = std::exchange(socket_, nullptr);
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, context_.get(), nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodeNormal);
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

void TranscriptionService::finish(const std::shared_ptr<PendingConnect>& pending,
                                  std::optional<TranscriptionError> failure)
{
    if (pending->finished)
        return;
    pending->finished = true;
    pending->failure = std::move(failure);
    pending->timer.cancel();
    std::erase(waiting_, pending);
    // Resuming runs the caller on: nothing of this object may be touched afterwards here.
    if (auto handle = std::exchange(pending->waiter, {}))
        handle.resume();
}

// Ends the waiting connect, if any, as a separate task on the main thread, so that the
// socket's own handler has returned first. Only the call waiting when the event came
// is ended.
void TranscriptionService::resumeAfterEvent(std::optional<TranscriptionError> failure)
{
    std::weak_ptr<PendingConnect> waitingNow = connectionContinuation_;
    QMetaObject::invokeMethod(
        context_.get(),
        [this, waitingNow, failure = std::move(failure)] {
            const auto pending = waitingNow.lock();
            if (!pending || pending != connectionContinuation_)
                return;
            connectionContinuation_.reset();
            finish(pending, failure);
        },
        Qt::QueuedConnection);
}

void TranscriptionService::onOpened(QWebSocket* socket)
{
    if (socket != socket_)
        return;
    log(QStringLiteral("WebSocket connected to proxy"));
    isConnected_.store(true);
    sendLanguageConfig();
    resumeAfterEvent(std::nullopt);
}

void TranscriptionService::onClosed(QWebSocket* socket)
{
    if (socket != socket_)
        return;
    isConnected_.store(false);
    // A close frame closes the connection while the frame reader is still handing it over:
    // its mark is set only once this event has returned, so the line is written after it.
    QPointer<QWebSocket> closed = socket;
    QMetaObject::invokeMethod(
        context_.get(),
        [closed] {
            const auto* watch = closed ? closed->findChild<CloseFrameWatch*>(QLatin1String(closeFrameWatchName))
                                       : nullptr;
            // The code the server's close frame carried; 1006 when none came.
            const bool closeFrame = watch && watch->closeFrameReceived;
            const unsigned code = closeFrame ? unsigned(quint16(closed->closeCode()))
                                             : unsigned(QWebSocketProtocol::CloseCodeAbnormalDisconnection);
            log(QStringLiteral("WebSocket disconnected: %1 (code: %2)")
                    .arg(closeFrame ? closed->closeReason() : QString())
                    .arg(code));
        },
        Qt::QueuedConnection);
    // A connect still waiting is left to its time-out.
}

void TranscriptionService::onError(QWebSocket* socket)
{
    if (socket != socket_)
        return;
    const QString description = socket->errorString();
    // Qt reports one failed opening several times over; one report per failure is enough.
    static const char* const reported = "talvenorReportedError";
    if (socket->property(reported).toString() == description)
        return;
    socket->setProperty(reported, description);
    log(QStringLiteral("WebSocket error: ") + (description.isEmpty() ? QStringLiteral("Unknown error") : description));
    isConnected_.store(false);
    resumeAfterEvent(TranscriptionError::connectionFailed(description));
}

void TranscriptionService::onBinaryMessage(QWebSocket* socket, const QByteArray& bytes)
{
    if (socket != socket_)
        return;
    if (const auto text = textOfBinaryFrame(bytes))
        handleTextMessage(*text);
    // else: not text, nothing this client understands
}

std::optional<QString> TranscriptionService::textOfBinaryFrame(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void TranscriptionService::onConnectTimeout(const std::weak_ptr<PendingConnect>& which)
{
    const auto pending = which.lock();
    if (!pending || pending->finished)
        return;
    if (pending == connectionContinuation_) {
        connectionContinuation_.reset();
        // The opening request times out with the call: stop the attempt.
        if (socket_ && !isConnected_.load()) {
            log(QStringLiteral("WebSocket cancelled"));
            releaseSocket();
        }
    }
    finish(pending, TranscriptionError::connectionTimeout());
}

void TranscriptionService::sendLanguageConfig()
{
    if (!preferredLanguageCode_)
        return;
    const QString code = *preferredLanguageCode_;
    if (socket_)
        socket_->sendTextMessage(compactJson({{"type", "config"}, {"language_code", code}}));
    log(QStringLiteral("Sent language config: ") + code);
}

void TranscriptionService::sendAudio(const QByteArray& data)
{
    // Capture thread. The generation is read first: a block that raced with a disconnect
    // and a new connect carries the old generation and is dropped on delivery.
    const quint64 generation = generation_.load();
    if (!isConnected_.load())
        return;
    QMetaObject::invokeMethod(
        audioQueue_.get(), [this, data, generation] { deliverAudio(data, generation); }, Qt::QueuedConnection);
}

void TranscriptionService::deliverAudio(const QByteArray& data, quint64 generation)
{
    if (generation != generation_.load() || !isConnected_.load() || !socket_)
        return;
    socket_->sendBinaryMessage(data);
}

void TranscriptionService::commit()
{
    // Audio handed over before the recorder stopped is still queued: send it first, so the
    // end message follows the last block.
    QCoreApplication::sendPostedEvents(audioQueue_.get(), QEvent::MetaCall);
    if (!isConnected_.load() || !socket_)
        return;
    socket_->sendTextMessage(compactJson({{"type", "end"}}));
}

void TranscriptionService::disconnect()
{
    releaseSocket(); // closes an open socket with 1000 (normal closure)
    isConnected_.store(false);
}

std::optional<QList<TranscriptionServerEvent>> TranscriptionService::events(const QString& frame)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(frame.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject message = document.object();

    QList<TranscriptionServerEvent> out;
    const QJsonValue partial = message.value(QLatin1String("partial"));
    if (partial.isString() && !partial.toString().isEmpty())
        out.append(TranscriptionServerEvent::partial(partial.toString(),
                                                     message.value(QLatin1String("committed")).toBool(false)));
    const QJsonValue isFinal = message.value(QLatin1String("isFinal"));
    const QJsonValue final = message.value(QLatin1String("final"));
    if (isFinal.isBool() && isFinal.toBool() && final.isString() && !final.toString().isEmpty())
        out.append(TranscriptionServerEvent::final(final.toString()));
    const QJsonValue structured = message.value(QLatin1String("structuredOutput"));
    if (structured.isString() && !structured.toString().isEmpty())
        out.append(TranscriptionServerEvent::structuredOutput(structured.toString()));
    const QJsonValue serverError = message.value(QLatin1String("error"));
    if (serverError.isString()) {
        out.append(serverError.toString() == QLatin1String("Unauthorized")
                       ? TranscriptionServerEvent::unauthorized()
                       : TranscriptionServerEvent::otherError(serverError.toString()));
    }
    const QJsonValue audioUrl = message.value(QLatin1String("audioUrl"));
    if (audioUrl.isString())
        out.append(TranscriptionServerEvent::audioURL(audioUrl.toString()));
    return out;
}

void TranscriptionService::handleTextMessage(const QString& text)
{
    const auto decoded = events(text);
    if (!decoded) {
        log(QStringLiteral("Failed to parse message: ") + text);
        return;
    }
    for (const TranscriptionServerEvent& event : *decoded) {
        switch (event.kind) {
        case TranscriptionServerEvent::Kind::partial:
            partialSubject_.send(event.text, event.committed);
            break;
        case TranscriptionServerEvent::Kind::final:
            transcriptionSubject_.send(event.text);
            break;
        case TranscriptionServerEvent::Kind::structuredOutput:
            log(QStringLiteral("Received structured output"));
            structuredOutputSubject_.send(event.text);
            break;
        case TranscriptionServerEvent::Kind::otherError:
            log(QStringLiteral("Server error: ") + event.text);
            break;
        case TranscriptionServerEvent::Kind::audioURL:
            log(QStringLiteral("Received audio URL: ") + event.text);
            audioURLSubject_.send(event.text);
            break;
        case TranscriptionServerEvent::Kind::unauthorized:
            log(QStringLiteral("Server error: Unauthorized"));
            transcriptionAuthError().send();
            break;
        }
    }
}

Subject<>& TranscriptionService::transcriptionAuthError()
{
    static Subject<> notification;
    return notification;
}

} // namespace talvenor
