// The script texts sent to the voice page, checked by running them: each text is
// evaluated by Node.js against stand-in page functions that report the arguments they
// received, so escaping faults show up as changed or broken arguments.

#include "foundation/Log.h"
#include "phone/VoicePage.h"
#include "phone/VoicePageText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;

namespace {

// Evaluates the script after defining window.<name> for every page function as a recorder;
// answers the JSON list of calls [[function, args...], ...].
QJsonArray runInNode(const QString& script)
{
    // The script reaches the prelude as process.argv[1], because with -e the first extra argument
    // follows the executable path directly. The direct eval can see the prelude's window, so a
    // call in the script lands in a recorder. Its completion value is reported too, which is how
    // the trailing "undefined" in each script gets checked.
    const QString prelude = QStringLiteral(
        "const calls = []; const window = {};"
        "for (const f of ['tvRegister','tvSetMic','tvConnect','tvMeetingAudio','tvSetMuted','tvHangUp'])"
        "  window[f] = (...args) => { calls.push([f, ...args]); };"
        "const value = eval(process.argv[1]);"
        "console.log(JSON.stringify({calls, undefinedValue: value === undefined}));");
    QProcess node;
    // The script is an argument of its own and no shell is involved, so its quotes and backslashes
    // reach Node.js without another layer of escaping.
    node.start(QStringLiteral("node"), {QStringLiteral("-e"), prelude, script});
    // A failure is answered as a list holding one text. A list of recorded calls holds arrays, and
    // an empty list means no calls, so a failed run equals no expected result and its reason shows
    // up in the comparison.
    if (!node.waitForFinished(30000) || node.exitCode() != 0)
        return {QStringLiteral("node failed: ") + QString::fromUtf8(node.readAllStandardError())};
    const QJsonObject result = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
    // Output that is not a JSON object ends here as well: the parsed object is then empty, and the
    // missing value reads as false.
    if (!result.value(QStringLiteral("undefinedValue")).toBool())
        return {QStringLiteral("the script's value was not undefined")};
    return result.value(QStringLiteral("calls")).toArray();
}

} // namespace

