/*
 * Sends dictated text to a language-model provider and returns the cleaned or rewritten text.
 * cleanUp() and transform() read provider, model and key, then go through withFallback() and
 * call() to a vendor function, which builds the body, lets post() handle retries, reads the reply
 * and passes it to finish(). Clean-up sends the bare transcript and demands an answer made largely
 * of its words; rewriting puts the text between markers and looks for signs of a chat reply
 * instead. Failures travel as exceptions, and no state is kept between calls.
 */
#include "services/CleanupService.h"

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "services/APIService.h"
#include "services/CleanupPrompts.h"
#include "services/HttpExchange.h"
#include "services/SecretStore.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUrlQuery>

#include <coroutine>

namespace talvenor {

namespace {

// Upper limit on the answer's length, sent to the providers as max_tokens, max_completion_tokens
// or maxOutputTokens.
constexpr int maxTokens = 2048;

// Suspends the coroutine for `seconds` on the project clock.
struct ClockWait {
    double seconds;
    // A wait of zero or less does not suspend at all.
    bool await_ready() const noexcept { return seconds <= 0; }
    void await_suspend(std::coroutine_handle<> waiting) const
    {
        // The handle is copied into the callback but does not own the coroutine, whose frame must
        // still exist when the clock fires.
        Clock::shared().after(seconds, [waiting] { waiting.resume(); });
    }
    void await_resume() const noexcept {}
};

// One malformed byte makes the whole result empty. Stateless also reports a sequence cut off at
// the end as an error, where a stateful decoder would wait for the remaining bytes.
QString utf8OrEmpty(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() converts lazily, while its result is being stored in the QString; hasError()
    // therefore has a meaning only after this line, and the type must not become auto.
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

// An unset variable and an empty one both select the fallback. The environment is read again for
// each request.
QUrl hostFrom(const char* variable, const char* fallback)
{
    const QByteArray value = qgetenv(variable);
    return QUrl::fromEncoded(value.isEmpty() ? QByteArray(fallback) : value);
}

// Keeps a path the host may already have: "/proxy/" with "/v1/messages" gives
// "/proxy/v1/messages", and an empty path or "/" gives "/v1/messages".
QUrl endpoint(const QUrl& host, const QString& path)
{
    QUrl url = host;
    // TolerantMode takes existing percent escapes as they are. The default mode would encode the
    // percent sign again, turning "%20" into "%2520" and spoiling the model id that gemini() has
    // encoded.
    url.setPath(url.path(QUrl::FullyEncoded).chopped(url.path().endsWith(QLatin1Char('/')) ? 1 : 0) + path,
                QUrl::TolerantMode);
    return url;
}

// The markers are the ones the rewrite prompt speaks of, and unwrap() strips them if the model
// repeats them. The clean-up prompt does not mention them, so that text goes out bare.
QString userContent(const QString& text, bool guardAsCleanup)
{
    return guardAsCleanup ? text : QStringLiteral("<<<\n") + text + QStringLiteral("\n>>>");
}

// Bodies are built outside the coroutines (g++ 12 and braced JSON literals in coroutines).
QByteArray anthropicBody(const QString& model, const QString& system, const QString& content)
{
    // Here the system prompt is a member of the body, not a message in the list.
    QJsonObject message;
    message.insert(QStringLiteral("role"), QStringLiteral("user"));
    message.insert(QStringLiteral("content"), content);
    QJsonObject body;
    body.insert(QStringLiteral("model"), model);
    body.insert(QStringLiteral("max_tokens"), maxTokens);
    body.insert(QStringLiteral("system"), system);
    body.insert(QStringLiteral("messages"), QJsonArray{message});
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray chatBody(const QString& model, const QString& system, const QString& content)
{
    // In this format the system prompt is the first message and the transcript the second.
    QJsonObject systemMessage;
    systemMessage.insert(QStringLiteral("role"), QStringLiteral("system"));
    systemMessage.insert(QStringLiteral("content"), system);
    QJsonObject userMessage;
    userMessage.insert(QStringLiteral("role"), QStringLiteral("user"));
    userMessage.insert(QStringLiteral("content"), content);
    QJsonObject body;
    body.insert(QStringLiteral("model"), model);
    body.insert(QStringLiteral("max_completion_tokens"), maxTokens);
    body.insert(QStringLiteral("messages"), QJsonArray{systemMessage, userMessage});
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Texts are wrapped in "parts" arrays. The model is not named in the body, because gemini() puts
// it in the address.
QByteArray geminiBody(const QString& system, const QString& content)
{
    const auto textPart = [](const QString& text) {
        QJsonObject part;
        part.insert(QStringLiteral("text"), text);
        return part;
    };
    QJsonObject instruction;
    instruction.insert(QStringLiteral("parts"), QJsonArray{textPart(system)});
    QJsonObject user;
    user.insert(QStringLiteral("role"), QStringLiteral("user"));
    user.insert(QStringLiteral("parts"), QJsonArray{textPart(content)});
    QJsonObject config;
    config.insert(QStringLiteral("maxOutputTokens"), maxTokens);
    QJsonObject body;
    body.insert(QStringLiteral("systemInstruction"), instruction);
    body.insert(QStringLiteral("contents"), QJsonArray{user});
    body.insert(QStringLiteral("generationConfig"), config);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Throws on invalid JSON. A top-level array gets through but fails the object test of the reply
// readers, so it ends as an empty result.
QJsonValue parsed(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw JsonReadError(QStringLiteral("The provider's answer is not valid JSON: ") + error.errorString());
    return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
}

// The "text" strings of an array of objects, joined; nothing when the shape is wrong.
std::optional<QString> joinedTexts(const QJsonValue& blocks)
{
    if (!blocks.isArray())
        return std::nullopt;
    QString joined;
    for (const QJsonValue& block : blocks.toArray()) {
        // An element that is not an object spoils the whole reply, while an object without a
        // "text" string is passed over: texts "a" and "b" with such an object between them give
        // "ab". An empty array gives an empty string, which finish() rejects.
        if (!block.isObject())
            return std::nullopt;
        const QJsonValue text = block.toObject().value(QLatin1String("text"));
        if (text.isString())
            joined += text.toString();
    }
    return joined;
}

std::optional<QString> anthropicText(const QJsonValue& answer)
{
    if (!answer.isObject())
        return std::nullopt;
    return joinedTexts(answer.toObject().value(QLatin1String("content")));
}

std::optional<QString> chatText(const QJsonValue& answer)
{
    const QJsonValue choices = answer.toObject().value(QLatin1String("choices"));
    // The order matters: first() may be called only once the array is known not to be empty. Just
    // the first choice is read.
    if (!answer.isObject() || !choices.isArray() || choices.toArray().isEmpty() || !choices.toArray().first().isObject())
        return std::nullopt;
    const QJsonValue message = choices.toArray().first().toObject().value(QLatin1String("message"));
    const QJsonValue content = message.toObject().value(QLatin1String("content"));
    if (!message.isObject() || !content.isString())
        return std::nullopt;
    return content.toString();
}

std::optional<QString> geminiText(const QJsonValue& answer)
{
    const QJsonValue candidates = answer.toObject().value(QLatin1String("candidates"));
    // The same guarded access to the first element as in chatText(); the text itself may be spread
    // over several parts.
    if (!answer.isObject() || !candidates.isArray() || candidates.toArray().isEmpty()
        || !candidates.toArray().first().isObject())
        return std::nullopt;
    const QJsonValue content = candidates.toArray().first().toObject().value(QLatin1String("content"));
    if (!content.isObject())
        return std::nullopt;
    return joinedTexts(content.toObject().value(QLatin1String("parts")));
}

QString trimmed(const QString& text)
{
    return text.trimmed();
}

} // namespace

QString CleanupError::errorDescription() const
{
    switch (kind) {
    // The body is inserted last, so percent signs in it are not taken for placeholders. Body and
    // output are shortened to keep messages readable.
    case Kind::badResponse: return QStringLiteral("The provider answered %1: %2").arg(status).arg(body.left(200));
    case Kind::notACleanup: return QStringLiteral("The model replied instead of cleaning: ") + output.left(120);
    case Kind::noAPIKey: return QStringLiteral("No API key is set for the cleanup provider.");
    case Kind::emptyResult: return QStringLiteral("The provider returned no text.");
    }
    return {};
}

const char* CleanupError::what() const noexcept
{
    // The pointer leads into a member and is good as long as this error object lives; the bytes of
    // a temporary would be gone on return.
    return utf8_.constData();
}

namespace VendorHosts {
QUrl anthropic() { return hostFrom("TALVENOR_ANTHROPIC_URL", "https://api.anthropic.com"); }
QUrl openAI() { return hostFrom("TALVENOR_OPENAI_URL", "https://api.openai.com"); }
QUrl xAI() { return hostFrom("TALVENOR_XAI_URL", "https://api.x.ai"); }
QUrl gemini() { return hostFrom("TALVENOR_GEMINI_URL", "https://generativelanguage.googleapis.com"); }
} // namespace VendorHosts

// --- the vendor calls ------------------------------------------------------------------

QCoro::Task<QByteArray> CleanupService::post(QNetworkRequest request, QByteArray body, double timeoutSeconds,
                                             QString secret)
{
    // At most three sends. After a 429 or a status of 500 and above it waits 1 second, then 2
    // seconds, and the third such answer is thrown. The timeout applies to each send, not to the
    // whole loop.
    for (int attempt = 0;; ++attempt) {
        // Transport failures end the call at once; their text never holds the address's key.
        const HttpAnswer answer = co_await Http::send(request, "POST", body, timeoutSeconds);
        // An answer that is not HTTP counts as status 0, which is not retried and is thrown as a
        // bad response.
        const int status = answer.isHttp ? answer.status : 0;
        if (status == 200)
            co_return answer.body;
        if ((status == 429 || status >= 500) && attempt != 2) {
            co_await ClockWait{double(attempt + 1)};
            continue;
        }
        // A vendor that echoes the key gets it blanked: the body reaches error texts.
        QString text = utf8OrEmpty(answer.body);
        // Replacing an empty string would match between all the characters, hence the test.
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("REDACTED"));
        throw CleanupError::badResponse(status, text);
    }
}

QCoro::Task<QString> CleanupService::anthropic(QString text, QString systemPrompt, QString model, QString apiKey,
                                               bool guardAsCleanup)
{
    QNetworkRequest request = Http::request(endpoint(VendorHosts::anthropic(), QStringLiteral("/v1/messages")));
    request.setRawHeader("x-api-key", apiKey.toUtf8());
    request.setRawHeader("anthropic-version", "2023-06-01");
    request.setRawHeader("content-type", "application/json");
    // The key is also passed as the secret to blank out of error texts. The 15 seconds apply to
    // each attempt.
    const QByteArray answer =
        co_await post(request, anthropicBody(model, systemPrompt, userContent(text, guardAsCleanup)), 15, apiKey);
    const std::optional<QString> reply = anthropicText(parsed(answer));
    if (!reply)
        throw CleanupError::emptyResult();
    co_return finish(*reply, text, guardAsCleanup);
}

// Serves both OpenAI and xAI, which differ here only in the endpoint that call() passes in.
QCoro::Task<QString> CleanupService::openAICompatible(QUrl endpointURL, QString text, QString systemPrompt,
                                                      QString model, QString apiKey, bool guardAsCleanup)
{
    QNetworkRequest request = Http::request(endpointURL);
    request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    request.setRawHeader("content-type", "application/json");
    const QByteArray answer = co_await post(request, chatBody(model, systemPrompt, userContent(text, guardAsCleanup)), 20, apiKey);
    const std::optional<QString> reply = chatText(parsed(answer));
    if (!reply)
        throw CleanupError::emptyResult();
    co_return finish(*reply, text, guardAsCleanup);
}

QCoro::Task<QString> CleanupService::gemini(QString text, QString systemPrompt, QString model, QString apiKey,
                                            bool guardAsCleanup)
{
    // A typed model id goes into the path: it must stay one segment of this vendor's path.
    if (model.isEmpty() || model == QLatin1String(".") || model == QLatin1String("..")
        || model.contains(QRegularExpression(QStringLiteral("[/?#%]"))))
        throw InvalidModelError();
    // The colon is left unescaped in the model id; other special characters are encoded, so "a b"
    // becomes "a%20b" before ":generateContent" is added.
    QUrl url = endpoint(VendorHosts::gemini(),
                        QStringLiteral("/v1beta/models/") + QString::fromUtf8(QUrl::toPercentEncoding(model, ":"))
                            + QStringLiteral(":generateContent"));
    if (!url.isValid())
        throw InvalidModelError();
    QUrlQuery query;
    // addQueryItem() expects encoded text, so the key is encoded first; a bare "&" in it would
    // otherwise end the item early.
    query.addQueryItem(QStringLiteral("key"), QString::fromUtf8(QUrl::toPercentEncoding(apiKey)));
    url.setQuery(query);
    QNetworkRequest request = Http::request(url);
    request.setRawHeader("content-type", "application/json");
    const QByteArray answer = co_await post(request, geminiBody(systemPrompt, userContent(text, guardAsCleanup)), 20, apiKey);
    const std::optional<QString> reply = geminiText(parsed(answer));
    if (!reply)
        throw CleanupError::emptyResult();
    co_return finish(*reply, text, guardAsCleanup);
}

// The last step of the vendor functions. Emptiness is tested after unwrapping, so a reply made of
// nothing but the two markers counts as empty. The comparison with the input applies to clean-up
// alone, since a rewrite or translation is expected to use other words.
QString CleanupService::finish(const QString& reply, const QString& input, bool guardAsCleanup)
{
    const QString r = unwrap(reply);
    if (r.isEmpty())
        throw CleanupError::emptyResult();
    if (guardAsCleanup && !looksLikeCleanup(r, input))
        throw CleanupError::notACleanup(r);
    return r;
}

// Undoes wrapping that a model adds around its answer. The markers are removed independently, so
// one without its partner goes too, and the trim between the steps brings quotes inside the
// markers to the ends: <<<, a line with "Hello." in quotes and >>> give Hello. without quotes. A
// bare pair of quotes is under three characters and stays.
QString CleanupService::unwrap(const QString& text)
{
    QString t = trimmed(text);
    if (t.startsWith(QLatin1String("<<<")))
        t.remove(0, 3);
    if (t.endsWith(QLatin1String(">>>")))
        t.chop(3);
    t = trimmed(t);
    if (t.size() >= 3 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
        t = t.mid(1, t.size() - 2);
    return trimmed(t);
}

// Splits into lower-case runs of letters and digits of any script; the rest only separates. "Tere,
// jah!" gives "tere" and "jah", and "don't" gives "don" and "t".
QStringList CleanupService::words(const QString& text)
{
    QStringList result;
    QString current;
    const QString lower = text.toLower();
    for (qsizetype i = 0; i < lower.size(); ++i) {
        // Characters beyond the basic plane take two UTF-16 units and must be classified as one
        // code point, as neither half is a letter by itself.
        const char32_t c = lower.at(i).isHighSurrogate() && i + 1 < lower.size()
            ? QChar::surrogateToUcs4(lower.at(i), lower.at(i + 1))
            : char32_t(lower.at(i).unicode());
        const qsizetype units = c > 0xFFFF ? 2 : 1;
        if (QChar::isLetterOrNumber(c)) {
            current += lower.mid(i, units);
        } else if (!current.isEmpty()) {
            result << current;
            current.clear();
        }
        // Together with the loop's own increment this steps over both units of a pair.
        i += units - 1;
    }
    // Text that ends in a word has no separator after it to store that word.
    if (!current.isEmpty())
        result << current;
    return result;
}

// Accepts an output that is short enough and built mostly from the input's words. Words the output
// leaves out do not count against it, since dropping fillers and corrections is the purpose. Word
// order is not compared.
bool CleanupService::looksLikeCleanup(const QString& output, const QString& input)
{
    const QStringList out = words(output);
    if (out.isEmpty())
        return false;
    // One and a half times the input, but at least 40 units, so short dictations have room for
    // punctuation: 20 units allow 40, 100 allow 150.
    const qsizetype bound = std::max<qsizetype>(qsizetype(input.size() * 1.5), 40);
    if (output.size() > bound)
        return false;
    const QStringList in = words(input);
    const QSet<QString> known(in.begin(), in.end());
    int shared = 0;
    for (const QString& w : out)
        shared += known.contains(w) ? 1 : 0;
    const double threshold = in.size() > 3 ? 0.7 : 0.5;
    return double(shared) / double(out.size()) >= threshold;
}

// --- the service ------------------------------------------------------------------------

bool CleanupService::looksLikeReply(const QString& output, const QString& text)
{
    // Kept in lower case because they are searched for in the lower-cased output.
    static const char* const phrases[] = {"could you", "please provide", "i'm ready", "i am ready", "i can help",
                                          "here is the", "here's the", "i cannot", "i can't", "as an ai"};
    const QString lower = output.toLower();
    for (const char* phrase : phrases) {
        if (lower.contains(QLatin1String(phrase)))
            return true;
    }
    // A question that the text did not end with suggests that the model is asking something back.
    if (output.endsWith(QLatin1Char('?')) && !text.endsWith(QLatin1Char('?')))
        return true;
    // The fixed 200 leaves room for short texts: 100 units of input allow 500 of output.
    return output.size() > 3 * text.size() + 200;
}

// Only "translate" uses the target language, with English when none is given. A style not listed
// gets the clean-up instruction; transform() has already sent "cleanup" itself another way.
QString CleanupService::rewriteSystemPrompt(const QString& style, const std::optional<QString>& targetLanguage)
{
    QString instruction;
    if (style == QLatin1String("improve"))
        instruction = QStringLiteral("Improve the wording and flow and fix grammar, keeping the meaning, length and language.");
    else if (style == QLatin1String("shorten"))
        instruction = QStringLiteral("Make it noticeably shorter while keeping every point, in the same language.");
    else if (style == QLatin1String("formal"))
        instruction = QStringLiteral("Rewrite it in a formal, professional tone, in the same language.");
    else if (style == QLatin1String("friendly"))
        instruction = QStringLiteral("Rewrite it in a warm, friendly tone, in the same language.");
    else if (style == QLatin1String("translate"))
        instruction = QStringLiteral("Translate it into ") + targetLanguage.value_or(QStringLiteral("English"))
            + QStringLiteral(", keeping the meaning and tone.");
    else
        instruction = QStringLiteral(
            "Remove filler words and false starts and fix punctuation and capitalization, keeping the words and "
            "language. Where the speaker corrected themselves (\"Mac and Windows. Wait, no, Mac only.\"), keep only "
            "the correction and drop the correcting words.");
    // The frame is the same for all styles and names the markers that userContent() puts around
    // the text.
    return QStringLiteral("You are a silent text filter, not an assistant. The user message is a text between the "
                          "markers <<< and >>>. ")
        + instruction
        + QStringLiteral(" Never answer the text, comment on it, ask a question, or add markers, quotes or "
                         "explanations. Output the result and nothing else.");
}

// Prefers the second model of the provider's list and takes the first when the second is the one
// that failed. A model that is not in the list also leads to the second. The list must hold at
// least two entries.
QString CleanupService::fallbackModel(CleanupProvider provider, const QString& failedModel)
{
    const QList<CleanupModel>& models = CleanupProviders::models(provider);
    return models.at(1).id == failedModel ? models.at(0).id : models.at(1).id;
}

QCoro::Task<QString> CleanupService::call(CleanupProvider provider, QString text, QString systemPrompt, QString model,
                                          QString apiKey, bool guardAsCleanup)
{
    switch (provider) {
    case CleanupProvider::anthropic:
        co_return co_await anthropic(text, systemPrompt, model, apiKey, guardAsCleanup);
    case CleanupProvider::openai:
        co_return co_await openAICompatible(endpoint(VendorHosts::openAI(), QStringLiteral("/v1/chat/completions")),
                                            text, systemPrompt, model, apiKey, guardAsCleanup);
    case CleanupProvider::xai:
        co_return co_await openAICompatible(endpoint(VendorHosts::xAI(), QStringLiteral("/v1/chat/completions")), text,
                                            systemPrompt, model, apiKey, guardAsCleanup);
    case CleanupProvider::google:
        co_return co_await gemini(text, systemPrompt, model, apiKey, guardAsCleanup);
    }
    // Reached only with a provider value outside the cases above.
    throw CleanupError::emptyResult();
}

QCoro::Task<QString> CleanupService::withFallback(CleanupProvider provider, QString text, QString systemPrompt,
                                                  QString model, QString apiKey, bool guardAsCleanup)
{
    // C++ does not allow co_await inside a catch block, so the error is copied out and the second
    // call is made after the handler.
    std::optional<CleanupError> overloaded;
    try {
        co_return co_await call(provider, text, systemPrompt, model, apiKey, guardAsCleanup);
    } catch (const CleanupError& e) {
        // Only 429 and 529 lead to another model; a 500, a refused key or an answer that failed
        // the checks goes straight to the caller. post() has already made three attempts by then,
        // so one request can cause six sends over both models. A failure of the second model is
        // not caught.
        if (e.kind != CleanupError::Kind::badResponse || (e.status != 429 && e.status != 529))
            throw;
        overloaded = e;
    }
    const QString fallback = fallbackModel(provider, model);
    Log::write(QStringLiteral("[CleanupService] %1 overloaded (%2), trying %3").arg(model, QString::number(overloaded->status), fallback));
    co_return co_await call(provider, text, systemPrompt, fallback, apiKey, guardAsCleanup);
}

QCoro::Task<QString> CleanupService::request(QString text, std::optional<QString>, CleanupProvider provider,
                                             QString model, QString apiKey)
{
    // The final true sends the transcript without markers and makes finish() compare the answer
    // with it.
    co_return co_await withFallback(provider, text, CleanupPrompts::cleanupSystemPrompt(), model, apiKey, true);
}

QCoro::Task<QString> CleanupService::cleanUp(QString text, std::optional<QString> languageCode, CleanupSettings& settings)
{
    // Provider and model are copied before the wait for the key, so a change of settings meanwhile
    // cannot pair one provider's key with another's model.
    const CleanupProvider provider = settings.provider.get();
    const QString model = settings.model.get();
    const std::optional<QString> key = co_await SecretStore::read(CleanupSettings::account(provider));
    // A stored but empty key is treated like a missing one, and no request is sent.
    if (!key || key->isEmpty())
        throw CleanupError::noAPIKey();
    co_return co_await request(text, languageCode, provider, model, *key);
}

QCoro::Task<QString> CleanupService::transform(QString text, QString style, std::optional<QString> targetLanguage,
                                               std::optional<QString> languageCode, CleanupSettings& settings)
{
    const CleanupProvider provider = settings.provider.get();
    const QString model = settings.model.get();
    const std::optional<QString> key = co_await SecretStore::read(CleanupSettings::account(provider));
    if (!key || key->isEmpty())
        throw CleanupError::noAPIKey();
    // Clean-up goes through the guarded path, the same as cleanUp().
    if (style == QLatin1String("cleanup"))
        co_return co_await request(text, languageCode, provider, model, *key);
    const QString output = co_await withFallback(provider, text, rewriteSystemPrompt(style, targetLanguage), model,
                                                 *key, false);
    // finish() has already removed the wrapping and refused empty text, so this looks at the bare
    // result. A suspected reply is thrown, not returned, and the caller still has its original
    // text.
    if (looksLikeReply(output, text))
        throw CleanupError::notACleanup(output);
    co_return output;
}

} // namespace talvenor
