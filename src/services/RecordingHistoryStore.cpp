/*
 * Keeps recent dictations as one compact JSON array under a single settings key. Construction
 * loads the list, and each addition puts an entry at the front, trims the end, publishes the new
 * list and then rewrites the whole stored array. Loading judges entries one at a time and can
 * recover the leading entries of an array whose text breaks off. Since the next addition replaces
 * what is stored, a list that was not read in full is first set aside under another name.
 */
#include "services/RecordingHistoryStore.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimeZone>

namespace talvenor {

namespace {

// The reference date of the stored "createdAt" numbers.
const QDateTime referenceDate(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);

} // namespace

// Optional fields that hold nothing are left out instead of written as null; decode() takes both
// forms as absent. The time is a count of milliseconds turned into seconds, so 1500 ms after the
// reference date is stored as 1.5.
QJsonObject LocalRecording::encode() const
{
    QJsonObject o{
        {"id", id.toString(QUuid::WithoutBraces).toUpper()},
        {"rawTranscript", rawTranscript},
        {"modeSlug", modeSlug},
        {"modeName", modeName},
        {"duration", duration},
        {"createdAt", double(referenceDate.msecsTo(createdAt)) / 1000.0},
    };
    if (remoteId)
        o.insert("remoteId", *remoteId);
    if (processedText)
        o.insert("processedText", *processedText);
    return o;
}

// All or nothing for one entry: a required field that is missing or of the wrong type gives none,
// and loadRecordings() counts the entry as skipped. The pattern is checked first because
// QUuid::fromString also takes other spellings, such as one in braces.
std::optional<LocalRecording> LocalRecording::decode(const QJsonValue& value)
{
    static const QRegularExpression uuidForm(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue id = o.value(QLatin1String("id"));
    // Returns whether the entry is still acceptable, not whether a text was found: missing or null
    // leaves `out` empty and passes, while a number or an object rejects the whole entry.
    const auto optionalText = [&](const char* key, std::optional<QString>& out) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return true;
        if (!v.isString())
            return false;
        out = v.toString();
        return true;
    };
    LocalRecording r;
    if (!id.isString() || !uuidForm.match(id.toString()).hasMatch() || !o.value(QLatin1String("rawTranscript")).isString()
        || !o.value(QLatin1String("modeSlug")).isString() || !o.value(QLatin1String("modeName")).isString()
        || !o.value(QLatin1String("duration")).isDouble() || !o.value(QLatin1String("createdAt")).isDouble()
        || !optionalText("remoteId", r.remoteId) || !optionalText("processedText", r.processedText))
        return std::nullopt;
    r.id = QUuid::fromString(id.toString());
    r.rawTranscript = o.value(QLatin1String("rawTranscript")).toString();
    r.modeSlug = o.value(QLatin1String("modeSlug")).toString();
    r.modeName = o.value(QLatin1String("modeName")).toString();
    r.duration = o.value(QLatin1String("duration")).toDouble();
    // Rounded, not truncated, because the product can fall just short: 1.005 * 1000.0 is
    // 1004.9999999999999 in a double, which must come back as 1005 ms.
    r.createdAt = referenceDate.addMSecs(qint64(std::llround(o.value(QLatin1String("createdAt")).toDouble() * 1000.0)));
    return r;
}

RecordingHistoryStore::RecordingHistoryStore(QString storageKey, int maxRecordings)
    : storageKey(std::move(storageKey)), maxRecordings(maxRecordings)
{
    loadRecordings();
}

namespace {

// The whole elements at the top level of a JSON array whose text may be cut short (a
// write that never finished): everything up to the last complete element.
QJsonArray completeElements(const QByteArray& text)
{
    // A scan by nesting depth, not a parser. For [{"a":1},{"b": the first object closes at depth 0
    // and is kept, while the second never gets back to depth 0 and is dropped.
    QJsonArray elements;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && QChar::isSpace(uchar(text.at(i))))
        ++i;
    if (i >= n || text.at(i) != '[')
        return elements;
    ++i;
    // Where the current element begins, or -1 between elements.
    qsizetype start = -1;
    int depth = 0;
    bool inString = false;
    for (; i < n; ++i) {
        const char c = text.at(i);
        // Brackets and commas inside a string are text and must not move the depth. After a
        // backslash the next character is skipped, so an escaped quote does not end the string.
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (start < 0 && !QChar::isSpace(uchar(c)) && c != ',' && c != ']')
            start = i;
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                break; // the array's own end
            --depth;
        }
        // Back at depth 0 on a closing bracket, the element is complete. It is parsed inside an
        // array of its own, so a fragment that is not valid JSON yields no element and the scan
        // goes on.
        if (depth == 0 && start >= 0 && (c == '}' || c == ']')) {
            const QJsonDocument one = QJsonDocument::fromJson("[" + text.mid(start, i - start + 1) + "]");
            if (one.isArray() && one.array().size() == 1)
                elements.append(one.array().at(0));
            start = -1;
        }
    }
    return elements;
}

} // namespace

void RecordingHistoryStore::loadRecordings()
{
    DefaultsStore& defaults = DefaultsStore::standard();
    // A key that was never stored is an ordinary first run: the list stays empty, and nothing is
    // logged or set aside.
    if (!defaults.contains(storageKey))
        return;
    const auto bytes = defaults.data(storageKey);
    QJsonParseError error{};
    const QJsonDocument document = bytes ? QJsonDocument::fromJson(*bytes, &error) : QJsonDocument();
    // A key that is present but gives no bytes also counts as not whole: no entries are loaded,
    // yet the stored form is still set aside below.
    const bool whole = bytes && error.error == QJsonParseError::NoError && document.isArray();
    // Entry by entry, and from a list cut short up to its last whole entry: one unreadable
    // entry must not cost the others, now or at the next addition.
    const QJsonArray entries = whole ? document.array() : (bytes ? completeElements(*bytes) : QJsonArray());
    std::vector<LocalRecording> list;
    int skipped = 0;
    for (const QJsonValue& entry : entries) {
        if (auto r = LocalRecording::decode(entry))
            list.push_back(*r);
        else
            ++skipped;
    }
    if (skipped > 0)
        Log::write(QStringLiteral("[Storage] Skipped %1 unreadable history entries").arg(skipped));
    if (!whole || skipped > 0) {
        if (!whole)
            Log::write(QStringLiteral("[Storage] The stored history could not be read in full; kept %1 entries")
                           .arg(list.size()));
        // The next addition rewrites the list: the stored form as it was stays in a file.
        const QString copy = defaults.keepAside(storageKey);
        if (!copy.isEmpty())
            Log::write(QStringLiteral("[Storage] Kept the stored history as %1").arg(copy));
    }
    recordings = std::move(list);
}

void RecordingHistoryStore::addRecording(const LocalRecording& recording)
{
    std::vector<LocalRecording> list = recordings.get();
    list.insert(list.begin(), recording);
    // A negative limit means no limit, and 0 keeps nothing. With 100, the 101st entry, the oldest,
    // falls off the end.
    if (maxRecordings >= 0 && int(list.size()) > maxRecordings)
        list.resize(size_t(maxRecordings));
    // Must come before saving: saveRecordings() writes what `recordings` holds, not this local
    // list.
    recordings = std::move(list);
    saveRecordings();
}

void RecordingHistoryStore::saveRecordings()
{
    QJsonArray array;
    for (const LocalRecording& r : recordings.get())
        array.append(r.encode());
    DefaultsStore::standard().setData(storageKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace talvenor
