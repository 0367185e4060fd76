/*
 * Checks row by row what VoiceTokenReply::parse makes of a JSON reply: whether it yields a token,
 * and which voice engines come with it. Qt Test runs parse_data() first, then parse() once for
 * each row, so both must agree on column names and types. Where the voice part is absent or
 * unusable, the rows expect twilio alone, with present false.
 */
#include "services/VoiceTokenReply.h"

#include <QJsonDocument>
#include <QTest>

using namespace talvenor;

class VoiceTokenReplyTest : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("present");
        // Flattened to one string so that a single comparison covers membership, order and
        // repeats.
        QTest::addColumn<QString>("incoming"); // engines joined by ","
        QTest::addColumn<bool>("outgoingOwn");
        QTest::newRow("a token without voice") << QByteArray(R"({"token":"t1"})") << true << "t1" << false << "twilio" << false;
        QTest::newRow("an access token") << QByteArray(R"({"accessToken":"t2"})") << true << "t2" << false << "twilio" << false;
        QTest::newRow("an empty token is accepted") << QByteArray(R"({"token":""})") << true << "" << false << "twilio" << false;
        // The number under token fails the whole parse, although accessToken holds a usable
        // string. The remaining columns are fillers, since parse() returns before comparing them.
        QTest::newRow("a non-string token is not replaced") << QByteArray(R"({"token":5,"accessToken":"t"})") << false << ""
                                                           << false << "" << false;
        QTest::newRow("no token") << QByteArray(R"({"voice":{"incoming":["talvenor"]}})") << false << "" << false << "" << false;
        // The second talvenor, the unknown name and the number 3 are dropped without spoiling the
        // rest, leaving talvenor,twilio in first-seen order.
        QTest::newRow("engines in order without repeats")
            << QByteArray(R"({"token":"t","voice":{"incoming":["talvenor","twilio","talvenor","other",3],"outgoing":"talvenor"}})")
            << true << "t" << true << "talvenor,twilio" << true;
        QTest::newRow("another version") << QByteArray(R"({"token":"t","voice":{"v":2,"incoming":["talvenor"]}})") << true << "t"
                                         << false << "twilio" << false;
        QTest::newRow("a boolean version") << QByteArray(R"({"token":"t","voice":{"v":true,"incoming":["talvenor"]}})") << true
                                           << "t" << false << "twilio" << false;
        // JSON has a single number type, so 1.0 must pass as 1, while 2 and true above lose the
        // voice part.
        QTest::newRow("version 1.0") << QByteArray(R"({"token":"t","voice":{"v":1.0,"incoming":["talvenor"]}})") << true << "t"
                                     << true << "talvenor" << false;
        // Names match case-sensitively, so no entry is recognised and the fallback applies.
        QTest::newRow("no known engine") << QByteArray(R"({"token":"t","voice":{"incoming":["TALVENOR"]}})") << true << "t"
                                         << false << "twilio" << false;
        QTest::newRow("an empty list") << QByteArray(R"({"token":"t","voice":{"incoming":[]}})") << true << "t" << false
                                       << "twilio" << false;
        QTest::newRow("incoming is not a list") << QByteArray(R"({"token":"t","voice":{"incoming":"twilio"}})") << true << "t"
                                                << false << "twilio" << false;
    }
    void parse()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, parsed);
        QFETCH(QString, token);
        QFETCH(bool, present);
        QFETCH(QString, incoming);
        QFETCH(bool, outgoingOwn);
        const auto reply = VoiceTokenReply::parse(QJsonDocument::fromJson(json).object());
        QCOMPARE(reply.has_value(), parsed);
        if (!parsed)
            return;
        QCOMPARE(reply->token, token);
        QCOMPARE(reply->voice.present, present);
        QStringList names;
        // Any engine other than twilio prints as talvenor; a third one would need its own name
        // here.
        for (const auto e : reply->voice.incoming)
            names << (e == VoiceEngine::twilio ? "twilio" : "talvenor");
        QCOMPARE(names.join(','), incoming);
        QCOMPARE(reply->voice.outgoing == VoiceEngine::talvenor, outgoingOwn);
    }
};

QTEST_GUILESS_MAIN(VoiceTokenReplyTest)
#include "VoiceTokenReplyTest.moc"
