/*
 * Registers this computer with the voice service over REST and checks each answer before handing
 * it on. registerDevice() and setReceiveCalls() go through send(), which prepares the request,
 * awaits the exchange and parses the reply; a transport failure, a failing status or a reply that
 * breaks a rule becomes a VoiceRegistrationError. unregister() shares only makeRequest() with them
 * and logs those failures instead of throwing. The calls share lastBearer_, the last usable token,
 * which makeRequest() updates and falls back on.
 */
#include "phone/VoiceRegistration.h"

#include "foundation/Log.h"
#include "foundation/SessionTokenStore.h"
#include "services/HttpExchange.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QSysInfo>
#include <QUuid>

#include <cmath>
#include <limits>

namespace talvenor {

namespace {
// POST goes to this path itself; PATCH and DELETE append "/" and the device id.
const QString registrationsPath = QStringLiteral("/api/voice/v1/registrations");

void log(const QString& text)
{
    Log::write(QStringLiteral("VoiceRegistration"), text);
}

// None stands for a body that is not JSON. An array gets through here and is turned down later by
// VoiceRegistrationReply::parse().
std::optional<QJsonValue> readJson(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return std::nullopt;
    return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
}

// Unix seconds: a number (never a boolean), whole, from 0 up to but not including 10^12.
std::optional<qint64> unixSeconds(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double v = value.toDouble();
    // The upper bound keeps out times given in milliseconds: 1700000000 passes, 1700000000000 does
    // not. It also keeps the cast to qint64 in range.
    if (!(v >= 0) || v >= 1e12 || std::floor(v) != v)
        return std::nullopt;
    return static_cast<qint64>(v);
}
// A number that is a whole value an int holds; anything else (1e20, 2.5, NaN) is no
// number of the service's codes, and converting it would be undefined.
std::optional<int> wholeInt(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double v = value.toDouble();
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well. A double holds both int limits exactly, so the bounds themselves pass.
    if (!(v >= double(std::numeric_limits<int>::min()) && v <= double(std::numeric_limits<int>::max())) ||
        std::floor(v) != v)
        return std::nullopt;
    return static_cast<int>(v);
}
} // namespace

namespace VoiceDeviceIdentity {

bool isDeviceId(const QString& text)
{
    // The length rules out the form in braces, which has 38 characters and which QUuid would read.
    if (text.size() != 36 || text != text.toLower())
        return false;
    const QUuid uuid = QUuid::fromString(text);
    // Writing the parsed UUID back and comparing proves the text was already in canonical form;
    // the null UUID is refused.
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces).toLower() == text;
}

QString load(DefaultsStore& defaults)
{
    const QString name = QString::fromLatin1(key);
    // An id that fails the check is overwritten below, and from then on this computer registers
    // under a new device id.
    if (const auto stored = defaults.string(name); stored && isDeviceId(*stored))
        return *stored;
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    defaults.setString(name, fresh);
    return fresh;
}

} // namespace VoiceDeviceIdentity

DesktopVoiceInfo DesktopVoiceInfo::make(const QString& osVersionText, const std::optional<QString>& shortVersion,
                                        const std::optional<QString>& build, bool debugBuild)
{
    const QStringList parts = osVersionText.split(QLatin1Char('.'));
    // A missing or non-numeric part counts as 0, and leading zeros are lost: "12" gives "12.0",
    // "22.04.3" gives "22.4.3" and an empty text gives "0.0".
    const auto number = [&](int i) { return i < parts.size() ? parts[i].toInt() : 0; };
    DesktopVoiceInfo info;
    info.osVersion = QStringLiteral("%1.%2").arg(number(0)).arg(number(1));
    if (number(2) >= 1)
        info.osVersion += QStringLiteral(".%1").arg(number(2));
    if (shortVersion) {
        QString text = *shortVersion;
        if (build)
            text += QStringLiteral(" (") + *build + QLatin1Char(')');
        // The cut comes after the build is appended, so a long version loses the end of its build
        // text first.
        info.appVersion = text.left(64);
    }
    info.debugBuild = debugBuild;
    return info;
}

DesktopVoiceInfo DesktopVoiceInfo::current()
{
#ifdef TALVENOR_BUILD_NUMBER
    const std::optional<QString> build = QStringLiteral(TALVENOR_BUILD_NUMBER);
#else
    // Without a build number the version is sent alone, with no brackets after it.
    const std::optional<QString> build;
#endif
#ifdef NDEBUG
    constexpr bool debug = false;
#else
    constexpr bool debug = true;
#endif
    return make(QSysInfo::productVersion(), QStringLiteral(TALVENOR_VERSION), build, debug);
}

