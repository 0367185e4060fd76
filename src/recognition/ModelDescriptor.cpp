#include "recognition/ModelDescriptor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace talvenor {

const QString ModelDescriptor::unknownDigest = QStringLiteral("digest-not-published");

namespace {

class Decoder {
public:
    explicit Decoder(QString* error) : error_(error) {}

    bool fail(const QString& text)
    {
        if (error_ && error_->isEmpty())
            *error_ = text;
        return false;
    }

    bool string(const QJsonObject& o, const char* key, const QString& where, QString& out)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined())
            return fail(QStringLiteral("%1: the member \"%2\" is missing").arg(where, QLatin1String(key)));
        if (!v.isString())
            return fail(QStringLiteral("%1: \"%2\" is not a string").arg(where, QLatin1String(key)));
        out = v.toString();
        return true;
    }

    bool optionalString(const QJsonObject& o, const char* key, const QString& where, std::optional<QString>& out)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) {
            out.reset();
            return true;
        }
        if (!v.isString())
            return fail(QStringLiteral("%1: \"%2\" is not a string").arg(where, QLatin1String(key)));
        out = v.toString();
        return true;
    }

    bool integer(const QJsonObject& o, const char* key, const QString& where, qint64& out)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined())
            return fail(QStringLiteral("%1: the member \"%2\" is missing").arg(where, QLatin1String(key)));
        const double d = v.toDouble();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!v.isDouble() || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return fail(QStringLiteral("%1: \"%2\" is not an integer").arg(where, QLatin1String(key)));
        out = qint64(d);
        return true;
    }

    bool array(const QJsonObject& o, const char* key, const QString& where, QJsonArray& out)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined())
            return fail(QStringLiteral("%1: the member \"%2\" is missing").arg(where, QLatin1String(key)));
        if (!v.isArray())
            return fail(QStringLiteral("%1: \"%2\" is not an array").arg(where, QLatin1String(key)));
        out = v.toArray();
        return true;
    }

private:
    QString* error_;
};

} // namespace

std::optional<ModelDescriptor::File> ModelDescriptor::file(const QString& named) const
{
    for (const File& f : files) {
        if (f.name == named)
            return f;
    }
    return std::nullopt;
}

QJsonObject ModelDescriptor::toJson() const
{
    QJsonArray fileArray;
    for (const File& f : files) {
        fileArray.append(QJsonObject{{"name", f.name},
                                     {"url", f.url.toString(QUrl::FullyEncoded)},
                                     {"sha256", f.sha256},
                                     {"bytes", double(f.bytes)}});
    }
    QJsonObject o{{"id", id},
                  {"name", name},
                  {"languages", QJsonArray::fromStringList(languages)},
                  {"engine", engine},
                  {"license", license},
                  {"attribution", attribution},
                  {"files", fileArray}};
    if (source)
        o.insert(QStringLiteral("source"), *source);
    if (hosting)
        o.insert(QStringLiteral("hosting"), *hosting);
    return o;
}

QByteArray ModelDescriptor::encoded() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

std::optional<ModelDescriptor> ModelDescriptor::fromJson(const QJsonValue& value, QString* error)
{
    Decoder d(error);
    if (!value.isObject()) {
        d.fail(QStringLiteral("a model is not an object"));
        return std::nullopt;
    }
    const QJsonObject o = value.toObject();
    ModelDescriptor m;
    QString where = QStringLiteral("model");
    if (!d.string(o, "id", where, m.id))
        return std::nullopt;
    where = QStringLiteral("model \"%1\"").arg(m.id);
    QJsonArray languages;
    QJsonArray files;
    if (!d.string(o, "name", where, m.name) || !d.array(o, "languages", where, languages) ||
        !d.string(o, "engine", where, m.engine) || !d.string(o, "license", where, m.license) ||
        !d.string(o, "attribution", where, m.attribution) || !d.array(o, "files", where, files) ||
        !d.optionalString(o, "source", where, m.source) || !d.optionalString(o, "hosting", where, m.hosting))
        return std::nullopt;
    for (const QJsonValue& language : languages) {
        if (!language.isString()) {
            d.fail(where + QStringLiteral(": a language is not a string"));
            return std::nullopt;
        }
        m.languages << language.toString();
    }
    for (const QJsonValue& entry : files) {
        if (!entry.isObject()) {
            d.fail(where + QStringLiteral(": a file is not an object"));
            return std::nullopt;
        }
        const QJsonObject fo = entry.toObject();
        File f;
        QString url;
        if (!d.string(fo, "name", where + QStringLiteral(" file"), f.name) ||
            !d.string(fo, "url", where + QStringLiteral(" file"), url) ||
            !d.string(fo, "sha256", where + QStringLiteral(" file"), f.sha256) ||
            !d.integer(fo, "bytes", where + QStringLiteral(" file"), f.bytes))
            return std::nullopt;
        f.url = QUrl(url, QUrl::StrictMode);
        if (url.isEmpty() || !f.url.isValid() || f.url.isRelative()) {
            d.fail(where + QStringLiteral(": a file's \"url\" is not an absolute address"));
            return std::nullopt;
        }
        m.files << f;
    }
    return m;
}

bool ModelDescriptor::isSafePathComponent(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool ModelDescriptor::hasSafeNames() const
{
    if (!isSafePathComponent(id))
        return false;
    for (const File& f : files) {
        if (!isSafePathComponent(f.name))
            return false;
    }
    return true;
}

std::optional<ModelManifest> ModelManifest::decode(const QByteArray& json, QString* error)
{
    Decoder d(error);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        d.fail(QStringLiteral("not JSON (%1 at offset %2)").arg(parseError.errorString()).arg(parseError.offset));
        return std::nullopt;
    }
    if (!document.isObject()) {
        d.fail(QStringLiteral("the document is not an object"));
        return std::nullopt;
    }
    const QJsonObject o = document.object();
    ModelManifest manifest;
    QJsonArray models;
    if (!d.integer(o, "version", QStringLiteral("manifest"), manifest.version) ||
        !d.array(o, "models", QStringLiteral("manifest"), models))
        return std::nullopt;
    for (const QJsonValue& entry : models) {
        std::optional<ModelDescriptor> model = ModelDescriptor::fromJson(entry, error);
        if (!model)
            return std::nullopt;
        manifest.models << *model;
    }
    return manifest;
}

} // namespace talvenor
