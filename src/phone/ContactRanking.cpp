/*
 * Turns recent calls and saved contacts into names and ranked suggestions, joining the two by the
 * last eight numeric characters of the phone number. scoreRecentCallers tallies the calls per key,
 * adds the contact's name and a reason line, and sorts by score; rankSuggested keeps the front of
 * that list. Nothing is remembered between calls, and the present time comes in as `now` instead
 * of being read from a clock.
 */
#include "phone/ContactRanking.h"

#include <QCollator>
#include <QHash>
#include <QLocale>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace talvenor::ContactRanking {

namespace {

constexpr double halfLifeSeconds = 172800.0;    // a call's weight halves every two days
constexpr double missedBonusSeconds = 172800.0; // a missed call counts extra for two days
constexpr double callBackSeconds = 259200.0;    // a call-back suggestion counts for three days

QString displayName(const APIService::Contact& c)
{
    return c.name && !c.name->isEmpty() ? *c.name : c.phoneNumber;
}

// Running tally for one key. lastAt, lastMissed and number change together, so they describe the
// same call: the latest seen so far.
struct Entry {
    double score = 0;
    int count = 0;
    QDateTime lastAt = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC); // the distant past
    bool lastMissed = false;
    bool callBack = false;
    QString number;
};

} // namespace

// Comparing only the tail lets a number with a country code match its local form: "+1 202 555
// 0143" and "(202) 555-0143" both give "25550143".
QString contactKey(const QString& number)
{
    QString digits;
    // By code point, so numerals outside the basic plane count too.
    for (const char32_t c : number.toUcs4())
        if (QChar::isNumber(c))
            digits += QString::fromUcs4(&c, 1);
    // Counted in code points, because a digit outside the basic plane takes two QChars and cutting
    // the string itself could split one.
    const QList<uint> codes = digits.toUcs4();
    if (codes.size() <= 8)
        return digits;
    QString last;
    for (qsizetype i = codes.size() - 8; i < codes.size(); ++i) {
        const char32_t c = codes[i];
        last += QString::fromUcs4(&c, 1);
    }
    return last;
}