std::optional<VoiceRegistrationReply> VoiceRegistrationReply::parse(const std::optional<QJsonValue>& json)
{
    if (!json || !json->isObject())
        return std::nullopt;
    const QJsonObject o = json->toObject();
    // Each key must be present even where its value may be null: bindingId and presence accept
    // null, but a reply that leaves them out is refused.
    for (const char* required :
         {"bindingId", "deviceId", "platform", "receiveCalls", "refreshedAt", "expiresAt", "presence"}) {
        if (!o.contains(QLatin1String(required)))
            return std::nullopt;
    }
    VoiceRegistrationReply reply;
    const QJsonValue binding = o.value(QLatin1String("bindingId"));
    if (binding.isString())
        reply.bindingId = binding.toString();
    else if (!binding.isNull())
        return std::nullopt;
    const QJsonValue device = o.value(QLatin1String("deviceId"));
    if (!device.isString() || !VoiceDeviceIdentity::isDeviceId(device.toString()))
        return std::nullopt;
    reply.deviceId = device.toString();
    const QJsonValue platform = o.value(QLatin1String("platform"));
    // The platform is checked but not kept. The same goes for the outer refreshedAt and expiresAt,
    // of which only the string type is tested.
    if (platform != QJsonValue(QStringLiteral("macos")) && platform != QJsonValue(QStringLiteral("windows")))
        return std::nullopt;
    const QJsonValue receive = o.value(QLatin1String("receiveCalls"));
    if (!receive.isBool())
        return std::nullopt;
    reply.receiveCalls = receive.toBool();
    if (!o.value(QLatin1String("refreshedAt")).isString() || !o.value(QLatin1String("expiresAt")).isString())
        return std::nullopt;
    const QJsonValue presence = o.value(QLatin1String("presence"));
    // A null presence is a valid reply without a grant, so callers must test `presence` before
    // using it.
    if (presence.isNull())
        return reply;
    if (!presence.isObject())
        return std::nullopt;
    const QJsonObject p = presence.toObject();
    const QJsonValue ticket = p.value(QLatin1String("ticket"));
    const QJsonValue signal = p.value(QLatin1String("signal"));
    // The ticket must have 1 to 4096 UTF-16 units.
    if (!ticket.isString() || ticket.toString().isEmpty() || ticket.toString().size() > 4096)
        return std::nullopt;
    if (!signal.isString() || signal.toString().size() > 512
        || !(signal.toString().startsWith(QLatin1String("wss://")) || signal.toString().startsWith(QLatin1String("ws://"))))
        return std::nullopt;
    const auto expires = unixSeconds(p.value(QLatin1String("expiresAt")));
    const auto refresh = unixSeconds(p.value(QLatin1String("refreshAt")));
    // An absent time reads as none and fails here. The refresh must come strictly before the
    // expiry, or no time would be left to renew: 1000 and 1000 is refused, 999 and 1000 passes.
    if (!expires || !refresh || *refresh >= *expires)
        return std::nullopt;
    reply.presence = PresenceGrant{ticket.toString(), signal.toString(), *expires, *refresh};
    return reply;
}

VoiceRegistrationError::VoiceRegistrationError(int code, std::optional<int> serverCode, std::optional<int> status,
                                               QString message)
    : code(code), serverCode(serverCode), status(status), message(std::move(message))
{
    // what() returns a pointer, so the text needs a home that lives as long as the error. It is
    // built once, and changing the public fields later does not alter it.
    utf8_ = description().toUtf8();
}

// Absent parts are left out, so an error raised before any exchange reads "31400: Bad registration
// URL".
QString VoiceRegistrationError::description() const
{
    QString text = QString::number(code);
    if (serverCode)
        text += QStringLiteral(" (%1)").arg(*serverCode);
    if (status)
        text += QStringLiteral(" HTTP %1").arg(*status);
    return text + QStringLiteral(": ") + message;
}

VoiceRegistrationError VoiceRegistrationError::from(int status, const std::optional<QJsonValue>& body)
{
    std::optional<int> serverCode;
    std::optional<QString> message;
    if (body && body->isObject()) {
        const QJsonObject o = body->toObject();
        // A code that is missing or not a whole int stays none, which equals no number in the 401
        // test below.
        serverCode = wholeInt(o.value(QLatin1String("code")));
        if (o.value(QLatin1String("message")).isString())
            message = o.value(QLatin1String("message")).toString();
    }
    // Also the result for statuses no branch names, such as 503. The single statuses are tested
    // before the 4xx range, which would otherwise take them: 401 with server code 20104 gives
    // 20104, any other 401 gives 20101, and 404 gives 31400.
    int code = 31301;
    if (status == 429)
        code = 31301;
    else if (status == 403)
        code = 31201;
    else if (status == 401)
        code = serverCode == 20104 ? 20104 : 20101;
    else if (status >= 400 && status <= 499)
        code = 31400;
    return VoiceRegistrationError(code, serverCode, status, message.value_or(QStringLiteral("HTTP %1").arg(status)));
}

VoiceRegistrationClient::VoiceRegistrationClient(QString baseURL, QString deviceId, DesktopVoiceInfo info,
                                                 QNetworkAccessManager* network, Bearer bearer)
    : baseURL_(std::move(baseURL)), deviceId_(std::move(deviceId)), info_(std::move(info)), network_(network),
      bearer_(std::move(bearer))
{
    // The default asks the store anew for each request, so a token renewed in between is picked
    // up.
    if (!bearer_)
        bearer_ = [] { return SessionTokenStore::shared().sessionToken(); };
}

