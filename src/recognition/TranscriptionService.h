#pragma once

// The cloud dictation engine: one WebSocket per dictation to the service's transcription
// endpoint, authenticated with the account's session token. Audio goes out as binary
// frames; the server's JSON messages come back as live text, final text, a template's
// structured output, the address of the stored audio, or a refused session.
//
// Lives on the main thread: connect(), commit(), disconnect(), every socket event and
// every stream emission happen there. sendAudio() is the one call from the capture
// thread; it hands the block to the main thread by a queued call.

#include "foundation/Clock.h"
#include "foundation/Published.h"
#include "recognition/DictationEngine.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QCoroTask>

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QWebSocket;

namespace talvenor {

class SessionTokenStore;

// Why a connect failed. Carries no sentence for the user: the dictation logs it and
// abandons the start.
class TranscriptionError : public std::exception {
public:
    enum class Kind { connectionFailed, invalidURL, connectionTimeout, notAuthenticated };

    static TranscriptionError connectionFailed(const QString& description);
    static TranscriptionError invalidURL() { return TranscriptionError(Kind::invalidURL, {}); }
    static TranscriptionError connectionTimeout() { return TranscriptionError(Kind::connectionTimeout, {}); }
    static TranscriptionError notAuthenticated() { return TranscriptionError(Kind::notAuthenticated, {}); }

    Kind kind() const { return kind_; }
    // The socket's error text for connectionFailed ("Unknown error" without one).
    const QString& description() const { return description_; }
    // "connectionFailed(<text>)", "invalidURL", …
    QString toString() const;
    const char* what() const noexcept override { return what_.constData(); }

    bool operator==(const TranscriptionError& other) const
    {
        return kind_ == other.kind_ && description_ == other.description_;
    }

private:
    TranscriptionError(Kind kind, QString description);
    Kind kind_;
    QString description_;
    QByteArray what_;
};

// One decoded item of a server message.
struct TranscriptionServerEvent {
    enum class Kind { partial, final, structuredOutput, otherError, audioURL, unauthorized };

    Kind kind = Kind::partial;
    QString text;
    bool committed = false; // partial only

    static TranscriptionServerEvent partial(const QString& text, bool committed) { return {Kind::partial, text, committed}; }
    static TranscriptionServerEvent final(const QString& text) { return {Kind::final, text, false}; }
    static TranscriptionServerEvent structuredOutput(const QString& text) { return {Kind::structuredOutput, text, false}; }
    static TranscriptionServerEvent otherError(const QString& text) { return {Kind::otherError, text, false}; }
    static TranscriptionServerEvent audioURL(const QString& text) { return {Kind::audioURL, text, false}; }
    static TranscriptionServerEvent unauthorized() { return {Kind::unauthorized, {}, false}; }

    // "partial(hello, committed: true)", "final(hello)", "unauthorized", …
    QString toString() const;
    bool operator==(const TranscriptionServerEvent&) const = default;
};

class TranscriptionService final : public DictationEngine {
public:
    // How long a connect waits for the socket to open.
    static constexpr double connectionTimeoutSeconds = 10.0;

    // `tokens`: where the session token is read at each connect; null reads the
    // process-wide store. The endpoint address is fixed here, from the service's host.
    explicit TranscriptionService(SessionTokenStore* tokens = nullptr);
    ~TranscriptionService() override;
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;

    // Opens the socket and returns once it is open and the language (when given) has been
    // sent. Throws TranscriptionError. One connect at a time.
    QCoro::Task<void> connect(std::optional<QString> languageCode);

    Subject<QString, bool>& partialPublisher() override { return partialSubject_; }
    Subject<QString>& transcriptionPublisher() override { return transcriptionSubject_; }
    Subject<QString>& audioURLPublisher() { return audioURLSubject_; }
    Subject<QString>& structuredOutputPublisher() { return structuredOutputSubject_; }

    void sendAudio(const QByteArray& data) override;
    void commit() override;
    void disconnect() override;

    // "wss://<service host>/transcription", or the unusable address it was given.
    const QString& serverURL() const { return serverURL_; }
    bool isConnected() const { return isConnected_.load(); }

    // The server's message as events in a fixed order, or none when the text is not a
    // JSON object.
    static std::optional<QList<TranscriptionServerEvent>> events(const QString& frame);
    // The text a binary frame holds, or none when its bytes are not UTF-8.
    static std::optional<QString> textOfBinaryFrame(const QByteArray& bytes);

    // Posted (process-wide, no sender) when the server refuses the session.
    static Subject<>& transcriptionAuthError();

private:
    struct PendingConnect {
        std::coroutine_handle<> waiter;
        std::optional<TranscriptionError> failure;
        bool finished = false;
        TimerToken timer;
    };
    struct PendingAwaiter {
        std::shared_ptr<PendingConnect> pending;
        bool await_ready() const noexcept { return pending->finished; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { pending->waiter = handle; }
        void await_resume() const noexcept {}
    };

    std::shared_ptr<PendingConnect> beginConnect(std::optional<QString> languageCode);
    void wire(QWebSocket* socket);
    void watchCloseFrames(QWebSocket* socket);
    void releaseSocket();
    void finish(const std::shared_ptr<PendingConnect>& pending, std::optional<TranscriptionError> failure);
    void resumeAfterEvent(std::optional<TranscriptionError> failure);
    void onOpened(QWebSocket* socket);
    void onClosed(QWebSocket* socket);
    void onError(QWebSocket* socket);
    void onBinaryMessage(QWebSocket* socket, const QByteArray& bytes);
    void onConnectTimeout(const std::weak_ptr<PendingConnect>& which);
    void sendLanguageConfig();
    void handleTextMessage(const QString& text);
    void deliverAudio(const QByteArray& data, quint64 generation);

    SessionTokenStore* tokens_;
    // Main-thread home of the socket, the timers and the resume tasks.
    std::unique_ptr<QObject> context_;

    QWebSocket* socket_ = nullptr;
    QString serverURL_;
    Subject<QString> transcriptionSubject_;
    Subject<QString, bool> partialSubject_;
    Subject<QString> audioURLSubject_;
    Subject<QString> structuredOutputSubject_;
    std::atomic<bool> isConnected_{false};
    std::shared_ptr<PendingConnect> connectionContinuation_;
    std::optional<QString> preferredLanguageCode_;

    // Bumped whenever a socket is replaced or dropped: audio and events of an earlier
    // socket never reach a later one.
    std::atomic<quint64> generation_{0};
    // Every connect still waiting (also one whose socket a later connect replaced).
    std::vector<std::shared_ptr<PendingConnect>> waiting_;
    // Receives the audio blocks queued from the capture thread, in order.
    std::unique_ptr<QObject> audioQueue_;
};

} // namespace talvenor
