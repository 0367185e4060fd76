#pragma once

// Clean-up and rewriting of text by the large language model of the user's chosen vendor,
// reached with the user's own key. Holds no state. Coroutines on the main thread.

#include "services/CleanupSettings.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace talvenor {

// Failures of the clean-up, each with the sentence the user sees. No text holds a key.
class CleanupError : public std::exception {
public:
    enum class Kind { badResponse, notACleanup, noAPIKey, emptyResult };
    Kind kind;
    int status = 0;  // badResponse
    QString body;    // badResponse: the answer as UTF-8 (empty when it is not)
    QString output;  // notACleanup

    static CleanupError badResponse(int status, QString body) { return {Kind::badResponse, status, std::move(body), {}}; }
    static CleanupError notACleanup(QString output) { return {Kind::notACleanup, 0, {}, std::move(output)}; }
    static CleanupError noAPIKey() { return {Kind::noAPIKey, 0, {}, {}}; }
    static CleanupError emptyResult() { return {Kind::emptyResult, 0, {}, {}}; }
    bool operator==(const CleanupError& o) const
    {
        return kind == o.kind && status == o.status && body == o.body && output == o.output;
    }
    QString errorDescription() const;
    const char* what() const noexcept override;

private:
    CleanupError(Kind kind, int status, QString body, QString output)
        : kind(kind), status(status), body(std::move(body)), output(std::move(output)), utf8_(errorDescription().toUtf8())
    {
    }
    QByteArray utf8_;
};

// A model identifier that cannot be put into an address as one path segment.
class InvalidModelError : public std::exception {
public:
    const char* what() const noexcept override { return "The model identifier cannot be used in an address."; }
};

// The vendors' API hosts: build defaults, moved by TALVENOR_ANTHROPIC_URL,
// TALVENOR_OPENAI_URL, TALVENOR_XAI_URL and TALVENOR_GEMINI_URL (tests point them at fakes).
namespace VendorHosts {
QUrl anthropic();
QUrl openAI();
QUrl xAI();
QUrl gemini();
} // namespace VendorHosts

class CleanupService {
public:
    QCoro::Task<QString> cleanUp(QString text, std::optional<QString> languageCode, CleanupSettings& settings);
    QCoro::Task<QString> transform(QString text, QString style, std::optional<QString> targetLanguage,
                                   std::optional<QString> languageCode, CleanupSettings& settings);
    QCoro::Task<QString> request(QString text, std::optional<QString> languageCode, CleanupProvider provider,
                                 QString model, QString apiKey);

    static bool looksLikeReply(const QString& output, const QString& text);
    static QString unwrap(const QString& text);
    static bool looksLikeCleanup(const QString& output, const QString& input);
    static QString rewriteSystemPrompt(const QString& style, const std::optional<QString>& targetLanguage);
    static QString fallbackModel(CleanupProvider provider, const QString& failedModel);

    // The vendor calls.
    QCoro::Task<QString> anthropic(QString text, QString systemPrompt, QString model, QString apiKey, bool guardAsCleanup);
    QCoro::Task<QString> openAICompatible(QUrl endpoint, QString text, QString systemPrompt, QString model,
                                          QString apiKey, bool guardAsCleanup);
    QCoro::Task<QString> gemini(QString text, QString systemPrompt, QString model, QString apiKey, bool guardAsCleanup);

    static QString finish(const QString& reply, const QString& input, bool guardAsCleanup);
    static QStringList words(const QString& text);

private:
    QCoro::Task<QString> call(CleanupProvider provider, QString text, QString systemPrompt, QString model,
                              QString apiKey, bool guardAsCleanup);
    QCoro::Task<QString> withFallback(CleanupProvider provider, QString text, QString systemPrompt, QString model,
                                      QString apiKey, bool guardAsCleanup);
    QCoro::Task<QByteArray> post(QNetworkRequest request, QByteArray body, double timeoutSeconds, QString secret);
};

} // namespace talvenor
