/*
 * Turns catalogue JSON into model descriptors and back, refusing input that lacks a required
 * member or has one of the wrong type. Text given to either decode() first passes through
 * exactNumbers(), so that Qt's reader keeps whole 64-bit values exact; fromJson() then takes the
 * parsed object apart with a Decoder, which records the first failure. A value handed straight to
 * fromJson() should come from text rewritten the same way, since the integer check relies on it.
 * Decoding does not look at whether ids and file names are usable in paths: code that builds paths
 * has to call hasSafeNames() itself.
 */
#include "recognition/ModelDescriptor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace talvenor {

const QString ModelDescriptor::unknownDigest = QStringLiteral("digest-not-published");

namespace {


// Whether a literal is a number as JSON writes one: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool wellFormedNumber(QByteArrayView t)
{
    // i moves past each optional part in turn. digit() checks the bounds, so the end of the text
    // simply counts as "no digit": "-" fails at the first digit, "1." after the point and "1e+"
    // after the sign.
    qsizetype i = 0;
    auto digit = [&](qsizetype at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
    if (i < t.size() && t[i] == '-')
        ++i;
    if (!digit(i))
        return false;
    // A leading zero stands alone. For "012" i stops at 1, neither a point nor an exponent
    // follows, and the length test at the end refuses the literal.
    if (t[i] == '0')
        ++i;
    else
        while (digit(i))
            ++i;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    return i == t.size();
}

// The exact value of a well-formed JSON number literal when it is a whole number in the
// signed 64-bit range, whatever its form ("12", "12.0", "1.2e1"); none otherwise.
std::optional<qint64> wholeValue(QByteArrayView literal)
{
    // Works on the decimal digits and never goes through a double. The point is folded into the
    // exponent, then zeros are removed or added: "1.2e1" gives the digits "12" and the exponent 1
    // - 1 = 0, so 12.
    const bool negative = literal.startsWith('-');
    QByteArrayView rest = negative ? literal.sliced(1) : literal;
    qint64 exponent = 0;
    if (const qsizetype e = std::max(rest.indexOf('e'), rest.indexOf('E')); e >= 0) {
        QByteArrayView digits = rest.sliced(e + 1);
        const bool negativeExponent = digits.startsWith('-');
        if (digits.startsWith('-') || digits.startsWith('+'))
            digits = digits.sliced(1);
        // The cap is applied at each digit, so the running value never exceeds 1000009 and cannot
        // overflow, however long the exponent is.
        for (const char d : digits)
            exponent = std::min<qint64>(exponent * 10 + (d - '0'), 100000); // far beyond 64 bits either way
        if (negativeExponent)
            exponent = -exponent;
        rest = rest.first(e);
    }
    QByteArray digits;
    if (const qsizetype dot = rest.indexOf('.'); dot >= 0) {
        digits = rest.first(dot).toByteArray() + rest.sliced(dot + 1).toByteArray();
        // Each digit after the point lowers the exponent by one: "12.00" becomes "1200" with
        // exponent -2, which the loop below cuts back to "12".
        exponent -= rest.size() - dot - 1;
    } else {
        digits = rest.toByteArray();
    }
    // value = digits x 10^exponent
    qsizetype lead = 0;
    // At least one digit stays, so every form of zero ("-0", "0.00", "0e5") ends as "0" and
    // returns before its exponent matters. Other leading zeros must go too, or they would count
    // towards the 19-digit limit.
    while (lead < digits.size() - 1 && digits[lead] == '0')
        ++lead;
    digits = digits.mid(lead);
    if (digits == "0")
        return 0;
    // Each step divides by ten, which is exact only while the last digit is a zero: "1200e-2"
    // gives 12, while "125e-1" stops at the 5. The first digit is not zero here, so the digits
    // never run out.
    for (; exponent < 0; ++exponent) {
        if (!digits.endsWith('0'))
            return std::nullopt; // a fraction remains
        digits.chop(1);
    }
    // Tested before the zeros are appended, so a huge exponent never builds a huge string. A
    // number of 19 digits can still be too large; toLongLong() decides that with the sign in
    // place: 9223372036854775808 is refused, the same digits with a minus are accepted.
    if (digits.size() + exponent > 19)
        return std::nullopt; // more digits than any 64-bit value has
    digits += QByteArray(qsizetype(exponent), '0');
    bool ok = false;
    const qint64 value = (negative ? "-" + digits : digits).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// The document with every number made exact for Qt's reader: a whole 64-bit number is
// written as a plain integer (which Qt keeps exactly), any other number as 0.5 (a fraction,
// never taken for a whole number). Qt reads other forms through a double, which rounds
// above 2^53 and keeps a whole double as an integer: "9007199254740993.0" would read as
// 9007199254740992 and "-9223372036854775809" as the smallest 64-bit value.
QByteArray exactNumbers(const QByteArray& json)
{
    // A single pass over the bytes that checks no JSON structure; that is left to Qt's parser.
    // Comparing bytes is enough for UTF-8, because no byte of a multi-byte character equals an
    // ASCII one.
    QByteArray out;
    out.reserve(json.size());
    qsizetype i = 0;
    while (i < json.size()) {
        const char c = json[i];
        if (c == '"') { // a string, copied as it is
            const qsizetype start = i++;
            // A backslash takes the next byte with it, so an escaped quote does not end the string
            // and digits behind it are not rewritten as numbers.
            while (i < json.size() && json[i] != '"')
                i += json[i] == '\\' ? 2 : 1;
            // In an unterminated string, or one ending in a backslash, i can pass the end; the
            // clamp keeps sliced() within the document.
            i = std::min(i + 1, json.size());
            out += QByteArrayView(json).sliced(start, i - start);
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const qsizetype start = i;
            // Takes every character a number may contain, in whatever order, so that "1-2" is
            // judged as one malformed literal and not as two good ones.
            while (i < json.size() && (json[i] == '-' || json[i] == '+' || json[i] == '.' || json[i] == 'e' ||
                                       json[i] == 'E' || (json[i] >= '0' && json[i] <= '9')))
                ++i;
            const QByteArrayView literal = QByteArrayView(json).sliced(start, i - start);
            if (!wellFormedNumber(literal))
                out += literal; // left for the reader to refuse
            else if (const auto whole = wholeValue(literal))
                out += QByteArray::number(*whole);
            else
                out += "0.5";
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Reads typed members of JSON objects. Each reader returns false once it has recorded a message,
// so calls can be chained with || and stop at the first failure. The error pointer may be null;
// the result is then the only sign.
class Decoder {
public:
    explicit Decoder(QString* error) : error_(error) {}

    bool fail(const QString& text)
    {
        // Only the first message is kept. A text already in the caller's string also stays, so
        // callers should pass an empty one.
        if (error_ && error_->isEmpty())
            *error_ = text;
        return false;
    }

    // `where` names the enclosing object in messages. An empty string is accepted; a JSON null
    // counts as present but of the wrong type.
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

    // Absent and null both give none, but a value of another type is still an error.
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
        // Documents are read through exactNumbers() below: every whole 64-bit number is an
        // integer by then, and anything else a fraction. An integer Qt keeps is exact.
        const QVariant number = v.toVariant();
        // isDouble() holds for any JSON number; the variant is a LongLong only when Qt stored an
        // integer. That turns away the 0.5 written for fractions and oversized values, while
        // "12.0" arrives as 12 and passes.
        if (!v.isDouble() || number.typeId() != QMetaType::LongLong)
            return fail(QStringLiteral("%1: \"%2\" is not an integer").arg(where, QLatin1String(key)));
        out = number.toLongLong();
        return true;
    }

    // Only the array itself is checked; the caller tests its elements.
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

// Unset optional members are left out, which fromJson() reads back as none. The address is written
// percent-encoded, as the strict parsing there needs.
QJsonObject ModelDescriptor::toJson() const
{
    QJsonArray fileArray;
    for (const File& f : files) {
        fileArray.append(QJsonObject{{"name", f.name},
                                     {"url", f.url.toString(QUrl::FullyEncoded)},
                                     {"sha256", f.sha256},
                                     {"bytes", QJsonValue(f.bytes)}});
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
    // The id is read first so that later messages can name the model, as in: model "x": the member
    // "engine" is missing.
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
    // An empty list of languages or files is accepted, and members this code does not know are
    // ignored.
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
        // A relative address such as "a/b.bin" parses without error, hence the separate test. Any
        // scheme passes here; the restriction to https is made when a download starts.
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
    // Only the whole names "." and ".." are refused; a name that merely contains dots, such as
    // "..model", passes.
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

std::optional<ModelDescriptor> ModelDescriptor::decode(const QByteArray& json, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(exactNumbers(json), &parseError);
    // A document that parses but holds an array gets this same message; faults inside the object
    // are described by fromJson().
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (error && error->isEmpty())
            *error = QStringLiteral("the model is not a JSON object");
        return std::nullopt;
    }
    return fromJson(document.object(), error);
}

std::optional<ModelManifest> ModelManifest::decode(const QByteArray& json, QString* error)
{
    Decoder d(error);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(exactNumbers(json), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // Reported against the document as it came (its numbers may read shorter above).
        QJsonDocument::fromJson(json, &parseError);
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
    // The version only has to be an integer; no value is refused here.
    if (!d.integer(o, "version", QStringLiteral("manifest"), manifest.version) ||
        !d.array(o, "models", QStringLiteral("manifest"), models))
        return std::nullopt;
    // Models keep the order of the document and repeated ids are not merged. One bad model rejects
    // the whole manifest.
    for (const QJsonValue& entry : models) {
        std::optional<ModelDescriptor> model = ModelDescriptor::fromJson(entry, error);
        if (!model)
            return std::nullopt;
        manifest.models << *model;
    }
    return manifest;
}

} // namespace talvenor