class VoicePageScriptsTest : public QObject {
    Q_OBJECT

private slots:
    // Each row passes through two levels of escaping, the C++ literal and the script. In the
    // backslash row the text is a\b\\c with three backslashes, and the expected script holds six.
    void stringArgumentsArriveUnchanged_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expectedScript");
        QTest::newRow("plain token") << "abc.def" << "window.tvRegister([\"abc.def\"][0]); undefined";
        QTest::newRow("double quotes") << "say \"hi\"" << "window.tvRegister([\"say \\\"hi\\\"\"][0]); undefined";
        QTest::newRow("single quotes") << "it's" << "window.tvRegister([\"it's\"][0]); undefined";
        QTest::newRow("backslashes") << "a\\b\\\\c" << "window.tvRegister([\"a\\\\b\\\\\\\\c\"][0]); undefined";
        // The script spells the closing tag as <\/script>. JavaScript reads \/ as a plain slash,
        // so the page function still receives the original text.
        QTest::newRow("forward slashes are escaped") << "a/b</script>"
                                                     << "window.tvRegister([\"a\\/b<\\/script>\"][0]); undefined";
        QTest::newRow("line breaks") << "one\ntwo\r\tthree" << "window.tvRegister([\"one\\ntwo\\r\\tthree\"][0]); undefined";
        QTest::newRow("empty text") << "" << "window.tvRegister([\"\"][0]); undefined";
        // The empty expected text switches off the exact comparison in the test, so this row is
        // judged by the round trip alone. It covers a two-byte letter, a character that takes a
        // surrogate pair in UTF-16, and U+2028.
        QTest::newRow("non-ASCII and a line separator") << QStringLiteral("Mikrofon \u00e9 \U0001F3A4 \u2028")
                                                        << QString();
    }

    void stringArgumentsArriveUnchanged()
    {
        QFETCH(QString, text);
        QFETCH(QString, expectedScript);
        const auto script = VoicePageScripts::stringCall(QStringLiteral("tvRegister"), text);
        // The result may be empty, so it has to be checked before the dereferences below.
        QVERIFY(script);
        if (!expectedScript.isEmpty())
            QCOMPARE(*script, expectedScript);
        const QJsonArray calls = runInNode(*script);
        // One recorded call is an array of the function name followed by its arguments. The outer
        // parentheses keep the commas inside the braces from being read as separate macro
        // arguments.
        QCOMPARE(calls, (QJsonArray{QJsonArray{QStringLiteral("tvRegister"), text}}));
    }

    void connectSendsTokenAndParameters()
    {
        // QVariantMap keeps its keys sorted, and upper case sorts before lower case, so "To" comes
        // ahead of "meetingConference" in the expected script whatever the order written here.
        const QVariantMap params{{QStringLiteral("To"), QStringLiteral("+15550100")},
                                 {QStringLiteral("meetingConference"), QStringLiteral("room/1 \"x\"")}};
        const auto script = VoicePageScripts::connectCall(QStringLiteral("tok\"en/"), params);
        QVERIFY(script);
        QCOMPARE(*script, QStringLiteral("window.tvConnect([\"tok\\\"en\\/\"][0], "
                                         "{\"To\":\"+15550100\",\"meetingConference\":\"room\\/1 \\\"x\\\"\"}); undefined"));
        const QJsonArray calls = runInNode(*script);
        QCOMPARE(calls, (QJsonArray{QJsonArray{QStringLiteral("tvConnect"), QStringLiteral("tok\"en/"),
                                               QJsonObject::fromVariantMap(params)}}));
        // Parameter values must be text. A number is not converted to "5"; no script is made at
        // all.
        QVERIFY(!VoicePageScripts::connectCall(QStringLiteral("t"), {{QStringLiteral("n"), 5}}));
    }

    void fixedForms_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        QTest::newRow("true") << VoicePageScripts::boolCall(QStringLiteral("tvSetMuted"), true)
                              << "window.tvSetMuted(true); undefined";
        // This name is not among the prelude's recorders, which does no harm because these rows
        // compare the script text and do not run it.
        QTest::newRow("false") << VoicePageScripts::boolCall(QStringLiteral("tvPhoneTap"), false)
                               << "window.tvPhoneTap(false); undefined";
        QTest::newRow("guarded") << VoicePageScripts::guardedCall(QStringLiteral("tvHangUp"))
                                 << "window.tvHangUp && window.tvHangUp(); undefined";
        // The helper puts the base64 text between the quotes as it stands. The eight characters
        // given here are themselves treated as raw bytes and encoded once, which gives the twelve
        // characters expected. Base64 has no quote or backslash, so nothing needs escaping.
        QTest::newRow("meeting audio") << VoicePageScripts::meetingAudioCall(QByteArray("AAEC/w==").toBase64())
                                       << "window.tvMeetingAudio('QUFFQy93PT0='); undefined";
    }

    void fixedForms()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        QCOMPARE(script, expected);
    }

    void guardedCallsDoNothingWhenThePageLacksTheFunction()
    {
        // The prelude defines no tvReject, so the && stops before the call and the list stays
        // empty. An unguarded call would throw, Node.js would exit with an error, and runInNode
        // would answer a non-empty list.
        QCOMPARE(runInNode(VoicePageScripts::guardedCall(QStringLiteral("tvReject"))), QJsonArray());
        QCOMPARE(runInNode(VoicePageScripts::guardedCall(QStringLiteral("tvHangUp"))),
                 (QJsonArray{QJsonArray{QStringLiteral("tvHangUp")}}));
    }

    // Rows that are not accepted still fill the last two columns, but the test does not compare
    // them.
    void voiceMessages_data()
    {
        QTest::addColumn<QVariant>("body");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("detail");
        QTest::newRow("event and detail") << QVariant(QVariantMap{{"event", "status"}, {"detail", "line muted"}})
                                          << true << "status" << "line muted";
        QTest::newRow("no detail gives the empty detail") << QVariant(QVariantMap{{"event", "ready"}}) << true
                                                          << "ready" << "";
        // The two fields are treated differently: a detail of the wrong type is replaced by empty
        // text and the message is kept, while an event of the wrong type drops the whole message.
        QTest::newRow("a numeric detail gives the empty detail")
            << QVariant(QVariantMap{{"event", "incoming"}, {"detail", 42}}) << true << "incoming" << "";
        QTest::newRow("no event is dropped") << QVariant(QVariantMap{{"detail", "x"}}) << false << "" << "";
        QTest::newRow("a numeric event is dropped") << QVariant(QVariantMap{{"event", 1}}) << false << "" << "";
        QTest::newRow("a text body is dropped") << QVariant(QStringLiteral("ready")) << false << "" << "";
        QTest::newRow("a list body is dropped") << QVariant(QVariantList{"ready"}) << false << "" << "";
        QTest::newRow("no body is dropped") << QVariant() << false << "" << "";
    }

    void voiceMessages()
    {
        QFETCH(QVariant, body);
        QFETCH(bool, accepted);
        QFETCH(QString, event);
        QFETCH(QString, detail);
        const auto parsed = parseVoiceMessage(body);
        QCOMPARE(bool(parsed), accepted);
        if (parsed) {
            QCOMPARE(parsed->first, event);
            QCOMPARE(parsed->second, detail);
        }
    }
    void splicingPlacesTheInsertBeforeTheLoadListenerOnce()
    {
        const QString page = VoicePageText::twilioPage();
        QVERIFY(!page.isEmpty());
        // Splicing depends on this count, since a text with no marker or with two comes back
        // unchanged.
        QCOMPARE(page.count(QLatin1String(VoicePageText::kLoadListenerMarker)), 1);
        // The placeholder must be gone from the finished page, and the processor registration must
        // be present in it.
        QVERIFY(!page.contains(QStringLiteral("@TV_FEED@")));
        QVERIFY(page.contains(QStringLiteral("registerProcessor('tv-feed'")));
        const QString spliced = VoicePageText::spliceBeforeLoadListener(page, QStringLiteral("/*presence*/"));
        QCOMPARE(spliced.size(), page.size() + 12);
        QCOMPARE(spliced.count(QStringLiteral("/*presence*/")), 1);
        QVERIFY(spliced.contains(QStringLiteral("/*presence*/") + QLatin1String(VoicePageText::kLoadListenerMarker)));
        // remove() changes the string it is called on, so it works on a copy. Taking the insert
        // out again must give back the original page.
        QCOMPARE(QString(spliced).remove(QStringLiteral("/*presence*/")), page);
        // A text without the marker, or with it twice, is left alone.
        QCOMPARE(VoicePageText::spliceBeforeLoadListener(QStringLiteral("abc"), QStringLiteral("x")), QStringLiteral("abc"));
        const QString twice = QLatin1String(VoicePageText::kLoadListenerMarker) + QLatin1String(VoicePageText::kLoadListenerMarker);
        QCOMPARE(VoicePageText::spliceBeforeLoadListener(twice, QStringLiteral("x")), twice);
    }
    void inHousePageHoldsThePresenceOnceBeforeTheLoadListener()
    {
        const QString page = VoicePageText::twilioPage();
        const QString inHouse = VoicePageText::talvenorPage();
        const QString marker = QLatin1String(VoicePageText::kLoadListenerMarker);
        QCOMPARE(inHouse.count(QStringLiteral("window.tvPvStart = ")), 1);
        // The presence script ends with its own load listener; the page's follows it.
        const qsizetype pageListener = inHouse.lastIndexOf(marker);
        // The in-house page must equal the plain page on both sides of the insertion: up to the
        // first marker here, and from the page's own marker onward in the next comparison.
        QCOMPARE(inHouse.left(page.indexOf(marker)), page.left(page.indexOf(marker)));
        QCOMPARE(inHouse.mid(pageListener), page.mid(page.indexOf(marker)));
        QCOMPARE(VoicePageText::page(true), inHouse);
        QCOMPARE(VoicePageText::page(false), page);
    }

    void libraryIsTheFirstNonEmptyCandidate()
    {
        QTemporaryDir dir;
        const QString empty = dir.filePath(QStringLiteral("empty.js"));
        const QString library = dir.filePath(QStringLiteral("talvenor-voice.js"));
        const QString later = dir.filePath(QStringLiteral("later.js"));
        for (const auto& [path, text] : {std::pair{empty, QByteArray()}, std::pair{library, QByteArray("var Talvenor = {}; /* \xc3\xa9 */")},
                                         std::pair{later, QByteArray("later")}}) {
            // The file object ends with each pass of the loop, which closes it, so the contents
            // are on disk before sourceFrom reads them.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        Log::Capture log;
        // The search must pass over a path that does not exist and an empty file, then stop at the
        // library without going on to later.js.
        const auto found = TalvenorVoiceBundle::sourceFrom({dir.filePath(QStringLiteral("missing.js")), empty, library, later});
        QVERIFY(found);
        QCOMPARE(*found, QString::fromUtf8("var Talvenor = {}; /* \xc3\xa9 */"));
        // The log counts bytes, not characters: the two-byte letter makes this text 27 bytes but
        // 26 characters. Comparing the whole list also shows that the skipped candidates were not
        // logged.
        QCOMPARE(log.lines(), QStringList{QStringLiteral("[TalvenorVoice] Library from %1 (%2 bytes)").arg(library).arg(QByteArray("var Talvenor = {}; /* \xc3\xa9 */").size())});
        // Without this the line from the first search would still be in the list compared below.
        log.clear();
        QVERIFY(!TalvenorVoiceBundle::sourceFrom({empty, dir.filePath(QStringLiteral("missing.js"))}));
        QCOMPARE(log.lines(), QStringList{QStringLiteral("[TalvenorVoice] No talvenor-voice.js in this build; this Mac rings through Twilio only")});
        // value(0) gives an empty text for an empty list, so having no candidates fails the check
        // instead of reading out of bounds.
        QVERIFY(TalvenorVoiceBundle::candidates().value(0).endsWith(QStringLiteral("share/talvenor/voice/talvenor-voice.js")));
    }
};

QTEST_GUILESS_MAIN(VoicePageScriptsTest)
#include "VoicePageScriptsTest.moc"
