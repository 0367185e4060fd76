// The backend's replies about people: the contacts list, the recent calls the suggestions
// are ranked from, and the participants of a call or a meeting line. An object is a whole
// GraphQL reply ({"data": {...}}); an array is fed to every reader as the list itself.

#include "FuzzCheck.h"
#include "phone/ContactRanking.h"
#include "services/APIService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>

using namespace talvenor;

namespace {

using Contact = APIService::Contact;
using RecentCall = APIService::RecentCall;
using Participant = APIService::MeetingParticipant;

// A missing key or a value of the wrong type doesn't stop the lookup: for {"data": 5}, toObject()
// gives an empty object and the result is an undefined value, which the readers then have to cope
// with.
QJsonValue dataMember(const QJsonObject& reply, const char* key)
{
    return reply.value(QLatin1String("data")).toObject().value(QLatin1String(key));
}

// Reads the list, writes the accepted contacts back in the reply's form and reads them again, then
// runs the ranking helpers over them. The result is in the reader's order, for checkRecentCalls to
// take names from.
std::vector<Contact> checkContacts(const QJsonValue& value)
{
    const std::vector<Contact> contacts = APIService::readContacts(value);
    // toArray() is empty for a value that isn't an array, so this also requires the reader to
    // return nothing for one.
    FUZZ_CHECK(contacts.size() <= size_t(value.toArray().size()));
    QJsonArray written;
    for (const Contact& c : contacts) {
        FUZZ_CHECK(!c.phoneNumber.isEmpty());
        QJsonObject o{{QStringLiteral("id"), c.id}, {QStringLiteral("phoneNumber"), c.phoneNumber}};
        // The key is left out when there is no name, so an absent name has to read back as absent.
        if (c.name)
            o.insert(QStringLiteral("name"), *c.name);
        written.append(o);
    }
    FUZZ_CHECK(APIService::readContacts(written) == contacts);

    // What the program does with them: the display order keeps every contact, and a
    // name found for a number is a contact's own, never empty.
    std::vector<Contact> sorted = contacts;
    // Sorting works in place, so it gets a copy; the original order is still needed for the
    // comparison and the return value.
    ContactRanking::sortContacts(sorted);
    FUZZ_CHECK(sorted.size() == contacts.size());
    // Equal sizes alone would miss a swap among duplicates: A, A, B turned into A, B, B still has
    // three entries, but A is counted once instead of twice.
    for (const Contact& c : contacts)
        FUZZ_CHECK(std::count(sorted.begin(), sorted.end(), c) == std::count(contacts.begin(), contacts.end(), c));
    for (const Contact& c : contacts) {
        const QString key = ContactRanking::contactKey(c.phoneNumber);
        // Counted in code points, since a character outside the basic plane takes two UTF-16 units
        // and would make size() too large.
        FUZZ_CHECK(key.toUcs4().size() <= 8);
        const std::optional<QString> name = ContactRanking::contactName(c.phoneNumber, contacts);
        // A number that yields no key must match nobody; otherwise all such numbers would share
        // one contact's name.
        if (key.isEmpty())
            FUZZ_CHECK(!name);
        if (name)
            FUZZ_CHECK(!name->isEmpty() && std::any_of(contacts.begin(), contacts.end(),
                                                       [&](const Contact& o) { return o.name == name; }));
    }
    return contacts;
}

// Rebuilds a reply from the calls that were read and expects the same calls from it, then checks
// the ranking made from them and the contacts.
void checkRecentCalls(const QJsonValue& value, const std::vector<Contact>& contacts)
{
    const std::vector<RecentCall> calls = APIService::readRecentCalls(value);
    FUZZ_CHECK(calls.size() <= size_t(value.toArray().size()));
    QJsonArray written;
    bool writable = true;
    for (const RecentCall& call : calls) {
        FUZZ_CHECK(!call.number.isEmpty());
        FUZZ_CHECK(call.createdAt.isValid() && call.createdAt.timeSpec() == Qt::UTC);
        // The reply's form has four-digit years only.
        writable = writable && call.createdAt.date().year() >= 1 && call.createdAt.date().year() <= 9999;
        // openCallBack is a single flag in the record but a list in the reply: one suggested
        // call_back action stands for true, an empty list for false.
        QJsonArray actions;
        if (call.openCallBack)
            actions.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("call_back")},
                                       {QStringLiteral("status"), QStringLiteral("suggested")}});
        // The direction decides which key holds the other party's number, calleeNumber for
        // outgoing calls and callerNumber for the rest. A status other than missed is written as
        // completed, as the record keeps only that distinction.
        written.append(QJsonObject{
            {QStringLiteral("direction"), call.outgoing ? QStringLiteral("outbound") : QStringLiteral("inbound")},
            {call.outgoing ? QStringLiteral("calleeNumber") : QStringLiteral("callerNumber"), call.number},
            {QStringLiteral("callStatus"), call.missed ? QStringLiteral("missed") : QStringLiteral("completed")},
            {QStringLiteral("createdAt"), call.createdAt.toString(Qt::ISODateWithMs)},
            {QStringLiteral("suggestedActions"), actions}});
    }
    // One call outside the year range skips the comparison for the whole list.
    if (writable)
        FUZZ_CHECK(APIService::readRecentCalls(written) == calls);

    // The suggestions ranked from them: at most six, each one of the calls' numbers, with
    // its calls counted and a reason to show. (Bounded: each person formats a time.)
    if (calls.size() > 24)
        return;
    // A fixed time rather than the clock, so a saved input gives the same ranking whenever it is
    // replayed.
    const QDateTime now(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);
    const std::vector<SuggestedPerson> people = ContactRanking::rankSuggested(calls, contacts, now);
    FUZZ_CHECK(people.size() <= size_t(ContactRanking::maxSuggestions));
    for (const SuggestedPerson& person : people) {
        FUZZ_CHECK(!person.number.isEmpty());
        // Number and time must match in the same call; a time borrowed from another person's call
        // fails here.
        FUZZ_CHECK(std::any_of(calls.begin(), calls.end(), [&](const RecentCall& c) {
            return c.number == person.number && c.createdAt == person.lastAt;
        }));
        FUZZ_CHECK(person.calls >= 1 && person.calls <= int(calls.size()));
        FUZZ_CHECK(!person.reason.isEmpty());
        if (person.name)
            FUZZ_CHECK(!person.name->isEmpty());
    }
}

