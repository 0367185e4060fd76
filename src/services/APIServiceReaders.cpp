// The readers of the backend's people records: contacts, recent calls and call
// participants. Plain functions of the reply, kept apart from the coroutines that fetch
// them so the fuzz build can instrument them.

#include "services/APIService.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace talvenor {

namespace {

// Gives a null string when the member is absent or not a string, so the comparisons in
// readRecentCalls simply do not match.
QString text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

} // namespace

// Anything but an array yields an empty list, because toArray() then gives an empty array. An item
// that is not an object reads as an empty object and fails the id test below. Order and duplicates
// stay as received.
std::vector<APIService::Contact> APIService::readContacts(const QJsonValue& value)
{
    std::vector<Contact> contacts;
    for (const QJsonValue& item : value.toArray()) {
        const QJsonObject o = item.toObject();
        const QJsonValue id = o.value(QLatin1String("id"));
        const QJsonValue phone = o.value(QLatin1String("phoneNumber"));
        if (!id.isString() || !phone.isString() || phone.toString().isEmpty())
            continue;
        Contact c{id.toString(), phone.toString(), std::nullopt};
        if (o.value(QLatin1String("name")).isString())
            c.name = o.value(QLatin1String("name")).toString();
        contacts.push_back(c);
    }
    return contacts;
}

// Needs a date, a time and a zone, with an optional fraction, and returns UTC: a time of
// 12:00:00.5+02:00 comes back as 10:00:00.500. Text without a zone gives nothing.
std::optional<QDateTime> APIService::readInternetDate(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    QString base = m.captured(1);
    // The pattern also lets a lower-case t through. It stands at index 10, right after the ten
    // characters of the date.
    base[10] = QLatin1Char('T');
    QDateTime t = QDateTime::fromString(base, Qt::ISODate);
    // The pattern counts digits only, so a month of 13 matches it and is turned away here.
    if (!t.isValid())
        return std::nullopt;
    const QString zone = m.captured(3);
    int offsetSeconds = 0;
    if (zone.compare(QLatin1String("z"), Qt::CaseInsensitive) != 0) {
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        const int hours = zone.mid(1, 2).toInt();
        const int minutes = zone.mid(4, 2).toInt();
        // An offset is an hour of the day and a minute of the hour; "+99:99" is no offset.
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = sign * (hours * 3600 + minutes * 60);
    }
    // The parsed text carried no zone, so its date and time are put together again with the offset
    // read above.
    t = QDateTime(t.date(), t.time(), Qt::OffsetFromUTC, offsetSeconds);
    // Digits after the third are cut and short fractions are padded on the right: ".5" is 500 ms,
    // ".123456" is 123 ms.
    if (const QString fraction = m.captured(2); !fraction.isEmpty())
        t = t.addMSecs(fraction.mid(1, 3).leftJustified(3, QLatin1Char('0')).toInt());
    return t.toUTC();
}

// An entry without a usable number or a readable createdAt is skipped, and the others are still
// returned.
std::vector<APIService::RecentCall> APIService::readRecentCalls(const QJsonValue& value)
{
    std::vector<RecentCall> calls;
    for (const QJsonValue& entry : value.toArray()) {
        const QJsonObject item = entry.toObject();
        const QString direction = text(item, "direction").toLower();
        const bool outgoing = direction.startsWith(QLatin1String("out"));
        // An outgoing call is listed under the number that was called. callerNumber steps in when
        // that member is not a string; an empty calleeNumber is a string, so its entry is dropped
        // below.
        QJsonValue number = item.value(QLatin1String(outgoing ? "calleeNumber" : "callerNumber"));
        if (!number.isString())
            number = item.value(QLatin1String("callerNumber"));
        if (!number.isString() || number.toString().isEmpty())
            continue;
        const QJsonValue created = item.value(QLatin1String("createdAt"));
        const std::optional<QDateTime> createdAt =
            created.isString() ? readInternetDate(created.toString()) : std::nullopt;
        if (!createdAt)
            continue;
        const QString status = text(item, "callStatus").toLower();
        RecentCall call;
        call.number = number.toString();
        call.outgoing = outgoing;
        // An outgoing call that ended in "no-answer" counts as missed too.
        call.missed = direction == QLatin1String("missed") || status == QLatin1String("missed")
            || status == QLatin1String("no-answer");
        call.createdAt = *createdAt;
        // One suggested call_back is enough to set the flag, so the search stops there.
        for (const QJsonValue& action : item.value(QLatin1String("suggestedActions")).toArray()) {
            const QJsonObject a = action.toObject();
            if (a.value(QLatin1String("kind")) == QLatin1String("call_back")
                && a.value(QLatin1String("status")) == QLatin1String("suggested")) {
                call.openCallBack = true;
                break;
            }
        }
        calls.push_back(call);
    }
    return calls;
}

// The three required members must be strings but may be empty, unlike the phone number in
// readContacts. A contactName of another type leaves the name unset and keeps the person.
std::vector<APIService::MeetingParticipant> APIService::readParticipants(const QJsonValue& value)
{
    std::vector<MeetingParticipant> people;
    for (const QJsonValue& item : value.toArray()) {
        const QJsonObject o = item.toObject();
        const QJsonValue sid = o.value(QLatin1String("callSid"));
        const QJsonValue phone = o.value(QLatin1String("phoneNumber"));
        const QJsonValue status = o.value(QLatin1String("status"));
        if (!sid.isString() || !phone.isString() || !status.isString())
            continue;
        MeetingParticipant p{sid.toString(), phone.toString(), std::nullopt, status.toString()};
        if (o.value(QLatin1String("contactName")).isString())
            p.contactName = o.value(QLatin1String("contactName")).toString();
        people.push_back(p);
    }
    return people;
}

} // namespace talvenor
