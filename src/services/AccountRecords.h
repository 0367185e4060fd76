#pragma once

// Records of the account as the backend sends them.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace talvenor {

// A style or template the service can apply. Decoded strictly: "id" and "name" required.
struct ModeInfo {
    QString id;
    QString name;
    std::optional<QString> slug;
    std::optional<QString> icon;
    std::optional<QString> description;
    bool operator==(const ModeInfo&) const = default;

    // Nothing when a required member is missing or a member has the wrong type
    // (`why` then says which).
    static std::optional<ModeInfo> decode(const QJsonObject& object, QString* why = nullptr);
    QJsonObject encode() const;
};

// The account's dictation settings. "filterFillerWords" is required.
struct UserSettings {
    bool filterFillerWords = true;
    std::optional<bool> cleanRumbles;
    std::optional<QString> structuredOutputModeId;
    bool operator==(const UserSettings&) const = default;

    static std::optional<UserSettings> decode(const QJsonObject& object, QString* why = nullptr);
    QJsonObject encode() const;
};

} // namespace talvenor
