#pragma once

// The typed settings store: one JSON file, rewritten atomically on every change.
// Booleans, integers, doubles, texts and byte data are kept apart, so a reader can
// tell a stored Boolean from a text that merely says "true".

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <variant>

#include "foundation/Published.h"

namespace talvenor {

class DefaultsStore {
public:
    using Value = std::variant<bool, qint64, double, QString, QByteArray>;

    // The largest settings file that is read; a larger one is kept aside unread.
    static constexpr qint64 maxFileBytes = 16 * 1024 * 1024;

    // Reads `filePath` now; a missing file is an empty store. A file that cannot be read
    // (not JSON, not a regular file, larger than `maxFileBytes`) is moved aside under a
    // new name (".corrupt-<time>", numbered when taken) so that no copy is ever lost.
    // The file and its folder are written private (0600 and 0700).
    explicit DefaultsStore(const QString& filePath);

    // The process store in the configuration folder.
    static DefaultsStore& standard();
    // Points the process store at another file (tests, alternative profiles).
    static void resetStandard(const QString& filePath);

    const QString& filePath() const { return path_; }

    std::optional<Value> object(const QString& key) const;
    bool contains(const QString& key) const { return object(key).has_value(); }

    // The lenient Boolean reading: a Boolean as is; a number is true when not zero;
    // a text is true when it starts (after blanks, a sign and leading zeros) with
    // Y, y, T, t or a digit 1-9; anything else, or nothing, is false.
    bool boolValue(const QString& key) const;
    // Only a value stored as a Boolean; anything else reads as absent.
    std::optional<bool> storedBool(const QString& key) const;
    // A number (a Boolean counts as 0 or 1), or a text that is a whole number; else 0.
    qint64 integer(const QString& key) const;
    // A number, or a text that is a number; else 0.
    double doubleValue(const QString& key) const;
    // A text as is; a number as its decimal form; else none.
    std::optional<QString> string(const QString& key) const;
    // Only byte data.
    std::optional<QByteArray> data(const QString& key) const;
    // Only a value stored as text; a number or anything else reads as absent.
    std::optional<QString> storedString(const QString& key) const;

    void set(const QString& key, Value value);
    void setBool(const QString& key, bool v) { set(key, Value(v)); }
    void setInteger(const QString& key, qint64 v) { set(key, Value(v)); }
    void setDouble(const QString& key, double v) { set(key, Value(v)); }
    void setString(const QString& key, const QString& v) { set(key, Value(v)); }
    void setData(const QString& key, const QByteArray& v) { set(key, Value(v)); }
    void remove(const QString& key);

    // True when the last write reached the disk. A failed write keeps the previous
    // file intact and the new value in memory; the next successful write saves it.
    bool lastWriteSucceeded() const;

    // The file's contents as values, or none when the document as a whole is unreadable.
    // A single value of an unknown form is left out and its key added to `unreadable`.
    using Values = std::map<QString, Value>;
    static std::optional<Values> decodeFile(const QByteArray& bytes, QStringList* unreadable = nullptr);
    static QByteArray encodeFile(const Values& values);

    // Keeps the stored form of `key` in a new private file beside the settings file, for a
    // reader that cannot use the value and is about to replace it. Returns the file's path,
    // or an empty text when there is no such value or nothing could be written.
    QString keepAside(const QString& key) const;

    // Every key written or removed, after the change.
    Subject<QString>& changed() { return changed_; }

private:
    void load();
    QString asideBase(const QString& label) const;
    bool save(); // with lock_ held

    QString path_;
    mutable QMutex lock_;
    std::map<QString, Value> values_;
    bool lastWriteOk_ = true;
    // A file that could be neither read nor moved aside is never written over.
    bool keepFile_ = false;
    Subject<QString> changed_;
};

} // namespace talvenor