QJsonObject VoiceRegistrationClient::registerBody(bool receiveCalls) const
{
    QJsonObject body;
    // With no version known the key is left out rather than sent as null.
    if (info_.appVersion)
        body.insert(QStringLiteral("appVersion"), *info_.appVersion);
    body.insert(QStringLiteral("channel"), QStringLiteral("tvv-presence"));
    body.insert(QStringLiteral("debugBuild"), info_.debugBuild);
    body.insert(QStringLiteral("deviceId"), deviceId_);
    body.insert(QStringLiteral("osVersion"), info_.osVersion);
    body.insert(QStringLiteral("platform"), QStringLiteral("macos"));
    body.insert(QStringLiteral("receiveCalls"), receiveCalls);
    return body;
}

VoiceRegistrationClient::Prepared VoiceRegistrationClient::makeRequest(const QByteArray& method, const QString& path,
                                                                       const std::optional<QJsonObject>& body)
{
    Q_UNUSED(method);
    const QUrl url(baseURL_ + path, QUrl::StrictMode);
    // QUrl calls a relative address valid, so scheme and host are tested too: an empty base URL
    // would leave just "/api/voice/v1/registrations". The throw comes before anything is sent.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw VoiceRegistrationError(31400, std::nullopt, std::nullopt, QStringLiteral("Bad registration URL"));
    Prepared prepared{Http::request(url), {}};
    prepared.request.setRawHeader("Accept", "application/json");
    // A token that could not travel in a header is never sent.
    if (const auto token = bearer_(); token && Http::isUsableToken(*token))
        lastBearer_ = token;
    // When the bearer has no usable token now, the last usable one still goes out, so a DELETE
    // made after the token is gone can carry it. If there never was one, the request travels
    // without the header.
    if (lastBearer_)
        prepared.request.setRawHeader("Authorization", "Bearer " + lastBearer_->toUtf8());
    if (body) {
        prepared.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        // QJsonObject keeps its keys sorted, so the text is written in sorted key order.
        prepared.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    return prepared;
}

// The arguments are taken by value because a coroutine outlives the caller's temporaries while it
// waits. Errors thrown inside reach the caller when it awaits the task.
QCoro::Task<VoiceRegistrationReply> VoiceRegistrationClient::send(QByteArray method, QString path, QJsonObject body)
{
    Prepared prepared = makeRequest(method, path, body);
    HttpAnswer answer;
    try {
        answer = co_await Http::send(prepared.request, method, prepared.body, timeoutSeconds, network_);
    } catch (const TransportError& e) {
        throw VoiceRegistrationError(31005, std::nullopt, std::nullopt,
                                     QStringLiteral("No answer from the registration route: ") + e.description);
    }
    if (!answer.isHttp)
        throw VoiceRegistrationError(31005, std::nullopt, std::nullopt, QStringLiteral("No HTTP answer"));
    // Read before the status is judged, because a failing answer may carry its own code and
    // message in the body.
    const std::optional<QJsonValue> json = readJson(answer.body);
    if (answer.status < 200 || answer.status > 299)
        throw VoiceRegistrationError::from(answer.status, json);
    auto reply = VoiceRegistrationReply::parse(json);
    // A success status is not enough: a 204 with an empty body ends here as 31005, with the status
    // kept in the error.
    if (!reply)
        throw VoiceRegistrationError(31005, std::nullopt, answer.status, QStringLiteral("The registration reply did not parse"));
    co_return *reply;
}

QCoro::Task<VoiceRegistrationReply> VoiceRegistrationClient::registerDevice()
{
    co_return co_await send("POST", registrationsPath, registerBody(true));
}

QCoro::Task<VoiceRegistrationReply> VoiceRegistrationClient::setReceiveCalls(bool on)
{
    QJsonObject body;
    body.insert(QStringLiteral("receiveCalls"), on);
    // Only the switch is sent; the path names the device.
    co_return co_await send("PATCH", registrationsPath + QLatin1Char('/') + deviceId_, body);
}

QCoro::Task<> VoiceRegistrationClient::unregister()
{
    // Declared outside the try blocks so that the request outlives the first one. There are two
    // because preparing throws VoiceRegistrationError and sending throws TransportError.
    Prepared prepared;
    try {
        prepared = makeRequest("DELETE", registrationsPath + QLatin1Char('/') + deviceId_, std::nullopt);
    } catch (const VoiceRegistrationError& e) {
        log(QStringLiteral("Unregister did not reach the server: ") + e.description());
        co_return;
    }
    try {
        const HttpAnswer answer = co_await Http::send(prepared.request, "DELETE", QByteArray(), timeoutSeconds, network_);
        // A failing status is logged like a good one and not raised; 0 stands for an answer that
        // was not HTTP.
        log(QStringLiteral("Unregistered this Mac (HTTP %1)").arg(answer.isHttp ? answer.status : 0));
    } catch (const TransportError& e) {
        log(QStringLiteral("Unregister did not reach the server: ") + e.description);
    }
}

} // namespace talvenor
