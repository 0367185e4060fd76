/*
 * Builds, sends and checks the requests to the account backend, and turns the replies into typed
 * records or exceptions. GraphQL operations pair a fixed document with variables made by a plain
 * helper, go through executeGraphQL, and read their result from the member of "data" named after
 * the field the document asks for. Two JSON routes go through postJSON instead, which hands back
 * the raw answer, so their callers judge status and body themselves. Both senders settle the
 * address and the session token before they wait. Strictness differs by operation: custom words
 * fall back to an empty list, while modes and settings throw on a wrong shape.
 */
#include "services/APIService.h"

#include "foundation/Log.h"
#include "foundation/SessionTokenStore.h"
#include "services/HttpExchange.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimeZone>

namespace talvenor {

namespace {

// Shared by both senders. A GraphQL call can replace it through the optional timeout argument; a
// JSON route cannot.
constexpr double requestTimeout = 60;

void log(const QString& text)
{
    Log::write(QStringLiteral("[APIService] ") + text);
}

// Strict decoding: one malformed sequence rejects the whole text instead of leaving replacement
// characters in it. An empty body is valid and gives an empty string, not nullopt.
std::optional<QString> utf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end count as an error. The bytes 41 C3 fail here,
    // where a stateful decoder would hold back C3 and wait for more.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// A backend that echoes the session token in an error gets it blanked: those texts reach
// the log and the screen.
QString withoutToken(QString text, const std::optional<QString>& token)
{
    // The empty check matters: replacing an empty string makes QString insert the replacement
    // around every character, so "ab" would come out with three REDACTED marks.
    if (!token || token->isEmpty())
        return text;
    text.replace(*token, QStringLiteral("REDACTED"));
    // The backend may echo the token in URL form, where "a+b" reads "a%2Bb". The match ignores
    // case because the hex digits may also arrive as "%2b".
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(*token));
    if (encoded != *token)
        text.replace(encoded, QStringLiteral("REDACTED"), Qt::CaseInsensitive);
    return text;
}

QJsonValue dataMember(const QJsonObject& reply, const char* key)
{
    // Missing, null or non-object "data" gives Undefined, which fails the callers' isArray,
    // isObject and isString tests, so they need no separate check for a missing level.
    const QJsonValue data = reply.value(QLatin1String("data"));
    if (!data.isObject())
        return QJsonValue(QJsonValue::Undefined);
    return data.toObject().value(QLatin1String(key));
}

// Bodies are built outside the coroutines: g++ 12 cannot compile brace-initialised
// JSON objects with literal keys inside a coroutine.
QByteArray graphQLBody(const QString& query, const QJsonObject& variables)
{
    QJsonObject body;
    body.insert(QStringLiteral("query"), query);
    body.insert(QStringLiteral("variables"), variables);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Only the spelling data travels. The local id of each CustomWord is left out, so it does not
// survive a save.
QJsonObject wordsVariables(const std::vector<CustomWord>& words)
{
    QJsonArray list;
    for (const CustomWord& w : words)
        list.append(QJsonObject{{"word", w.word}, {"heardAs", QJsonArray::fromStringList(w.heardAs)}});
    return QJsonObject{{"words", list}};
}

// An absent option is left out of the variables rather than sent as null. The keys must match the
// $names declared in Documents::transformText.
QJsonObject transformVariables(const QString& text, const QString& style, const std::optional<QString>& modeId,
                               const std::optional<QString>& targetLanguage)
{
    QJsonObject variables{{"text", text}, {"style", style}};
    if (modeId)
        variables.insert("modeId", *modeId);
    if (targetLanguage)
        variables.insert("targetLanguage", *targetLanguage);
    return variables;
}

// The audio rides inside the JSON as base64, which turns every 3 bytes into 4 characters:
// 3,000,000 bytes of WAV add 4,000,000 characters to the body, all held in memory.
QByteArray recordingBody(const QString& rawTranscript, const QString& processedText, double durationSeconds,
                         const std::optional<QString>& languageCode, const std::optional<QByteArray>& audioWav)
{
    QJsonObject body{{"rawTranscript", rawTranscript},
                     {"processedText", processedText},
                     {"durationSeconds", durationSeconds},
                     {"platform", "macos"}};
    if (languageCode)
        body.insert("languageCode", *languageCode);
    if (audioWav)
        body.insert("audioWavBase64", QString::fromLatin1(audioWav->toBase64()));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace

// Returns fixed literals, so it cannot throw and the pointer stays valid after the exception is
// gone. The status and the server's message are not in this text; read the fields for them.
const char* APIServiceError::what() const noexcept
{
    switch (kind) {
    case Kind::httpError: return "httpError";
    case Kind::graphqlError: return "graphqlError";
    case Kind::invalidURL: return "invalidURL";
    case Kind::invalidResponse: return "invalidResponse";
    case Kind::parseError: return "parseError";
    }
    return "APIServiceError";
}

const QString APIService::Documents::customWords = QStringLiteral("query { customWords { word heardAs } }");
// Selects the same fields as the customWords query, so decodeCustomWords can read both replies.
const QString APIService::Documents::setCustomWords = QStringLiteral(
    "mutation SetCustomWords($words: [CustomWordInput!]!) { setCustomWords(words: $words) { word heardAs } }");
// modeId and targetLanguage are declared without "!", which is what lets transformVariables leave
// them out.
const QString APIService::Documents::transformText = QStringLiteral(
    "mutation TransformText($text: String!, $style: String!, $modeId: String, $targetLanguage: String) {\n"
    "    transformText(text: $text, style: $style, modeId: $modeId, targetLanguage: $targetLanguage)\n"
    "}");
// ModeInfo::decode sees only the fields selected here; a new field in the record has to be
// requested here too.
const QString APIService::Documents::modes = QStringLiteral("query GetModes {\n"
                                                            "    modes {\n"
                                                            "        id\n"
                                                            "        name\n"
                                                            "        slug\n"
                                                            "        icon\n"
                                                            "        description\n"
                                                            "    }\n"
                                                            "}");
const QString APIService::Documents::me = QStringLiteral("query GetMe {\n"
                                                         "    me {\n"
                                                         "        filterFillerWords\n"
                                                         "        cleanRumbles\n"
                                                         "        structuredOutputModeId\n"
                                                         "    }\n"
                                                         "}");
const QString APIService::Documents::contacts = QStringLiteral("query { contacts { id phoneNumber name } }");
// Limit, source filter and order are fixed in the document, so fetchRecentCalls needs no
// variables.
const QString APIService::Documents::recentCalls = QStringLiteral(
    "query { recordings(limit: 50, source: \"phone_call\", sortBy: \"createdAt\", sortOrder: \"desc\") "
    "{ items { callerNumber calleeNumber direction callStatus createdAt suggestedActions { kind status } } } }");
const QString APIService::Documents::phoneStatus =
    QStringLiteral("query { getMyPhoneStatus { phoneVerified outgoingCallerIdVerified } }");

// The store is kept as a bare pointer and read on every call, so a store passed in must outlive
// this object.
APIService::APIService(const QUrl& baseURL, SessionTokenStore* tokens)
    : baseURL_(baseURL.toString(QUrl::StripTrailingSlash)), tokens_(tokens)
{
}

std::optional<QUrl> APIService::address(const QString& path) const
{
    const QUrl url(baseURL_ + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// An unusable token reads as no token: the request then goes out without an Authorization header
// instead of failing here.
std::optional<QString> APIService::token() const
{
    std::optional<QString> t = (tokens_ ? *tokens_ : SessionTokenStore::shared()).sessionToken();
    // A token that could break the header line is never sent.
    if (t && !Http::isUsableToken(*t))
        return std::nullopt;
    return t;
}

// Returns the whole reply object, "data" still inside, once transport, status, JSON and GraphQL
// errors have been ruled out in that order. The parameters are taken by value because a coroutine
// keeps its own copies across the wait, where a reference could dangle.
QCoro::Task<QJsonObject> APIService::executeGraphQL(QString query, QJsonObject variables, std::optional<double> timeout)
{
    const std::optional<QUrl> url = address(QStringLiteral("/graphql"));
    if (!url)
        throw APIServiceError::invalidURL();
    QNetworkRequest request = Http::request(*url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    // Kept in a local for the error texts below: they must be cleared of the token this request
    // carried, even if the stored one changes during the wait.
    const std::optional<QString> t = token();
    if (t)
        request.setRawHeader("Authorization", "Bearer " + t->toUtf8());
    const QByteArray body = graphQLBody(query, variables);

    const HttpAnswer answer = co_await Http::send(request, "POST", body, timeout.value_or(requestTimeout));
    if (!answer.isHttp)
        throw APIServiceError::invalidResponse();
    // Only 200 passes; other success codes such as 204 are errors here as well.
    if (answer.status != 200) {
        // The status goes in first because digits cannot form a new place marker. Body text
        // inserted first could contain "%2" and catch the next argument.
        log(QStringLiteral("GraphQL error %1: %2")
                .arg(answer.status)
                .arg(withoutToken(utf8(answer.body).value_or(QStringLiteral("Unknown error")), t)));
        throw APIServiceError::httpError(answer.status);
    }
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &parse);
    // Broken JSON keeps the parser's own description in JsonReadError; valid JSON of another
    // shape, such as a top-level array, becomes parseError below.
    if (parse.error != QJsonParseError::NoError)
        throw JsonReadError(parse.errorString());
    if (!document.isObject())
        throw APIServiceError::parseError();
    const QJsonObject reply = document.object();
    const QJsonValue errors = reply.value(QLatin1String("errors"));
    // GraphQL reports failures inside a 200 reply, so the status alone proves nothing. An empty
    // array counts as success, while a filled one throws even when "data" holds partial results.
    if (errors.isArray() && !errors.toArray().isEmpty()) {
        bool allObjects = true;
        for (const QJsonValue& e : errors.toArray())
            allObjects = allObjects && e.isObject();
        if (allObjects) {
            // Only the first message is passed on; with two errors the second is neither logged
            // nor thrown.
            const QJsonValue message = errors.toArray().first().toObject().value(QLatin1String("message"));
            const QString why =
                message.isString() ? withoutToken(message.toString(), t) : QStringLiteral("Unknown GraphQL error");
            log(QStringLiteral("GraphQL error: ") + why);
            throw APIServiceError::graphqlError(why);
        }
    }
    co_return reply;
}

// Does not look at the status: a 404 comes back as an ordinary answer, and only a bad address
// throws from here directly.
QCoro::Task<HttpAnswer> APIService::postJSON(QString path, QByteArray body)
{
    const std::optional<QUrl> url = address(path);
    if (!url)
        throw APIServiceError::invalidURL();
    QNetworkRequest request = Http::request(*url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    if (const auto t = token())
        request.setRawHeader("Authorization", "Bearer " + t->toUtf8());
    co_return co_await Http::send(request, "POST", body, requestTimeout);
}

// Never throws. A non-array gives an empty list, one element that is not an object empties the
// whole list, and an object without a string "word" is skipped alone.
std::vector<CustomWord> APIService::decodeCustomWords(const QJsonValue& value)
{
    std::vector<CustomWord> words;
    if (!value.isArray())
        return words;
    const QJsonArray items = value.toArray();
    for (const QJsonValue& item : items) {
        if (!item.isObject())
            return {}; // not a list of objects
    }
    for (const QJsonValue& item : items) {
        const QJsonObject o = item.toObject();
        const QJsonValue word = o.value(QLatin1String("word"));
        if (!word.isString())
            continue;
        QStringList heardAs;
        const QJsonValue spellings = o.value(QLatin1String("heardAs"));
        if (spellings.isArray()) {
            for (const QJsonValue& s : spellings.toArray()) {
                // One bad spelling drops all spellings but keeps the word: "heardAs": ["cute", 5]
                // leaves an empty list, not ["cute"].
                if (!s.isString()) {
                    heardAs.clear();
                    break;
                }
                heardAs << s.toString();
            }
        }
        // The backend sends no id, so each decoding makes new ones. They cannot be used to match
        // words between two fetches.
        words.push_back(CustomWord{QUuid::createUuid(), word.toString(), heardAs});
    }
    return words;
}

QCoro::Task<std::vector<CustomWord>> APIService::fetchCustomWords()
{
    const QJsonObject reply = co_await executeGraphQL(Documents::customWords);
    co_return decodeCustomWords(dataMember(reply, "customWords"));
}

// The result is the list as the backend answered it, with fresh ids; callers should continue with
// it rather than with the list they passed in.
QCoro::Task<std::vector<CustomWord>> APIService::saveCustomWords(std::vector<CustomWord> words)
{
    const QJsonObject reply = co_await executeGraphQL(Documents::setCustomWords, wordsVariables(words));
    co_return decodeCustomWords(dataMember(reply, "setCustomWords"));
}

QCoro::Task<std::optional<QString>> APIService::transformText(QString text, QString style, std::optional<QString> modeId,
                                                              std::optional<QString> targetLanguage)
{
    const QJsonObject reply =
        co_await executeGraphQL(Documents::transformText, transformVariables(text, style, modeId, targetLanguage));
    // Separates a reply without usable "data", which throws, from one whose transformText is null
    // or not a string, which returns nullopt below.
    if (!reply.value(QLatin1String("data")).isObject())
        throw APIServiceError::parseError();
    const QJsonValue result = dataMember(reply, "transformText");
    if (!result.isString())
        co_return std::nullopt;
    co_return result.toString();
}

QCoro::Task<std::vector<ModeInfo>> APIService::fetchModes()
{
    const QJsonObject reply = co_await executeGraphQL(Documents::modes);
    const QJsonValue modes = dataMember(reply, "modes");
    if (!modes.isArray())
        throw APIServiceError::parseError();
    // All or nothing: every element is checked before the first is decoded, and a single bad mode
    // fails the whole fetch.
    for (const QJsonValue& m : modes.toArray()) {
        if (!m.isObject())
            throw APIServiceError::parseError();
    }
    std::vector<ModeInfo> result;
    for (const QJsonValue& m : modes.toArray()) {
        QString why;
        // The decoder writes its reason into why, and that text becomes the JsonReadError the
        // caller sees.
        auto mode = ModeInfo::decode(m.toObject(), &why);
        if (!mode)
            throw JsonReadError(why);
        result.push_back(*mode);
    }
    co_return result;
}

QCoro::Task<UserSettings> APIService::fetchMe()
{
    const QJsonObject reply = co_await executeGraphQL(Documents::me);
    const QJsonValue me = dataMember(reply, "me");
    if (!me.isObject())
        throw APIServiceError::parseError();
    QString why;
    auto settings = UserSettings::decode(me.toObject(), &why);
    if (!settings)
        throw JsonReadError(why);
    co_return *settings;
}

QCoro::Task<void> APIService::uploadLocalRecording(QString rawTranscript, QString processedText, double durationSeconds,
                                                   std::optional<QString> languageCode,
                                                   std::optional<QByteArray> audioWav)
{
    const HttpAnswer answer =
        co_await postJSON(QStringLiteral("/api/desktop/local-recordings"),
                          recordingBody(rawTranscript, processedText, durationSeconds, languageCode, audioWav));
    if (answer.isHttp && answer.status == 200)
        co_return;
    // Status 0 stands for an answer that was not HTTP, so callers can tell it from a real refusal.
    const int status = answer.isHttp ? answer.status : 0;
    log(QStringLiteral("Local recording upload answered %1: %2").arg(status).arg(utf8(answer.body).value_or(QString()).left(200)));
    throw APIServiceError::httpError(status);
}

QCoro::Task<std::vector<APIService::Contact>> APIService::fetchContacts()
{
    const QJsonObject reply = co_await executeGraphQL(Documents::contacts);
    co_return readContacts(dataMember(reply, "contacts"));
}

QCoro::Task<std::vector<APIService::RecentCall>> APIService::fetchRecentCalls()
{
    const QJsonObject reply = co_await executeGraphQL(Documents::recentCalls);
    // toObject() gives an empty object for a wrong type, so a missing "recordings" reaches the
    // reader as an undefined "items" rather than failing here.
    const QJsonValue recordings = dataMember(reply, "recordings");
    co_return readRecentCalls(recordings.toObject().value(QLatin1String("items")));
}

QCoro::Task<APIService::PhoneStatus> APIService::fetchPhoneStatus()
{
    const QJsonObject reply = co_await executeGraphQL(Documents::phoneStatus);
    const QJsonValue status = dataMember(reply, "getMyPhoneStatus");
    if (!status.isObject())
        throw APIServiceError::parseError();
    const QJsonObject o = status.toObject();
    // A missing or non-boolean flag counts as not verified; only a status that is no object at all
    // throws.
    co_return PhoneStatus{o.value(QLatin1String("phoneVerified")).toBool(false),
                          o.value(QLatin1String("outgoingCallerIdVerified")).toBool(false)};
}

QCoro::Task<VoiceTokenReply> APIService::fetchVoiceTokenReply()
{
    const HttpAnswer answer = co_await postJSON(QStringLiteral("/api/twilio/token"), QByteArray("{}"));
    const QJsonDocument document = QJsonDocument::fromJson(answer.body);
    // Tested before the status so that the server's own words win: a 403 with {"error": "No plan"}
    // throws graphqlError("No plan"), not httpError(403). A body that is not JSON gives a null
    // document and falls through to the status.
    if (document.isObject() && document.object().value(QLatin1String("error")).isString())
        throw APIServiceError::graphqlError(document.object().value(QLatin1String("error")).toString());
    if (answer.isHttp && answer.status == 200 && document.isObject()) {
        // A 200 object that VoiceTokenReply cannot read is a parseError, which keeps it apart from
        // a refused request.
        if (auto reply = VoiceTokenReply::parse(document.object()))
            co_return *reply;
        throw APIServiceError::parseError();
    }
    throw APIServiceError::httpError(answer.isHttp ? answer.status : 0);
}

} // namespace talvenor
