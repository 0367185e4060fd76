/*
 * Keeps typed settings in memory and mirrors them to one JSON file. The constructor loads that
 * file once; after that, reads are answered from the map, while a change updates the map and
 * rewrites the whole file under the same lock, then tells listeners once the lock is released. The
 * typed readers all go through object(), which hands them a copy, and differ in how far they
 * convert what they find. Content that can't be decoded is set aside under a new name, and if that
 * fails for a whole file, saving stays off.
 */
#include "foundation/DefaultsStore.h"

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>
#include <limits>
#include <memory>

namespace talvenor {

namespace {

constexpr auto kComponent = "Defaults";

// A function-local static is built on first use, so the store can be asked for during static
// initialisation too. Access it only with standardLock() held.
std::unique_ptr<DefaultsStore>& standardStore()
{
    static std::unique_ptr<DefaultsStore> store;
    return store;
}

QMutex& standardLock()
{
    static QMutex lock;
    return lock;
}

QJsonObject encode(const DefaultsStore::Value& value)
{
    return std::visit(
        [](const auto& v) -> QJsonObject {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return {{"type", "bool"}, {"value", v}};
            else if constexpr (std::is_same_v<T, qint64>)
                // As text: JSON numbers lose 64-bit integers above 2^53.
                return {{"type", "int"}, {"value", QString::number(v)}};
            else if constexpr (std::is_same_v<T, double>)
                return {{"type", "double"}, {"value", v}};
            else if constexpr (std::is_same_v<T, QString>)
                return {{"type", "string"}, {"value", v}};
            else
                return {{"type", "data"}, {"value", QString::fromLatin1(v.toBase64())}};
        },
        value);
}

// The type name and the JSON kind must agree: a "bool" whose value is the text "true" is refused,
// not converted. Anything that is not an object reads as an empty one, matches no type and ends as
// none.
std::optional<DefaultsStore::Value> decode(const QJsonValue& json)
{
    const QJsonObject o = json.toObject();
    const QString type = o.value("type").toString();
    const QJsonValue v = o.value("value");
    if (type == "bool" && v.isBool())
        return DefaultsStore::Value(v.toBool());
    if (type == "int" && v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        if (ok)
            return DefaultsStore::Value(n);
    }
    if (type == "double" && v.isDouble())
        return DefaultsStore::Value(v.toDouble());
    if (type == "string" && v.isString())
        return DefaultsStore::Value(v.toString());
    if (type == "data" && v.isString()) {
        // Strict decoding: by default Qt skips invalid characters, and damaged data would pass as
        // a shorter, wrong value.
        auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            return DefaultsStore::Value(*decoded);
    }
    return std::nullopt;
}

// Skips blanks, one sign and leading zeros, then judges a single character. "  -007" stops at 7
// and is true; "000" runs out of text and is false; "0.5" stops at the point and is false.
bool textReadsTrue(const QString& text)
{
    int i = 0;
    const int n = int(text.size());
    while (i < n && text.at(i).isSpace())
        ++i;
    if (i < n && (text.at(i) == '+' || text.at(i) == '-'))
        ++i;
    while (i < n && text.at(i) == '0')
        ++i;
    if (i >= n)
        return false;
    const QChar c = text.at(i);
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

} // namespace

DefaultsStore::DefaultsStore(const QString& filePath) : path_(filePath)
{
    load();
}

DefaultsStore& DefaultsStore::standard()
{
    QMutexLocker locker(&standardLock());
    auto& store = standardStore();
    if (!store)
        store = std::make_unique<DefaultsStore>(Paths::configDir() + QStringLiteral("/defaults.json"));
    return *store;
}

// The new store is loaded first, then replaces and destroys the old one, so references obtained
// earlier from standard() must no longer be used.
void DefaultsStore::resetStandard(const QString& filePath)
{
    QMutexLocker locker(&standardLock());
    standardStore() = std::make_unique<DefaultsStore>(filePath);
}

// None means the document itself is unusable, while an empty map is a valid file without settings;
// load() moves the file aside only in the first case.
std::optional<DefaultsStore::Values> DefaultsStore::decodeFile(const QByteArray& bytes, QStringList* unreadable)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value("values").isObject())
        return std::nullopt;
    Values decoded;
    const QJsonObject values = doc.object().value("values").toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (auto v = decode(it.value()))
            decoded.emplace(it.key(), *v);
        else if (unreadable)
            unreadable->append(it.key());
    }
    return decoded;
}

