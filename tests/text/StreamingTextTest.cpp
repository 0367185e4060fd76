// The streaming text core: repair, dashes, the preview gate, the stabiliser, the two
// difference functions, the typewriter and the guard on what may be typed.

#include "text/PartialTranscriptPreview.h"
#include "text/StreamInsertionTracker.h"
#include "text/StreamStabilizer.h"
#include "text/Typewriter.h"

#include <QTest>

using namespace talvenor;

namespace {
// Turns seconds into a moment counted from a fixed UTC base, so no test depends on the clock. The
// result is cut to whole milliseconds: at(2.5) is the base plus 2500 ms, and at(1 / 30.0) is the
// base plus 33 ms.
QDateTime at(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + qint64(seconds * 1000.0), Qt::UTC);
}
} // namespace

// Pure functions are checked with one call per row. The preview gate and the stabiliser keep state
// between calls, so their rows hold parallel lists with one item per step, and one object lives
// through all the steps of a row.
class StreamingTextTest : public QObject {
    Q_OBJECT
private slots:
    void normalizeStreamingText_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // "to the" stands before the broken-off "sta-" and again after the dash, so the first copy
        // and the fragment go and the second copy stays.
        QTest::newRow("a false start with a hyphen is dropped")
            << "I want to go to the sta- to the station" << "I want to go to the station";
        QTest::newRow("a false start with an em dash is dropped") << "we should — we should leave" << "we should leave";
        // In the row before this, "we" stands one word ahead of the dash and comes again after it,
        // so the first copy goes. Here the only repeated word touches the dash, so nothing is
        // dropped and the dash turns into a comma.
        QTest::newRow("the word right before the dash never takes part") << "I think we — we can" << "I think we, we can";
        QTest::newRow("one word before a dash is no false start") << "Yes — no" << "Yes, no";
        // "inter" is the beginning of "international", which is enough to drop the fragment even
        // with no repeated word in front of it.
        QTest::newRow("a partial word before the whole word") << "inter- international" << "international";
        // The second "could" is the one that goes, so the word between the two stays where it was.
        QTest::newRow("a modal leftover collapses") << "I could probably could do it" << "I could probably do it";
        QTest::newRow("a modal leftover collapses in any case") << "you Should really should go" << "you Should really go";
        QTest::newRow("a doubled small word around a comma") << "this and, and that" << "this and that";
        // The comma goes together with the second copy. Copies are matched without regard to case,
        // and the spelling that stays is the first one, here the capital "And".
        QTest::newRow("the first spelling of a doubled word remains") << "And, and then" << "And then";
        QTest::newRow("a trailing dash at the end of a line goes") << "wait —" << "wait";
        QTest::newRow("dots collapse into one full stop") << "wait..." << "wait.";
        // The single character … comes out unchanged, unlike three separate dots, which shrink to
        // one.
        QTest::newRow("an ellipsis collapses too") << "wait…" << "wait…";
        QTest::newRow("no blank before punctuation") << "hello , world" << "hello, world";
        QTest::newRow("two blanks become one") << "hello  world" << "hello world";
        // Two line breaks in a row turn into a blank, while the single breaks in the rows with
        // lists and lines further down are kept.
        QTest::newRow("a blank line becomes one blank") << "hello\n\nworld" << "hello world";
        QTest::newRow("ends are trimmed") << "  hello world \n" << "hello world";
        // Four copies of "the" come down to two: the repair removes one stretch around the dash
        // and does not go on to collapse what is left.
        QTest::newRow("the first of two stutters is collapsed")
            << "go to the the- the the station" << "go to the the station";
        // A hyphen inside a word joins a compound; only "- " starts a false start.
        QTest::newRow("a face-to-face meeting stays whole")
            << "we had a face-to-face meeting" << "we had a face-to-face meeting";
        QTest::newRow("a one-on-one meeting stays whole") << "a one-on-one meeting" << "a one-on-one meeting";
        QTest::newRow("day-to-day work stays whole") << "the day-to-day work" << "the day-to-day work";
        QTest::newRow("an en dash between words still repairs") << "go to the sta– to the station" << "go to the station";
        // A new line starts anew: the window never reaches back over a line break.
        QTest::newRow("a list of dashed items keeps every item")
            << QString::fromUtf8("— item one\n— item two") << "- item one\n- item two";
        // The repair works inside the second line, and the first line and its break are kept. Were
        // the break ignored, the two list items above would look like "item one — item two", the
        // same shape as a false start, and the first item would be lost.
        QTest::newRow("a false start within one line still repairs")
            << "first line\nfoo bar- foo bar baz" << "first line\nfoo bar baz";
        QTest::newRow("a doubled word with blanks around the comma") << "this and  ,   and that" << "this and that";
        // "and" and "or" differ, so the comma between them is an ordinary one and must stay.
        QTest::newRow("doubled words differ") << "this and, or that" << "this and, or that";
        QTest::newRow("a partial word with blanks around the dash") << "inter  -   international" << "international";
        QTest::newRow("a dash between different words stays a dash") << "cat – dogs" << "cat, dogs";
        QTest::newRow("a modal leftover in accented text") << "café could just could go" << "café could just go";
        // Both leftovers are repaired in one call, each with its own verb: "could maybe could" and
        // "will just will".
        QTest::newRow("two modal leftovers") << "could maybe could and will just will" << "could maybe and will just";
        QTest::newRow("a double false start keeps one copy")
            << "I went to to- toto the shop" << "I went to the shop";
    }
    void normalizeStreamingText()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(StreamInsertionTracker::normalizeStreamingText(input), expected);
    }

    void replacingDashes_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("a dash between words becomes a comma") << "Yes — no" << "Yes, no";
        // Between digits the dash becomes a hyphen and the blanks around it go, where the same
        // dash between words would become a comma.
        QTest::newRow("a number range") << "10 – 12" << "10-12";
        QTest::newRow("a number range without blanks") << "10–20" << "10-20";
        QTest::newRow("a dash before a digit is a minus") << "–5" << "-5";
        // Without blanks on either side the dash joins one word, so it must not become a comma.
        QTest::newRow("an en dash between letters is a hyphen") << "well–known" << "well-known";
        QTest::newRow("two hyphens between words") << "yes -- no" << "yes, no";
        QTest::newRow("a dash at the end of a line goes") << "wait —\nthen" << "wait\nthen";
        QTest::newRow("a dash before closing punctuation goes") << "so —." << "so.";
        QTest::newRow("a dash before a closing quote goes") << "“so —”" << "“so”";
        QTest::newRow("a dash after punctuation becomes a blank") << "yes,— no" << "yes, no";
        // The indent before the second dash is kept, so nested list items stay nested.
        QTest::newRow("a list dash at a line start is a hyphen") << "— one\n  — two" << "- one\n  - two";
        // The dash would bring a comma of its own after the one already there; the two are merged
        // into one.
        QTest::newRow("repeated commas become one") << "yes, — no" << "yes, no";
        QTest::newRow("a lone dash disappears") << "—" << "";
        // A plain hyphen does not count as a dash here, and with nothing to replace even the
        // double blank survives. normalizeStreamingText() would have reduced it to one.
        QTest::newRow("a text without dashes is untouched") << "e-mail  stays" << "e-mail  stays";
        QTest::newRow("a figure dash counts as a dash") << "a ‒ b" << "a, b";
    }
    void replacingDashes()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // The namespace is needed: inside the class the plain name means the test slot, which
        // hides the free function.
        QCOMPARE(talvenor::replacingDashes(input), expected);
    }

    void previewGate_data()
    {
        // Steps of (text, confirmed, time, expected answer, accepted afterwards).
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<bool>>("confirmed");
        QTest::addColumn<QList<double>>("times");
        QTest::addColumn<QList<bool>>("answers");
        QTest::newRow("additions show at once")
            << QStringList{"hello", "hello world"} << QList<bool>{false, false} << QList<double>{0, 0.1}
            << QList<bool>{true, true};
        // The change is first seen at 1 s. At 1.4 s it has waited 0.4 s and is still held; at 1.5
        // s it has waited 0.5 s and passes the 0.45 s limit.
        QTest::newRow("a revision of equal length waits 0.45 s")
            << QStringList{"hello world", "hello worle", "hello worle", "hello worle"} << QList<bool>{false, false, false, false}
            << QList<double>{0, 1, 1.4, 1.5} << QList<bool>{true, false, false, true};
        // The text is held from 1 s on, so 2.25 s is exactly 1.25 s later. The answer is yes,
        // which means the limit itself already counts as long enough.
        QTest::newRow("a shorter revision waits 1.25 s")
            << QStringList{"hello world", "hello", "hello", "hello"} << QList<bool>{false, false, false, false}
            << QList<double>{0, 1, 2.0, 2.25} << QList<bool>{true, false, false, true};
        // "help" replaces "hello" at 1.5 s and starts the wait again. At 2.5 s the first change is
        // 1.5 s old but "help" only 1 s, so it is still held until 2.75 s.
        QTest::newRow("a changing shorter revision restarts its wait")
            << QStringList{"hello world", "hello", "help", "help", "help"} << QList<bool>{false, false, false, false, false}
            << QList<double>{0, 1, 1.5, 2.5, 2.75} << QList<bool>{true, false, false, false, true};
        // The text changes at each step, so no single revision ever waits 1.25 s. The cap counts
        // from the first held revision at 1 s and opens the gate at 4 s; without it a restless
        // engine could freeze the preview.
        QTest::newRow("any revision goes through 3 s after the first was held")
            << QStringList{"hello world", "hi", "ho", "hi", "ha"} << QList<bool>{false, false, false, false, false}
            << QList<double>{0, 1, 2, 3, 4} << QList<bool>{true, false, false, false, true};
        // "goodbye" is shorter and comes after only 0.1 s, which would be held as a partial text,
        // but a confirmed text does not wait.
        QTest::newRow("a committed result goes through at once")
            << QStringList{"hello world", "goodbye"} << QList<bool>{false, true} << QList<double>{0, 0.1}
            << QList<bool>{true, true};
    }
    void previewGate()
    {
        QFETCH(QStringList, texts);
        QFETCH(QList<bool>, confirmed);
        QFETCH(QList<double>, times);
        QFETCH(QList<bool>, answers);
        // One gate serves the whole row, because each answer depends on what was accepted and held
        // before.
        PartialTranscriptPreview gate;
        QString shown;
        for (int i = 0; i < texts.size(); ++i) {
            const bool answer = gate.accepts(texts[i], confirmed[i], times[i]);
            QVERIFY2(answer == answers[i], qPrintable(QStringLiteral("step %1").arg(i)));
            if (answer) {
                shown = texts[i];
                // Accepting a text must also end the wait for any revision that was held.
                QVERIFY(!gate.pending);
            }
            // Checked after refused steps too: a refusal must leave the last accepted text in
            // place.
            QCOMPARE(gate.accepted, shown);
        }
    }

    void stabilizer_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<bool>>("committed");
        QTest::addColumn<QList<double>>("times");
        QTest::addColumn<QStringList>("shown");
        // At 2.5 s "I" and "want" are more than 2 s old and lock, while "to go" is new. At 3 s the
        // engine's "won't" falls on a locked place and is left out, and the tail "to go" is put
        // after the locked words.
        QTest::newRow("old words lock and a later revision of them is kept out")
            << QStringList{"I want", "I want to go", "I won't to go"} << QList<bool>{false, false, false}
            << QList<double>{0, 2.5, 3} << QStringList{"I want", "I want to go", "I want to go"};
        // The words are only 1 s old when the revision comes, so nothing has locked and it shows
        // as it is.
        QTest::newRow("young words follow the engine")
            << QStringList{"I want", "I won't"} << QList<bool>{false, false} << QList<double>{0, 1}
            << QStringList{"I want", "I won't"};
        // Age alone does not lock: "hello" has stood for 10 s but is the last word, which the
        // engine may still be changing.
        QTest::newRow("a single tail word is never locked")
            << QStringList{"hello", "hello", "hullo"} << QList<bool>{false, false, false} << QList<double>{0, 10, 11}
            << QStringList{"hello", "hello", "hullo"};
        // "one" can lock after 5 s, but "two" is the newest word and stays open, so "too" is let
        // through.
        QTest::newRow("the newest tail word is never locked")
            << QStringList{"one two", "one two", "one too"} << QList<bool>{false, false, false} << QList<double>{0, 5, 6}
            << QStringList{"one two", "one two", "one too"};
        // A committed text is final, so it overrides even the words that were already locked.
        QTest::newRow("a committed result replaces all locked words")
            << QStringList{"I want to", "I want to", "We wanted two"} << QList<bool>{false, false, true}
            << QList<double>{0, 3, 3.5} << QStringList{"I want to", "I want to", "We wanted two"};
        // "alpha beta" is locked at 3 s and "gamma" is the open tail. When the engine falls back
        // to "alpha", the tail is gone but the locked words do not shrink.
        QTest::newRow("a dropped word at the end keeps the locked text")
            << QStringList{"alpha beta gamma", "alpha beta gamma", "alpha"} << QList<bool>{false, false, false}
            << QList<double>{0, 3, 3.1} << QStringList{"alpha beta gamma", "alpha beta gamma", "alpha beta"};
        // "so we" is locked. The engine's tail now starts at "go", one place later than before, so
        // "go now" is added and the inserted "then" is not shown. Without the alignment "we" would
        // appear twice.
        QTest::newRow("locked words move with an inserted word")
            << QStringList{"so we go", "so we go", "so then we go now"} << QList<bool>{false, false, false}
            << QList<double>{0, 3, 3.2} << QStringList{"so we go", "so we go", "so we go now"};
        // A tab is kept as part of a word, so joining the words again with blanks gives back the
        // same text.
        QTest::newRow("other white space stays inside a word")
            << QStringList{"a\tb c"} << QList<bool>{false} << QList<double>{0} << QStringList{"a\tb c"};
    }
    void stabilizer()
    {
        QFETCH(QStringList, texts);
        QFETCH(QList<bool>, committed);
        QFETCH(QList<double>, times);
        QFETCH(QStringList, shown);
        StreamStabilizer stabilizer;
        for (int i = 0; i < texts.size(); ++i)
            QCOMPARE(stabilizer.display(texts[i], committed[i], at(times[i])), shown[i]);
    }

    void stabilizerLocksAndCountsEngineWords()
    {
        StreamStabilizer s;
        s.display("I want", false, at(0));
        s.display("I want to go", false, at(2.5));
        // The first two words were seen at 0 and are 2.5 s old; "to" and "go" appeared only now
        // and make up the tail.
        QCOMPARE(s.lockedWords, (QStringList{"I", "want"}));
        // This counts words in the engine's text, not in the shown one. The two can differ once
        // the engine inserts or drops words, so the count is kept separately from the list.
        QCOMPARE(s.lockedEngineWordCount, 2);
        QCOMPARE(s.tailWords, (QStringList{"to", "go"}));
        s.display("hi there", true, at(3));
        // A commit locks all its words at once, the last one included, and so leaves no tail.
        QCOMPARE(s.lockedWords, (QStringList{"hi", "there"}));
        QCOMPARE(s.lockedEngineWordCount, 2);
        QVERIFY(s.tailWords.isEmpty());
        s.reset();
        // The age limit still reads 2 s after reset(); the words and the count are what goes back
        // to empty.
        QCOMPARE(s.lockAfter, 2.0);
        QVERIFY(s.lockedWords.isEmpty() && s.lastEngineWords.isEmpty() && s.lockedEngineWordCount == 0);
    }

    // The result is the index in the new words where the unlocked tail begins, given the previous
    // words and how many of them were locked.
    void alignedTailStart_data()
    {
        QTest::addColumn<QStringList>("previous");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("current");
        QTest::addColumn<int>("expected");
        QTest::newRow("nothing locked") << QStringList{"a"} << 0 << QStringList{"b"} << 0;
        QTest::newRow("unchanged locked words") << QStringList{"a", "b", "c"} << 2 << QStringList{"a", "b", "d"} << 2;
        QTest::newRow("the anchor aligns after a revision")
            << QStringList{"I", "want", "to", "go"} << 2 << QStringList{"I", "won't", "to", "go"} << 2;
        // "go" was the first unlocked word at index 2 and now stands at index 3, so the tail has
        // to start there.
        QTest::newRow("the anchor aligns after an inserted word")
            << QStringList{"so", "we", "go"} << 2 << QStringList{"so", "then", "we", "go"} << 3;
        // All the previous words were locked, so there is no tail word to look for and the old
        // count of 2 is used again; "dd" becomes the tail.
        QTest::newRow("without anchor the nearest offset wins")
            << QStringList{"aa", "bb"} << 2 << QStringList{"aa", "cc", "dd"} << 2;
        // A count larger than the previous words (never produced by display, but the
        // aligner must not read past them).
        QTest::newRow("a count past the previous words stays inside them")
            << QStringList{"a"} << 4 << QStringList{"x", "y", "z"} << 2;
        // The answer is held to the size of the new list. An index equal to that size means an
        // empty tail, as when the engine drops words from the end.
        QTest::newRow("fewer new words than locked") << QStringList{"a", "b", "c", "d"} << 4 << QStringList{"a", "b"} << 2;
    }
    void alignedTailStart()
    {
        QFETCH(QStringList, previous);
        QFETCH(int, count);
        QFETCH(QStringList, current);
        QFETCH(int, expected);
        QCOMPARE(StreamStabilizer::alignedTailStart(previous, count, current), expected);
    }

    void computeStreamDiff_data()
    {
        QTest::addColumn<QString>("old");
        QTest::addColumn<QString>("now");
        QTest::addColumn<int>("deletions");
        QTest::addColumn<QString>("typed");
        // The texts agree up to "hello wor", but the edit goes back to the start of the word: four
        // characters are deleted and "world" is typed whole.
        QTest::newRow("a changed word is retyped whole") << "hello word" << "hello world" << 4 << "world";
        // Here the old text is a full beginning of the new one, so nothing is deleted and the word
        // is simply continued.
        QTest::newRow("an extension types only the rest") << "hello wor" << "hello world" << 0 << "ld";
        QTest::newRow("an empty old text types everything") << "" << "hi" << 0 << "hi";
        QTest::newRow("an empty new text deletes everything") << "héllo" << "" << 5 << "";
        // The blank in front of the removed word goes too, which makes six deletions and not five.
        QTest::newRow("a removed word is deleted") << "hello world" << "hello" << 6 << "";
        QTest::newRow("a change after a blank keeps the blank") << "hello world" << "hello there" << 5 << "there";
        QTest::newRow("a change in the first word retypes it") << "helo" << "hello" << 4 << "hello";
        // The thumb with a skin tone is another character than the plain thumb, not the thumb plus
        // an addition. One deletion removes the old one, and the new one is typed as a whole.
        QTest::newRow("a skin tone is one character") << "ok 👍" << "ok 👍🏽" << 1 << "👍🏽";
        QTest::newRow("a flag counts as one character") << "go 🇩🇪" << "go 🇫🇷" << 1 << "🇫🇷";
        // The é is one code point in the old text and a letter with an accent in the new one. They
        // compare as equal, so only the "!" is typed.
        QTest::newRow("composed and decomposed letters are equal")
            << QString::fromUtf8("caf\u00e9 ok") << QString::fromUtf8("cafe\u0301 ok!") << 0 << "!";
    }
    void computeStreamDiff()
    {
        QFETCH(QString, old);
        QFETCH(QString, now);
        QFETCH(int, deletions);
        QFETCH(QString, typed);
        const auto [n, insert] = StreamInsertionTracker::computeStreamDiff(old, now);
        QCOMPARE(n, deletions);
        QCOMPARE(insert, typed);
    }

    void tailReplacement_data()
    {
        QTest::addColumn<QString>("old");
        QTest::addColumn<QString>("now");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("oldLength");
        QTest::addColumn<QString>("tail");
        // Unlike computeStreamDiff(), this edit does not go back to the start of the word. It
        // keeps the nine shared units "hello wor" and replaces only "d" by "ld".
        QTest::newRow("a changed tail") << "hello word" << "hello world" << 9 << 1 << "ld";
        QTest::newRow("a pure extension") << "abc" << "abcdef" << 3 << 0 << "def";
        QTest::newRow("a shortening") << "abcdef" << "abc" << 3 << 3 << "";
        QTest::newRow("everything differs") << "abc" << "xyz" << 0 << 3 << "xyz";
        // 😀 is D83D DE00, 😁 is D83D DE01: they share the high surrogate.
        QTest::newRow("a surrogate pair is never split") << "hi 😀" << "hi 😁" << 3 << 2 << "😁";
        // The offset counts UTF-16 units: one for "a" and two for the emoji make 3.
        QTest::newRow("an emoji after shared text") << "a😀b" << "a😀c" << 3 << 1 << "c";
    }
    void tailReplacement()
    {
        QFETCH(QString, old);
        QFETCH(QString, now);
        QFETCH(int, offset);
        QFETCH(int, oldLength);
        QFETCH(QString, tail);
        const auto r = StreamInsertionTracker::tailReplacement(old, now);
        QCOMPARE(r.offsetUTF16, offset);
        QCOMPARE(r.oldLengthUTF16, oldLength);
        QCOMPARE(r.newTail, tail);
        // Applying the edit to the old text gives the new one.
        QString applied = old;
        applied.replace(r.offsetUTF16, r.oldLengthUTF16, r.newTail);
        QCOMPARE(applied, now);
    }

    void typewriterStepsThroughHelloWorld()
    {
        // "hello world" handed over at 0 with the usual 0.25 s deadline, one step per tick.
        Typewriter t;
        t.target = QStringLiteral("hello world");
        t.deadline = at(0.25);
        QString current;
        QStringList steps;
        // The loop is meant to end when the target is cleared; the limit of 20 ticks only keeps a
        // typewriter that never finishes from hanging the test.
        for (int tick = 1; tick <= 20 && t.target; ++tick) {
            // The typewriter does not hold the text written so far. The caller passes it in and
            // has to store the result for the next tick.
            const auto next = t.step(current, at(tick / 30.0));
            if (!next)
                break;
            current = *next;
            steps << current;
        }
        QCOMPARE(current, QStringLiteral("hello world"));
        QVERIFY(!t.target);
        // The deadline is 7.5 ticks away at the first tick: six ticks at least, at most eight.
        QVERIFY2(steps.size() >= 6 && steps.size() <= 8, qPrintable(steps.join('|')));
        for (int i = 1; i < steps.size(); ++i)
            QVERIFY(steps[i].startsWith(steps[i - 1]) && steps[i].size() > steps[i - 1].size());
        // Eleven characters are left for about six ticks, which is more than one per tick, so the
        // first step takes two.
        QCOMPARE(steps.first(), QStringLiteral("he"));
    }

    void typewriterStep_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("current");
        QTest::addColumn<double>("deadlineIn"); // seconds from now
        QTest::addColumn<QString>("next");      // "<none>" for no step
        QTest::addColumn<bool>("finished");
        // Ten seconds are far more ticks than there are characters, yet a step still moves on by
        // one.
        QTest::newRow("far deadline takes one character") << "abcdef" << "" << 10.0 << "a" << false;
        // Four characters remain and two whole ticks fit before the deadline, so this step writes
        // two of them.
        QTest::newRow("two ticks left take half") << "abcdef" << "ab" << 2.1 / 30 << "abcd" << false;
        // Only one whole tick is left, so waiting for another step would miss the deadline.
        QTest::newRow("under two ticks the rest at once") << "abcdef" << "ab" << 1.5 / 30 << "abcdef" << true;
        QTest::newRow("a deadline in the past takes the rest") << "abcdef" << "a" << -5.0 << "abcdef" << true;
        // The written text is longer than the target, so the step returns the target itself and
        // does not go back letter by letter.
        QTest::newRow("a shorter target is written in one step") << "abc" << "abcdef" << 10.0 << "abc" << true;
        // There is nothing to write, but the call still clears the target, so the typewriter
        // becomes idle.
        QTest::newRow("the same text makes no step") << "abc" << "abc" << 10.0 << "<none>" << true;
        QTest::newRow("characters are clusters") << "👍🏽👍🏽" << "" << 10.0 << "👍🏽" << false;
        QTest::newRow("a distant past deadline still steps") << "ab" << "" << -1e9 << "ab" << true;
    }
    void typewriterStep()
    {
        QFETCH(QString, target);
        QFETCH(QString, current);
        QFETCH(double, deadlineIn);
        QFETCH(QString, next);
        QFETCH(bool, finished);
        Typewriter t;
        t.target = target;
        const QDateTime now = at(100);
        // Values below -1e8 are a marker for distantPast(); the others are an offset from now in
        // whole milliseconds.
        t.deadline = deadlineIn < -1e8 ? Typewriter::distantPast() : now.addMSecs(qint64(deadlineIn * 1000));
        const auto step = t.step(current, now);
        QCOMPARE(step.value_or(QStringLiteral("<none>")), next);
        QCOMPARE(!t.target.has_value(), finished);
    }

    void typewriterIdleMakesNoStep()
    {
        Typewriter t;
        QVERIFY(!t.step(QStringLiteral("x"), at(0)));
        t.target = QStringLiteral("x");
        // stop() drops the waiting text and moves the deadline into the past, so the next target
        // does not inherit the old one.
        t.stop();
        QVERIFY(t.isIdle());
        QVERIFY(t.deadline < at(0));
    }

    void streamTextGuard_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("skipped");
        QTest::newRow("plain ASCII") << "hello, world! 42" << false;
        QTest::newRow("accented letters") << "café naïve" << false;
        QTest::newRow("combining accents") << QString::fromUtf8("cafe\u0301") << false;
        QTest::newRow("Thai tone marks") << "ไม่ ก่อน" << false;
        QTest::newRow("the Devanagari virama") << "नमस्ते" << false;
        QTest::newRow("Arabic-Indic digits") << "٣ ٤ ٥" << false;
        QTest::newRow("Hebrew") << "שלום" << false;
        QTest::newRow("CJK and its punctuation") << "你好。" << false;
        QTest::newRow("non-breaking space") << QString::fromUtf8("a\u00a0b") << false;
        QTest::newRow("an emoji") << "ok 👍" << true;
        QTest::newRow("a skin-toned emoji") << "👍🏽" << true;
        QTest::newRow("a text-style emoji with a variation selector") << QString::fromUtf8("\u2764\ufe0f") << true;
        QTest::newRow("a joined emoji sequence") << "👩‍💻" << true;
        // The joiner is caught between plain letters too: trimming leaves it in the middle of the
        // text, and the check then refuses it.
        QTest::newRow("a zero width joiner between letters") << QString::fromUtf8("a\u200db") << true;
        QTest::newRow("a currency symbol") << "5 €" << true;
        // The digit alone would pass; the marks that follow it make it an emoji.
        QTest::newRow("a keycap") << QString::fromUtf8("1\ufe0f\u20e3") << true;
    }
    void streamTextGuard()
    {
        QFETCH(QString, text);
        QFETCH(bool, skipped);
        // Trimming comes first, so characters it removes are not a reason to skip the text.
        QCOMPARE(StreamTextGuard::hasInvalidCharacters(StreamTextGuard::trimmingControlCharacters(text)), skipped);
    }

    void controlCharactersAreTrimmedAndDescribed()
    {
        // The control character in front and the line break and zero-width space behind are
        // removed, but the ordinary blank before "hi" is part of the text and stays.
        QCOMPARE(StreamTextGuard::trimmingControlCharacters(QString::fromUtf8("\u0001 hi\n\u200b")), QStringLiteral(" hi"));
        // Quotes and line breaks are escaped, which keeps a logged text on one line; the emoji
        // stays readable.
        QCOMPARE(StreamTextGuard::debugDescription(QStringLiteral("a \"b\"\n😀")), QStringLiteral("\"a \\\"b\\\"\\n😀\""));
    }
};

QTEST_GUILESS_MAIN(StreamingTextTest)
#include "StreamingTextTest.moc"
