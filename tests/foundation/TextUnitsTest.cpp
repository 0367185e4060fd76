/*
 * Checks the splitting of text into graphemes against Qt's own boundary finder run over the same
 * string. Each data row also carries a hand-written count, so a wrong result that both sides share
 * would still show. A second test covers prefixes, whitespace splitting and canonical equality
 * with fixed examples.
 */
#include "foundation/TextUnits.h"

#include <QTest>
#include <QTextBoundaryFinder>

using namespace talvenor;

class TextUnitsTest : public QObject {
    Q_OBJECT
private slots:
    // The boundaries agree with the full rules run over the whole text.
    void graphemeBoundaries_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("plain ASCII") << "hello world" << 11;
        QTest::newRow("CR LF is one") << "a\r\nb" << 3;
        QTest::newRow("a lone CR") << "a\rb" << 3;
        QTest::newRow("a combining accent after an ASCII letter") << QString::fromUtf8("cafe\u0301!") << 5;
        QTest::newRow("a skin-toned emoji between words") << "ok 👍🏽 yes" << 8;
        QTest::newRow("a family joined by ZWJ") << "a👨‍👩‍👧b" << 3;
        QTest::newRow("two flags") << "🇩🇪🇫🇷" << 2;
        QTest::newRow("a flag between ASCII") << "x🇩🇪y" << 3;
        QTest::newRow("a keycap") << QString::fromUtf8("1\ufe0f\u20e3 2") << 3;
        QTest::newRow("Hangul jamo") << QString::fromUtf8("\u1100\u1161\u11a8a") << 2;
        QTest::newRow("Devanagari") << "नमस्ते" << 3;
        QTest::newRow("Thai") << "ไม่ ก่อน" << 6;
        QTest::newRow("an Arabic prepend mark before a digit") << QString::fromUtf8("\u0600" "1") << 1;
        QTest::newRow("non-ASCII at the start and the end") << "éaé" << 3;
        QTest::newRow("a ZWJ after an ASCII letter") << QString::fromUtf8("a\u200db") << 2;
        QTest::newRow("CR before a non-ASCII letter") << "\ré" << 2;
    }
    void graphemeBoundaries()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        // The finder starts at 0 and reports only later boundaries, so 0 is put in by hand.
        // "a\r\nb" gives 0, 1, 3, 4: one boundary more than its 3 graphemes. Empty text keeps the
        // single 0 with a count of 0.
        QList<int> expected{0};
        if (!text.isEmpty()) {
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
            int p;
            while ((p = finder.toNextBoundary()) != -1)
                expected << p;
        }
        QCOMPARE(TextUnits::graphemeBoundaries(text), expected);
        QCOMPARE(TextUnits::graphemeCount(text), count);
        QCOMPARE(TextUnits::graphemes(text).join(QString()), text);
    }

    void prefixesAndSplitting()
    {
        // The length counts graphemes, not UTF-16 units: this one grapheme is four units long.
        QCOMPARE(TextUnits::graphemePrefix("👍🏽ab", 1), QStringLiteral("👍🏽"));
        QCOMPARE(TextUnits::graphemePrefix("ab", 5), QStringLiteral("ab"));
        QCOMPARE(TextUnits::graphemePrefix("ab", 0), QString());
        QCOMPARE(TextUnits::splitOnWhitespace(QString::fromUtf8(" a\u00a0b\n\u2003c ")), (QStringList{"a", "b", "c"}));
        QVERIFY(TextUnits::canonicallyEqual(QString::fromUtf8("\u00e9"), QString::fromUtf8("e\u0301")));
        QVERIFY(!TextUnits::canonicallyEqual("e", "é"));
    }
};

QTEST_GUILESS_MAIN(TextUnitsTest)
#include "TextUnitsTest.moc"
