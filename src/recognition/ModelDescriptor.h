#pragma once

// One on-device model of the catalogue, and the published catalogue document.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace talvenor {

struct ModelDescriptor {
    struct File {
        QString name;   // file name inside the model's folder
        QUrl url;       // where it is fetched from
        QString sha256; // expected digest, 64 hex digits, compared case-insensitively
        qint64 bytes = 0;

        bool operator==(const File&) const = default;
    };

    QString id;
    QString name;
    QStringList languages; // ISO 639-3 codes
    QString engine;
    QString license;
    QString attribution;
    QList<File> files;
    std::optional<QString> source;
    std::optional<QString> hosting; // "third-party": served by its publisher

    bool operator==(const ModelDescriptor&) const = default;

    // The first file with exactly this name.
    std::optional<File> file(const QString& named) const;

    QJsonObject toJson() const;
    // Compact JSON, as the install marker holds it.
    QByteArray encoded() const;
    // Strict decoding: a missing required member, a member of the wrong type or a "url" that
    // is not an absolute address fails with a description in `error`.
    static std::optional<ModelDescriptor> fromJson(const QJsonValue& value, QString* error);
    // The same from a whole document (an install marker), with numbers read exactly.
    static std::optional<ModelDescriptor> decode(const QByteArray& json, QString* error);

    // Whether `name` can serve as one name inside a folder: not empty, not "." or "..", no
    // slash and no NUL. Ids and file names become path components under the model root.
    static bool isSafePathComponent(const QString& name);
    // Whether the id and every file name are safe path components.
    bool hasSafeNames() const;

    // Stands in for a digest nobody has published yet. It is not hexadecimal, so no file can
    // ever match it: such a file fails verification rather than skipping it.
    static const QString unknownDigest;
};

struct ModelManifest {
    qint64 version = 0;
    QList<ModelDescriptor> models;

    static std::optional<ModelManifest> decode(const QByteArray& json, QString* error);
};

} // namespace talvenor
