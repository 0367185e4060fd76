// The matching key of phone numbers, contact names and order, and the ranking of recent
// callers into suggestions.

#include "phone/ContactRanking.h"

#include <QLocale>
#include <QTest>

#include <cmath>

using namespace talvenor;
using namespace talvenor::ContactRanking;
using Contact = APIService::Contact;
using Call = APIService::RecentCall;

namespace {

// A fixed instant in UTC, so that ages, scores and texts do not depend on when or where the tests
// run.
const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);

// Works in whole milliseconds. A negative number of hours gives a time after now, which
// futureCallsWeighMore() relies on.
QDateTime hoursAgo(double hours)
{
    return now.addMSecs(-qint64(hours * 3600.0 * 1000.0));
}

// With the defaults this is an incoming call that was answered, the kind that weighs 0.9 in
// edges().
Call call(const QString& number, double hours, bool outgoing = false, bool missed = false, bool callBack = false)
{
    return Call{number, outgoing, missed, hoursAgo(hours), callBack};
}

} // namespace

class ContactRankingTest : public QObject {
    Q_OBJECT

private slots:
    // Sorting and relative times follow the locale, so it is fixed once before the first test.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void key_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("key");
        // The digits are 14155550123 and the last eight are 55550123, so the key still includes
        // one digit of the area code.
        QTest::newRow("country code, blanks, brackets and 11 digits give the last 8") << "+1 (415) 555-0123"
                                                                                     << "55550123";
        QTest::newRow("seven digits and a hyphen give those seven") << "555-0123"
                                                                    << "5550123";
        QTest::newRow("exactly eight digits stay") << "55500101"
                                                   << "55500101";
        QTest::newRow("no digits give the empty key") << "call me"
                                                      << "";
        QTest::newRow("empty") << ""
                               << "";
        // The key keeps such digits as they were written and does not turn them into 0 to 9.
        QTest::newRow("digits of another script count") << QString::fromUtf8("\u0665\u0665\u0665-\u0660\u0661")
                                                        << QString::fromUtf8("\u0665\u0665\u0665\u0660\u0661");
        QTest::newRow("full-width digits count") << QString::fromUtf8("\uFF11\uFF12\uFF13")
                                                 << QString::fromUtf8("\uFF11\uFF12\uFF13");
    }
    void key()
    {
        QFETCH(QString, number);
        QFETCH(QString, key);
        QCOMPARE(contactKey(number), key);
    }

    void name_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("name");
        // Both sides are reduced to a key: 37255500101 and "+372 5550 0101" each give 55500101.
        QTest::newRow("bare digits match a written-out number") << "37255500101"
                                                                << "Mari";
        QTest::newRow("same last eight digits match") << "0055500101"
                                                      << "Mari";
        // Contact 2 has an empty number and so the same empty key as "nobody". Without a rule for
        // the empty key, a caller with no digits would be called "No number".
        QTest::newRow("an empty key matches nobody, not even an empty number") << "nobody"
                                                                               << "";
        // Contacts 3 and 4 share the key 55500102. The search ends at contact 3, so "Later" is not
        // used although it has a name.
        QTest::newRow("the first match has no name: none, the later one is not asked") << "+372 5550 0102"
                                                                                       << "";
        QTest::newRow("an empty name is none") << "5550 0103"
                                               << "";
        QTest::newRow("no match") << "999"
                                  << "";
    }
    void name()
    {
        QFETCH(QString, number);
        QFETCH(QString, name);
        const std::vector<Contact> contacts{
            {"1", "+372 5550 0101", QString("Mari")}, {"2", "", QString("No number")},
            {"3", "5550-0102", std::nullopt},        {"4", "+372 55500102", QString("Later")},
            {"5", "55500103", QString("")},
        };
        const std::optional<QString> found = contactName(number, contacts);
        QCOMPARE(found.value_or(QString()), name);
        // value_or() makes a missing name and an empty one look alike, so this line checks that a
        // contact with an empty name gives no value at all.
        QCOMPARE(found.has_value(), !name.isEmpty());
    }

    void sortByDisplayName()
    {
        // The ids tell apart entries whose names are equal but for case. "bob" has to come before
        // "Carl", which a plain comparison of character codes would reverse, and "+111" and "+999"
        // come before the letters.
        std::vector<Contact> contacts{
            {"b", "1", QString("bob")},   {"A", "2", QString("Alice")}, {"n", "+999", std::nullopt},
            {"c", "3", QString("Carl")},  {"e", "+111", QString("")},   {"A2", "4", QString("ALICE")},
            {"a3", "5", QString("alice")},
        };
        sortContacts(contacts);
        QStringList order;
        for (const Contact& c : contacts)
            order << c.id;
        // Numbers stand in for missing or empty names; equal names without regard to case
        // keep the backend's order.
        QCOMPARE(order, (QStringList{"e", "n", "A", "A2", "a3", "b", "c"}));
    }

    // Takes the score apart by hand. A call's weight halves every 48 hours: the outgoing call
    // gives 1.0 * 0.5 and the answered one 0.9 * 0.25, together 0.725. The remaining 1.268 equals
    // 0.8 * log2(3) for two calls; for a single call 0.8 * log2(2) is the 0.8 used in edges().
    void workedExamples()
    {
        // An outgoing call two days old and an answered one four days old from the same person.
        const std::vector<ScoredPerson> two =
            scoreRecentCallers({call("+1 415 555 0123", 48, true), call("4155550123", 96)}, {}, now);
        // Both spellings end in 55550123, so they count as one person.
        QCOMPARE(two.size(), size_t(1));
        QVERIFY2(std::abs(two[0].score - 1.993) < 0.001, qPrintable(QString::number(two[0].score)));
        // The number is shown as the two-day-old call wrote it; that call is the latest one and
        // also the first in the list.
        QCOMPARE(two[0].person.number, QString("+1 415 555 0123"));
        QCOMPARE(two[0].person.calls, 2);
        QCOMPARE(two[0].person.lastAt, hoursAgo(48));
        QCOMPARE(two[0].person.reason, "2 calls \u00B7 last " + relativeTime(hoursAgo(48), now));

        // A missed call an hour old with an open call-back suggestion.
        const std::vector<ScoredPerson> back = scoreRecentCallers({call("555 0199", 1, false, true, true)}, {}, now);
        QCOMPARE(back.size(), size_t(1));
        // 0.6 * 2^(-1/48) is about 0.591. With 0.8 for one call, 1.5 for a recent missed call and
        // 5 for the call-back, that makes 7.891.
        QVERIFY2(std::abs(back[0].score - 7.89) < 0.01, qPrintable(QString::number(back[0].score)));
        // The call was also missed, but the call-back is the reason that gets shown.
        QCOMPARE(back[0].person.reason, QString("Call back"));
    }

    // Each pair of rows stands on both sides of a limit: 48 hours for the missed bonus and 72
    // hours for the call-back. Past the first limit the text still says "Missed"; past the second
    // it falls back to counting calls.
    void edges_data()
    {
        QTest::addColumn<double>("hours");
        QTest::addColumn<bool>("missed");
        QTest::addColumn<bool>("callBack");
        QTest::addColumn<double>("bonus");
        QTest::addColumn<QString>("reasonStart");
        QTest::newRow("missed 47 hours ago gets the bonus") << 47.0 << true << false << 1.5 << "Missed ";
        QTest::newRow("missed 49 hours ago does not") << 49.0 << true << false << 0.0 << "Missed ";
        QTest::newRow("call-back on a call 71 hours old counts") << 71.0 << false << true << 5.0 << "Call back";
        QTest::newRow("call-back on a call 73 hours old does not") << 73.0 << false << true << 0.0
                                                                   << "1 call \u00B7 last ";
    }
    void edges()
    {
        QFETCH(double, hours);
        QFETCH(bool, missed);
        QFETCH(bool, callBack);
        QFETCH(double, bonus);
        QFETCH(QString, reasonStart);
        const std::vector<ScoredPerson> people =
            scoreRecentCallers({call("5550100", hours, false, missed, callBack)}, {}, now);
        QCOMPARE(people.size(), size_t(1));
        const double weight = missed ? 0.6 : 0.9;
        // 172800 s is the 48-hour half-life. A call missed 47 hours ago gives 0.6 * 0.507 + 0.8 +
        // 1.5, about 2.604; at 49 hours it is 0.6 * 0.493 + 0.8, about 1.096.
        const double expected = weight * std::exp2(-hours * 3600.0 / 172800.0) + 0.8 + bonus;
        QVERIFY2(std::abs(people[0].score - expected) < 1e-9, qPrintable(QString::number(people[0].score)));
        QVERIFY(people[0].person.reason.startsWith(reasonStart));
        // "Call back" stands without a time, so the full text is compared just for the other
        // reasons.
        if (reasonStart != "Call back")
            QCOMPARE(people[0].person.reason, reasonStart + relativeTime(hoursAgo(hours), now));
    }

    void reasonsCountCalls()
    {
        const auto one = rankSuggested({call("5550100", 5)}, {}, now);
        QVERIFY(one[0].reason.startsWith("1 call \u00B7 last "));
        const auto two = rankSuggested({call("5550100", 5), call("555 0100", 7, true)}, {}, now);
        QVERIFY(two[0].reason.startsWith("2 calls \u00B7 last "));
        // The latest call decides: an earlier missed call does not make it a missed reason.
        const auto latestAnswered = rankSuggested({call("5550100", 9, false, true), call("5550100", 2)}, {}, now);
        QVERIFY(latestAnswered[0].reason.startsWith("2 calls"));
        QCOMPARE(latestAnswered[0].lastAt, hoursAgo(2));
    }

    void atMostSixBestFirst()
    {
        std::vector<Call> calls;
        // Gives ten different numbers, 5550100 to 5550109, aged 10 to 100 hours. They are alike in
        // kind and count, so age alone sets the order.
        for (int i = 0; i < 10; ++i)
            calls.push_back(call(QString("55501%1").arg(i, 2, 10, QChar('0')), 10.0 * (i + 1)));
        const auto people = rankSuggested(calls, {}, now);
        QCOMPARE(people.size(), size_t(6));
        // Older calls weigh less: the six newest callers, newest first.
        for (int i = 0; i < 6; ++i)
            QCOMPARE(people[size_t(i)].number, QString("55501%1").arg(i, 2, 10, QChar('0')));
        QVERIFY(rankSuggested({}, {}, now).empty());
        // Neither number has a digit. Such callers are dropped, not gathered into one person under
        // the empty key.
        QVERIFY(rankSuggested({call("private", 1), call("", 2)}, {}, now).empty());
    }

    // The age is not cut off at zero. An outgoing call 48 hours ahead weighs 1.0 * 2^1 = 2.0, and
    // one call adds 0.8.
    void futureCallsWeighMore()
    {
        const auto people = scoreRecentCallers({call("5550100", -48, true)}, {}, now);
        QCOMPARE(people.size(), size_t(1));
        QVERIFY(std::abs(people[0].score - (2.0 + 0.8)) < 1e-9);
    }

    void callsDatedBeforeTheFirstYearKeepTheirNumber_data()
    {
        QTest::addColumn<QDateTime>("at");
        // A reply's "0001-01-01T00:00:00+01:00" reads as the last hour of the year before 1.
        QTest::newRow("before the first year") << QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).addSecs(-3600);
        QTest::newRow("the first instant of year 1") << QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    }
    // By the formula in edges() a call some two thousand years old has a weight that underflows to
    // zero. The caller must still be listed, with the time unchanged.
    void callsDatedBeforeTheFirstYearKeepTheirNumber()
    {
        QFETCH(QDateTime, at);
        const auto people = rankSuggested({Call{"+15550100", false, false, at, false}}, {}, now);
        QCOMPARE(people.size(), size_t(1));
        QCOMPARE(people[0].number, QString("+15550100"));
        QCOMPARE(people[0].lastAt, at);
        QCOMPARE(people[0].calls, 1);
    }

    void namesFromContacts()
    {
        const std::vector<Contact> contacts{
            {"1", "+372 5550 0101", std::nullopt}, // first with this key, without a name
            {"2", "55500101", QString("Mari")},
            {"3", "5550 0202", QString("Jaan")},
        };
        // The first caller has the key of contacts 1 and 2 and stays nameless, because contact 1
        // is found first. The second is older and weighs less, so the order of the result is
        // known.
        const auto people = rankSuggested({call("0055500101", 1, true), call("55500202", 30)}, contacts, now);
        QCOMPARE(people.size(), size_t(2));
        QCOMPARE(people[0].name, std::nullopt);
        QCOMPARE(people[1].name, std::optional<QString>("Jaan"));
    }

    void relativeTimeHasItsParts()
    {
        // The words are the locale's; the amount and the direction are ours to check.
        const QString past = relativeTime(hoursAgo(48), now);
        const QString future = relativeTime(now.addDays(2), now);
        QVERIFY(!past.isEmpty());
        QVERIFY(past.contains('2'));
        QVERIFY(future.contains('2'));
        // Both texts contain a 2, so the difference between them has to be the direction.
        QVERIFY(past != future);
        QVERIFY(relativeTime(hoursAgo(3), now).contains('3'));
        QVERIFY(relativeTime(hoursAgo(3), now) != past);
    }
};

QTEST_GUILESS_MAIN(ContactRankingTest)
#include "ContactRankingTest.moc"