QByteArray DefaultsStore::encodeFile(const Values& values)
{
    QJsonObject encoded;
    for (const auto& [key, value] : values)
        encoded.insert(key, encode(value));
    const QJsonObject root{{"version", 1}, {"values", encoded}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Takes the time from the process clock, in UTC. With the virtual clock's default start,
// "defaults.json" and the label "corrupt" give "defaults.json.corrupt-20270115-080000".
QString DefaultsStore::asideBase(const QString& label) const
{
    const QString stamp = Clock::shared().date().toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    return path_ + QLatin1Char('.') + label + QLatin1Char('-') + stamp;
}

// Called only from the constructor, before another thread can know the object, so it works without
// taking lock_.
void DefaultsStore::load()
{
    const PrivateFiles::ReadResult read = PrivateFiles::read(path_, maxFileBytes);
    if (read.status == PrivateFiles::ReadStatus::missing)
        return;
    std::optional<Values> decoded;
    QStringList unreadable;
    if (read.status == PrivateFiles::ReadStatus::ok)
        decoded = decodeFile(read.bytes, &unreadable);
    if (!decoded) {
        // Kept under a new name, never over an earlier copy: each corrupt file stays.
        const QString aside = PrivateFiles::moveAside(path_, asideBase(QStringLiteral("corrupt")));
        const QString reason = read.status == PrivateFiles::ReadStatus::ok ? QStringLiteral("could not be read")
                                                                           : PrivateFiles::describe(read, maxFileBytes);
        if (aside.isEmpty())
            Log::write(kComponent, QStringLiteral("Settings file %1 and could not be moved aside; started empty and "
                                                  "will not write over it")
                                       .arg(reason));
        else
            Log::write(kComponent, QStringLiteral("Settings file %1; kept it as %2 and started empty").arg(reason, aside));
        // Nothing clears this flag again: for the rest of this store's life changes stay in memory
        // and save() reports failure.
        if (aside.isEmpty())
            keepFile_ = true;
        return;
    }
    PrivateFiles::makePrivateFile(path_);
    values_ = std::move(*decoded);
    for (const QString& key : unreadable)
        Log::write(kComponent, QStringLiteral("Ignoring unreadable value for key %1").arg(key));
    if (!unreadable.isEmpty()) {
        // The next write leaves those values out: keep the file as it was.
        const QString copy = PrivateFiles::keepCopy(read.bytes, asideBase(QStringLiteral("unreadable")));
        if (!copy.isEmpty())
            Log::write(kComponent, QStringLiteral("Kept a copy of the settings file as %1").arg(copy));
    }
}

// Writes the whole map, not just the changed key. QSaveFile fills a temporary file, so a failure
// before the commit leaves the previous settings file as it was.
bool DefaultsStore::save()
{
    if (keepFile_) {
        lastWriteOk_ = false;
        return false;
    }
    PrivateFiles::makePrivateDir(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);
    bool ok = file.open(QIODevice::WriteOnly);
    if (ok) {
        // The saved file takes the temporary file's mode: private, whatever the umask.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QByteArray bytes = encodeFile(values_);
        // A short write counts as a failure, and then commit() is not called.
        ok = file.write(bytes) == bytes.size();
        ok = ok && file.commit(); // renames over the old file only when everything was written
    }
    if (!ok) {
        file.cancelWriting();
        Log::write(kComponent, QStringLiteral("Could not save settings: %1").arg(file.errorString()));
    }
    lastWriteOk_ = ok;
    return ok;
}

// Byte data is written raw; any other type is wrapped as a settings document with this one key,
// which decodeFile() can read back. The stored value itself is not changed.
QString DefaultsStore::keepAside(const QString& key) const
{
    const auto value = object(key);
    if (!value)
        return {};
    QByteArray bytes;
    if (auto data = std::get_if<QByteArray>(&*value))
        bytes = *data;
    else
        bytes = encodeFile(Values{{key, *value}});
    PrivateFiles::makePrivateDir(QFileInfo(path_).absolutePath());
    return PrivateFiles::keepCopy(bytes, asideBase(key + QStringLiteral(".unreadable")));
}

// Returns a copy made under the lock, so callers convert it at leisure while other threads write.
// The mutex is not recursive: don't call this with lock_ held.
std::optional<DefaultsStore::Value> DefaultsStore::object(const QString& key) const
{
    QMutexLocker locker(&lock_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

bool DefaultsStore::boolValue(const QString& key) const
{
    const auto v = object(key);
    if (!v)
        return false;
    if (auto b = std::get_if<bool>(&*v))
        return *b;
    if (auto i = std::get_if<qint64>(&*v))
        return *i != 0;
    if (auto d = std::get_if<double>(&*v))
        return *d != 0.0;
    if (auto s = std::get_if<QString>(&*v))
        return textReadsTrue(*s);
    return false;
}

// Tells a stored false from an absent key, which boolValue() can't. The text "true" is none here
// but true there.
std::optional<bool> DefaultsStore::storedBool(const QString& key) const
{
    const auto v = object(key);
    if (v)
        if (auto b = std::get_if<bool>(&*v))
            return *b;
    return std::nullopt;
}

// Doubles lose their fraction towards zero: 2.9 gives 2 and -2.9 gives -2. A text must be a whole
// number once trimmed: " 42 " gives 42, "3.7" gives 0.
qint64 DefaultsStore::integer(const QString& key) const
{
    const auto v = object(key);
    if (!v)
        return 0;
    if (auto b = std::get_if<bool>(&*v))
        return *b ? 1 : 0;
    if (auto i = std::get_if<qint64>(&*v))
        return *i;
    if (auto d = std::get_if<double>(&*v)) {
        // Converting a double outside the 64-bit range is undefined: saturate instead.
        if (std::isnan(*d))
            return 0;
        // The two bounds differ on purpose: 2^63 is one more than the largest qint64 and must
        // saturate, while -2^63 is itself a valid qint64 and may be converted.
        if (*d >= 9223372036854775808.0)
            return std::numeric_limits<qint64>::max();
        if (*d < -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return qint64(*d);
    }
    if (auto s = std::get_if<QString>(&*v))
        return s->trimmed().toLongLong();
    return 0;
}

// A result of 0 may also mean an absent key, byte data or a text that is no number; use contains()
// where that matters. Integers beyond 2^53 may be rounded.
double DefaultsStore::doubleValue(const QString& key) const
{
    const auto v = object(key);
    if (!v)
        return 0.0;
    if (auto b = std::get_if<bool>(&*v))
        return *b ? 1.0 : 0.0;
    if (auto i = std::get_if<qint64>(&*v))
        return double(*i);
    if (auto d = std::get_if<double>(&*v))
        return *d;
    if (auto s = std::get_if<QString>(&*v))
        return s->trimmed().toDouble();
    return 0.0;
}

std::optional<QString> DefaultsStore::string(const QString& key) const
{
    const auto v = object(key);
    if (!v)
        return std::nullopt;
    if (auto s = std::get_if<QString>(&*v))
        return *s;
    if (auto i = std::get_if<qint64>(&*v))
        return QString::number(*i);
    // QString::number() keeps six significant digits by default, so 3.14159265 reads as "3.14159".
    // Use doubleValue() where precision counts. Booleans and byte data fall through to none.
    if (auto d = std::get_if<double>(&*v))
        return QString::number(*d);
    return std::nullopt;
}

std::optional<QString> DefaultsStore::storedString(const QString& key) const
{
    const auto v = object(key);
    if (v)
        if (auto s = std::get_if<QString>(&*v))
            return *s;
    return std::nullopt;
}

std::optional<QByteArray> DefaultsStore::data(const QString& key) const
{
    const auto v = object(key);
    if (v)
        if (auto bytes = std::get_if<QByteArray>(&*v))
            return *bytes;
    return std::nullopt;
}

// Saving under the same lock keeps the file in step with the map when several threads write. The
// key is announced even if the value is unchanged or the write failed.
void DefaultsStore::set(const QString& key, Value value)
{
    {
        QMutexLocker locker(&lock_);
        values_.insert_or_assign(key, std::move(value));
        save();
    }
    // Sent after the lock is released, so a listener may read or change the store without
    // deadlocking.
    changed_.send(key);
}

void DefaultsStore::remove(const QString& key)
{
    {
        QMutexLocker locker(&lock_);
        // An absent key costs no write and sends no notice.
        if (values_.erase(key) == 0)
            return;
        save();
    }
    changed_.send(key);
}

// Tells of the latest save by any caller, and is true before the first one.
bool DefaultsStore::lastWriteSucceeded() const
{
    QMutexLocker locker(&lock_);
    return lastWriteOk_;
}

} // namespace talvenor