std::optional<QString> contactName(const QString& number, const std::vector<APIService::Contact>& contacts)
{
    const QString key = contactKey(number);
    if (key.isEmpty())
        return std::nullopt;
    for (const APIService::Contact& c : contacts) {
        if (contactKey(c.phoneNumber) != key)
            continue;
        if (c.name && !c.name->isEmpty())
            return c.name;
        // The first contact with this key settles the answer: when it has no name, a later contact
        // with the same key is not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

void sortContacts(std::vector<APIService::Contact>& contacts)
{
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(contacts.begin(), contacts.end(), [&](const APIService::Contact& a, const APIService::Contact& b) {
        return collator.compare(displayName(a), displayName(b)) < 0;
    });
}

QString relativeTime(const QDateTime& at, const QDateTime& now)
{
    // Like the desktop's own relative dates: the largest unit that fits, whole units.
    const double seconds = double(now.msecsTo(at)) / 1000.0; // negative in the past
    const double magnitude = std::abs(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double amount = magnitude;
    // Years count as 365 days and months as 30. Ten days is below a month, so it becomes 10 / 7 =
    // 1.43 weeks and is told as 1 week.
    if (magnitude >= 365.0 * 86400.0) {
        unit = UDAT_REL_UNIT_YEAR;
        amount = magnitude / (365.0 * 86400.0);
    } else if (magnitude >= 30.0 * 86400.0) {
        unit = UDAT_REL_UNIT_MONTH;
        amount = magnitude / (30.0 * 86400.0);
    } else if (magnitude >= 7.0 * 86400.0) {
        unit = UDAT_REL_UNIT_WEEK;
        amount = magnitude / (7.0 * 86400.0);
    } else if (magnitude >= 86400.0) {
        unit = UDAT_REL_UNIT_DAY;
        amount = magnitude / 86400.0;
    } else if (magnitude >= 3600.0) {
        unit = UDAT_REL_UNIT_HOUR;
        amount = magnitude / 3600.0;
    } else if (magnitude >= 60.0) {
        unit = UDAT_REL_UNIT_MINUTE;
        amount = magnitude / 60.0;
    }
    // Rounded down before the sign is put back: 90 seconds ago gives 1.5, then 1, then -1 minute.
    // Flooring -1.5 directly would give -2.
    amount = std::floor(amount);
    if (seconds < 0)
        amount = -amount;

    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(QLocale().name().toUtf8().constData());
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) {
        // Reset first, because ICU functions return without doing anything when the status they
        // are given already holds a failure.
        status = U_ZERO_ERROR;
        icu::RelativeDateTimeFormatter fallback(icu::Locale::getRoot(), status);
        if (U_FAILURE(status))
            return {};
        icu::UnicodeString text;
        fallback.formatNumeric(amount, unit, text, status);
        return U_FAILURE(status) ? QString() : QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
    }
    icu::UnicodeString text;
    formatter.formatNumeric(amount, unit, text, status);
    if (U_FAILURE(status))
        return {};
    // Both string types hold UTF-16, so the units are copied over as they are.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// A person's score is the sum of their calls' fading weights, plus 0.8 * log2(calls + 1), plus the
// call-back and missed bonuses. One outgoing call two days old scores 0.5 + 0.8 = 1.3; three of
// them score 1.5 + 1.6 = 3.1, so repeated calls help less and less through the second term.
std::vector<ScoredPerson> scoreRecentCallers(const std::vector<APIService::RecentCall>& calls,
                                             const std::vector<APIService::Contact>& contacts, const QDateTime& now)
{
    QHash<QString, Entry> tallies;
    for (const APIService::RecentCall& call : calls) {
        const QString key = contactKey(call.number);
        // A number without numerals has no key; tallying it would merge all such callers into one
        // person.
        if (key.isEmpty())
            continue;
        const double age = double(call.createdAt.msecsTo(now)) / 1000.0;
        // Outgoing is tested first, so a call marked both outgoing and missed weighs 1.0.
        const double weight = call.outgoing ? 1.0 : call.missed ? 0.6 : 0.9;
        // value() returns a copy, or a fresh Entry for a new key; the changes last only because
        // insert() puts it back below.
        Entry entry = tallies.value(key);
        entry.score += weight * std::exp2(-age / halfLifeSeconds);
        // A person's first call always counts as their latest so far, however far back
        // the reply dates it: otherwise they would be suggested without a number.
        if (entry.count == 0 || call.createdAt > entry.lastAt) {
            entry.lastAt = call.createdAt;
            entry.lastMissed = call.missed;
            entry.number = call.number;
        }
        entry.count += 1;
        // One open call-back younger than three days is enough, and no other call of the same
        // person clears it.
        if (age < callBackSeconds && call.openCallBack)
            entry.callBack = true;
        tallies.insert(key, entry);
    }

    QHash<QString, QString> names;
    for (const APIService::Contact& c : contacts) {
        const QString key = contactKey(c.phoneNumber);
        // The first contact with a key wins even when it has no name, which keeps this in step
        // with contactName().
        if (!names.contains(key))
            names.insert(key, c.name.value_or(QString()));
    }

    std::vector<ScoredPerson> scored;
    for (auto it = tallies.cbegin(); it != tallies.cend(); ++it) {
        const Entry& e = it.value();
        double score = e.score + 0.8 * std::log2(double(e.count) + 1.0);
        if (e.callBack)
            score += 5.0;
        // Looks at the latest call alone: a missed call followed by a newer answered one earns
        // nothing here.
        if (e.lastMissed && double(e.lastAt.msecsTo(now)) / 1000.0 < missedBonusSeconds)
            score += 1.5;
        const QString when = relativeTime(e.lastAt, now);
        QString reason;
        if (e.callBack)
            reason = QStringLiteral("Call back");
        else if (e.lastMissed)
            reason = QStringLiteral("Missed ") + when;
        else
            reason = QString::number(e.count) + QStringLiteral(" call") + (e.count == 1 ? QString() : QStringLiteral("s"))
                     + QStringLiteral(" \u00B7 last ") + when;
        const QString name = names.value(it.key());
        SuggestedPerson person{e.number, name.isEmpty() ? std::nullopt : std::optional<QString>(name), e.count,
                               e.lastAt, reason};
        scored.push_back({score, std::move(person)});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return scored;
}

std::vector<SuggestedPerson> rankSuggested(const std::vector<APIService::RecentCall>& calls,
                                           const std::vector<APIService::Contact>& contacts, const QDateTime& now)
{
    std::vector<SuggestedPerson> people;
    for (ScoredPerson& scored : scoreRecentCallers(calls, contacts, now)) {
        if (int(people.size()) == maxSuggestions)
            break;
        // The scored list is a temporary that lives for this loop alone, so its people can be
        // moved out.
        people.push_back(std::move(scored.person));
    }
    return people;
}

} // namespace talvenor::ContactRanking
