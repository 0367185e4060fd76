#pragma once

// This computer's registration as a device of the account on the service's own voice
// engine: its persistent device id, its description, and the REST client that creates,
// switches and deletes the registration. Main thread; only the network wait leaves it.

#include "foundation/DefaultsStore.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace talvenor {

namespace VoiceDeviceIdentity {
// The defaults key that keeps the device id.
inline constexpr const char* key = "talvenorVoiceDeviceId";
// A canonical lower-case UUID text of 36 characters.
bool isDeviceId(const QString& text);
// The stored device id, or a new one stored first (a damaged one is replaced).
QString load(DefaultsStore& defaults);
} // namespace VoiceDeviceIdentity

struct DesktopVoiceInfo {
    QString osVersion;                 // "major.minor", ".patch" only when the patch is 1 or more
    std::optional<QString> appVersion; // short version, " (build)" when there is one; 64 characters at most
    bool debugBuild = false;
    bool operator==(const DesktopVoiceInfo&) const = default;

    // This computer (the os-release VERSION_ID) and this build.
    static DesktopVoiceInfo current();
    // The description from its raw parts; `osVersionText` is a dotted version such as "12" or "22.04.3".
    static DesktopVoiceInfo make(const QString& osVersionText, const std::optional<QString>& shortVersion,
                                 const std::optional<QString>& build, bool debugBuild);
};

struct PresenceGrant {
    QString ticket;
    QString signal;
    qint64 expiresAt = 0;
    qint64 refreshAt = 0;
    bool operator==(const PresenceGrant&) const = default;
};

struct VoiceRegistrationReply {
    std::optional<QString> bindingId;
    QString deviceId;
    bool receiveCalls = false;
    std::optional<PresenceGrant> presence;
    bool operator==(const VoiceRegistrationReply&) const = default;

    // The reply when every rule holds, else none.
    static std::optional<VoiceRegistrationReply> parse(const std::optional<QJsonValue>& json);
};

class VoiceRegistrationError : public std::exception {
public:
    VoiceRegistrationError(int code, std::optional<int> serverCode, std::optional<int> status, QString message);
    int code = 0;
    std::optional<int> serverCode;
    std::optional<int> status;
    QString message;

    bool operator==(const VoiceRegistrationError& o) const
    {
        return code == o.code && serverCode == o.serverCode && status == o.status && message == o.message;
    }
    // "20104 (20104) HTTP 401: message"
    QString description() const;
    const char* what() const noexcept override { return utf8_.constData(); }

    // The error of a failing HTTP status; `body` is the answer read as JSON, when it was.
    static VoiceRegistrationError from(int status, const std::optional<QJsonValue>& body);

private:
    QByteArray utf8_;
};

// What the presence needs of the registration service.
class VoiceRegistering {
public:
    virtual ~VoiceRegistering() = default;
    virtual QString deviceId() const = 0;
    // Creates or renews the registration with calls on. Throws VoiceRegistrationError.
    virtual QCoro::Task<VoiceRegistrationReply> registerDevice() = 0;
    // Switches whether the registration rings. Throws VoiceRegistrationError.
    virtual QCoro::Task<VoiceRegistrationReply> setReceiveCalls(bool on) = 0;
    // Deletes the registration; never fails, only logs the outcome.
    virtual QCoro::Task<> unregister() = 0;
};

class VoiceRegistrationClient final : public VoiceRegistering {
public:
    using Bearer = std::function<std::optional<QString>()>;

    // `baseURL`: the web host's https origin without path or trailing slash. `bearer`
    // defaults to the account's session token; `network` to the shared one.
    VoiceRegistrationClient(QString baseURL, QString deviceId, DesktopVoiceInfo info, QNetworkAccessManager* network = nullptr,
                            Bearer bearer = {});

    static constexpr double timeoutSeconds = 20;

    QString deviceId() const override { return deviceId_; }
    QCoro::Task<VoiceRegistrationReply> registerDevice() override;
    QCoro::Task<VoiceRegistrationReply> setReceiveCalls(bool on) override;
    QCoro::Task<> unregister() override;

    QJsonObject registerBody(bool receiveCalls) const;

private:
    struct Prepared {
        QNetworkRequest request;
        QByteArray body;
    };
    Prepared makeRequest(const QByteArray& method, const QString& path, const std::optional<QJsonObject>& body);
    QCoro::Task<VoiceRegistrationReply> send(QByteArray method, QString path, QJsonObject body);

    QString baseURL_;
    QString deviceId_;
    DesktopVoiceInfo info_;
    QNetworkAccessManager* network_;
    Bearer bearer_;
    std::optional<QString> lastBearer_;
};

} // namespace talvenor