// Same round trip for participants, with contactName written only when present.
void checkParticipants(const QJsonValue& value)
{
    const std::vector<Participant> people = APIService::readParticipants(value);
    FUZZ_CHECK(people.size() <= size_t(value.toArray().size()));
    QJsonArray written;
    for (const Participant& p : people) {
        QJsonObject o{{QStringLiteral("callSid"), p.callSid},
                      {QStringLiteral("phoneNumber"), p.phoneNumber},
                      {QStringLiteral("status"), p.status}};
        if (p.contactName)
            o.insert(QStringLiteral("contactName"), *p.contactName);
        written.append(o);
    }
    FUZZ_CHECK(APIService::readParticipants(written) == people);
}

} // namespace

// Input that doesn't parse leaves a null document, neither object nor array, and is passed over
// without a check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject()) {
        const QJsonObject reply = document.object();
        const std::vector<Contact> contacts = checkContacts(dataMember(reply, "contacts"));
        // Unlike the other members, recordings is an object that holds its list under "items".
        checkRecentCalls(dataMember(reply, "recordings").toObject().value(QLatin1String("items")), contacts);
        checkParticipants(dataMember(reply, "callParticipants"));
        checkParticipants(dataMember(reply, "meetingParticipants"));
    } else if (document.isArray()) {
        const std::vector<Contact> contacts = checkContacts(document.array());
        checkRecentCalls(document.array(), contacts);
        checkParticipants(document.array());
    }
    return 0;
}
