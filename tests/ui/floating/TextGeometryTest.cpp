// Locating inserted text through the simulated accessibility, placing a panel beside
// it, and asking Chromium and Electron programs for their accessibility tree.

#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "ui/floating/AccessibilityBoost.h"
#include "ui/floating/TextGeometry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;

namespace {

// The grid of the simulated field: origin (100, 200) top-left, 8 wide, 18 high; the
// first screen is 900 high, so a line n sits at y = 900 - 200 - 18 * (n + 1).
QRectF cell(int column, int line, int units = 1)
{
    // The result has its origin at the bottom left, so y is the lower edge of the cell: cell(8, 0)
    // is x 100 + 64 = 164 and y 900 - 200 - 18 = 682. A wider `units` stretches the cell to the
    // right for a run of text on one line.
    return QRectF(100 + column * 8, 900 - 200 - 18 * (line + 1), units * 8, 18);
}

// How the query for the last character's rectangle is answered: `grid` keeps the simulated field's
// own answer, the others replace it with an error, a rectangle without height, or one far too high
// for a single character.
enum class CharBounds { grid, error, zeroHigh, tallRect };

} // namespace

// QTest stores data columns as QVariant, so these types must be known to the meta-type system
// before addColumn and QFETCH use them.
Q_DECLARE_METATYPE(CharBounds)
Q_DECLARE_METATYPE(ScreenInfo)

class TextGeometryTest : public QObject {
    Q_OBJECT
private:
    // Built anew by init for each test function and each data row, so a script or a flag set on
    // the field does not reach the next row.
    std::unique_ptr<SimDesktop> desktop;
    SimTextField& field() { return desktop->text.field; }
    // The lookup depends on the present focus. The returned pointer must be held while its raw
    // pointer is in use; in `locate(element().get(), ...)` the temporary lives until the call has
    // returned.
    std::shared_ptr<AccessibleElement> element() { return desktop->text.focusedElement(desktop->text.window.pid); }

    // Rectangle answers of the last character's query (one unit long, at `last`).
    void scriptCharBounds(CharBounds mode, int last)
    {
        // With no script set, the simulated field answers from its own grid.
        if (mode == CharBounds::grid)
            return;
        // The lambda is stored in the field and runs after this function has returned, hence the
        // captures by value. Returning nullopt hands the query back to the grid.
        field().boundsAnswer = [mode, last](const TextRangeUtf16& r) -> std::optional<AccessibleRect> {
            // Only the one-unit query at `last` is changed. Line rectangles still come from the
            // grid, which is why the caret marker rows can expect cell(4, 0, 5) for the line. A
            // line clipped to just that one unit would get the scripted answer too.
            if (r.location != last || r.length != 1)
                return std::nullopt;
            switch (mode) {
            case CharBounds::error:
                return AccessibleRect{AccessibilityError::failed, std::nullopt};
            case CharBounds::zeroHigh:
                // The width of 7.9 shows that the failure text cuts fractions off instead of
                // rounding: it reads "7x0".
                return AccessibleRect{0, QRectF(164, 200, 7.9, 0)};
            case CharBounds::tallRect:
                return AccessibleRect{0, QRectF(100, 200, 8.6, 250)};
            // `grid` has returned before the lambda was made, so this branch only gives the switch
            // an answer for the remaining value.
            default:
                return std::nullopt;
            }
        };
    }

private slots:
    // QTest calls this before each data row as well. The two texts are static and outlive the
    // desktop, so they have to be cleared by hand or a row could pass on the result of the one
    // before.
    void init()
    {
        desktop = std::make_unique<SimDesktop>();
        TextGeometry::lastFailure.clear();
        TextGeometry::lastMethod.clear();
    }
    // Destroys the old desktop before init builds the next. The assignment in init alone would
    // construct the new one while the old one still existed.
    void cleanup() { desktop.reset(); }

    // Values are streamed in the order of the columns and must have their types. In "say hello
    // there" the word "hello" covers units 4 to 8, so the position just behind it is 9; the caret
    // values below are chosen around that.
    void failures_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("location");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("answersStrings");
        QTest::addColumn<CharBounds>("charBounds");
        QTest::addColumn<int>("caret");
        QTest::addColumn<int>("markerDepth");
        QTest::addColumn<QRectF>("markerRect"); // a null rectangle: the marker query fails
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("methodKept"); // failed before the rectangle query

        const QString hello = QStringLiteral("say hello there");
        // The open parenthesis is closed by each row, after the details of what was tried.
        const QString noPosition = QStringLiteral("the app gives no screen position for its text (");
        // A length of 0 and a negative location are both turned down before the field is asked for
        // anything.
        QTest::newRow("empty range") << hello << 4 << 0 << "hello" << true << CharBounds::grid << 0 << -1 << QRectF()
                                     << "no range" << true;
        QTest::newRow("negative location") << hello << -1 << 5 << "hello" << true << CharBounds::grid << 0 << -1 << QRectF()
                                           << "no range" << true;
        QTest::newRow("no text for the range") << hello << 4 << 5 << "hello" << false << CharBounds::grid << 0 << -1
                                               << QRectF() << "the app gives no text for a range" << true;
        // The range would end at 12 + 5 = 17, but the text has only 15 units.
        QTest::newRow("range past the text") << hello << 12 << 5 << "hello" << true << CharBounds::grid << 0 << -1 << QRectF()
                                             << "the app gives no text for a range" << true;
        // Equal lengths are not enough: the letters are compared, and the counts serve only the
        // message.
        QTest::newRow("other text") << hello << 4 << 5 << "hullo" << true << CharBounds::grid << 0 << -1 << QRectF()
                                    << "the text there is not the dictation (5 vs 5 characters)" << true;
        // The range is in UTF-16 units: 1 + 2 + 2 + 1 + 1 = 7. The message counts what a reader
        // sees as characters, so the thumb and its skin tone are one, which gives 4.
        QTest::newRow("counted in characters") << QStringLiteral("a👍🏽 b") << 0 << 7 << "abc" << true << CharBounds::grid << 0
                                               << -1 << QRectF() << "the text there is not the dictation (4 vs 3 characters)"
                                               << true;
        // Squeezed, both texts would be empty and thus equal, yet blank text must not count as a
        // match. The message gives the lengths before squeezing, 3 and 2.
        QTest::newRow("blank dictation") << QStringLiteral("a   b") << 1 << 3 << "  " << true << CharBounds::grid << 0 << -1
                                         << QRectF() << "the text there is not the dictation (3 vs 2 characters)" << true;
        // The dictation's own trailing blanks are taken off the end of the range to find the last
        // letter. Here 4 + 2 - 3 = 3 lies before the start at 4, so no letter is left to measure.
        QTest::newRow("blanks reach before the range") << hello << 4 << 2 << "he   " << true << CharBounds::grid << 0 << -1
                                                       << QRectF() << "only spaces" << true;
        // The marker would answer, but the caret at 0 is not at the end of the text, so the marker
        // is not consulted and the message names only the range query.
        QTest::newRow("no rectangle, caret elsewhere") << hello << 4 << 5 << "hello" << true << CharBounds::error << 0 << 0
                                                       << QRectF(1, 2, 3, 4) << noPosition + "range bounds error 1)" << false;
        // The caret at 9 is right behind the last letter, so the marker is looked for; depth -1
        // means that no element offers one.
        QTest::newRow("no rectangle, no marker") << hello << 4 << 5 << "hello" << true << CharBounds::error << 9 << -1
                                                 << QRectF() << noPosition + "range bounds error 1; no text marker)" << false;
        QTest::newRow("0 high, caret elsewhere") << hello << 4 << 5 << "hello" << true << CharBounds::zeroHigh << 3 << 0
                                                 << QRectF(1, 2, 3, 4) << noPosition + "range rect 7x0)" << false;
        // The caret at 10 is one past the end, which is still near enough to try the marker. Its
        // query fails, and both attempts appear in the message.
        QTest::newRow("250 high, marker fails") << hello << 4 << 5 << "hello" << true << CharBounds::tallRect << 10 << 0
                                                << QRectF() << noPosition + "range rect 8x250; marker bounds error 1)" << false;
        // A marker rectangle has to have a height too; 3.7 is again cut to 3.
        QTest::newRow("marker rectangle 0 high") << hello << 4 << 5 << "hello" << true << CharBounds::error << 9 << 2
                                                 << QRectF(5, 6, 3.7, 0) << noPosition + "range bounds error 1; marker rect 3x0)"
                                                 << false;
        // Depth 0 is the focused element itself, so depth 12 is the thirteenth element and lies
        // just outside the search.
        QTest::newRow("marker beyond twelve elements") << hello << 4 << 5 << "hello" << true << CharBounds::error << 9 << 12
                                                       << QRectF(5, 6, 2, 18)
                                                       << noPosition + "range bounds error 1; no text marker)" << false;
        // The upper limit for the caret: 9 and 10 are accepted, 11 is not, although a good marker
        // is at hand.
        QTest::newRow("caret two past the text") << hello << 4 << 5 << "hello" << true << CharBounds::error << 11 << 0
                                                 << QRectF(5, 6, 2, 18) << noPosition + "range bounds error 1)" << false;
    }
    void failures()
    {
        QFETCH(QString, text);
        QFETCH(int, location);
        QFETCH(int, length);
        QFETCH(QString, expected);
        QFETCH(bool, answersStrings);
        QFETCH(CharBounds, charBounds);
        QFETCH(int, caret);
        QFETCH(int, markerDepth);
        QFETCH(QRectF, markerRect);
        QFETCH(QString, failure);
        QFETCH(bool, methodKept);

        field().text = text;
        field().selectionStart = caret;
        field().answersStrings = answersStrings;
        field().markerDepth = markerDepth;
        // isNull is true only when width and height are both 0, so the row with a 3.7 by 0 marker
        // still delivers its rectangle instead of an error.
        field().markerAnswer = markerRect.isNull() ? AccessibleRect{AccessibilityError::failed, std::nullopt}
                                                   : AccessibleRect{0, markerRect};
        const QString trimmed = expected.trimmed();
        // The unit of the last letter, for example 4 + 5 - 1 = 8 for "hello".
        scriptCharBounds(charBounds, location + int(trimmed.size()) - 1);
        // Known values beforehand show what locate writes: a failure has to replace lastFailure,
        // while lastMethod must stay as it was if no rectangle was asked for.
        TextGeometry::lastMethod = QStringLiteral("before");
        TextGeometry::lastFailure = QStringLiteral("before");

        const auto placement = TextGeometry::locate(element().get(), {location, length}, expected);
        QVERIFY(!placement);
        QCOMPARE(TextGeometry::lastFailure, failure);
        // After a failed attempt with the marker the method still reads "character"; "caret
        // marker" is expected only where the marker gave the placement.
        QCOMPARE(TextGeometry::lastMethod, methodKept ? QStringLiteral("before") : QStringLiteral("character"));
    }

    void noElementMeansNoText()
    {
        // A missing element ends in the same failure as a program that does not give its text, so
        // callers need no null check of their own.
        QVERIFY(!TextGeometry::locate(nullptr, {0, 3}, QStringLiteral("abc")));
        QCOMPARE(TextGeometry::lastFailure, QStringLiteral("the app gives no text for a range"));
        // An element whose program lost the focus (or went away) since it was found.
        field().text = QStringLiteral("abc");
        // Taken while the field still has the focus; the flag is turned off afterwards, so that
        // the element goes stale in the hands of its holder.
        const auto stale = element();
        desktop->text.hasFocusedElement = false;
        // The same message is expected again, so without clearing it the text left by the first
        // call would satisfy the comparison.
        TextGeometry::lastFailure.clear();
        QVERIFY(!TextGeometry::locate(stale.get(), {0, 3}, QStringLiteral("abc")));
        QCOMPARE(TextGeometry::lastFailure, QStringLiteral("the app gives no text for a range"));
    }

    // `end` is the rectangle of the last letter, or of the caret marker standing in for it;
    // `lines` holds one rectangle per line, clipped to the range. A wrap of 0 leaves only the line
    // breaks in the text to split lines.
    void placements_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("wrap");
        QTest::addColumn<int>("location");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<CharBounds>("charBounds");
        QTest::addColumn<int>("caret");
        QTest::addColumn<int>("markerDepth");
        QTest::addColumn<QRectF>("end");
        QTest::addColumn<QList<QRectF>>("lines");
        QTest::addColumn<QString>("method");

        QTest::newRow("one line") << "say hello there" << 0 << 4 << 5 << "hello" << CharBounds::grid << 0 << -1 << cell(8, 0)
                                  << QList<QRectF>{cell(4, 0, 5)} << "character";
        // A double blank inside and a line break at the end match a single blank and a
        // trailing blank in the field; the end is the last letter.
        QTest::newRow("white space squeezed, line break at the end")
            << "xx hello world yy" << 0 << 3 << 12 << "hello  world\n" << CharBounds::grid << 0 << -1 << cell(13, 0)
            << QList<QRectF>{cell(3, 0, 11)} << "character";
        // The range is 13 units long, and the two trailing units of the dictation come off: the
        // last letter is at 13 - 2 - 1 = 10, and the line is measured over 11 units. In the field,
        // two blanks stand where the line break was dictated.
        QTest::newRow("CR LF at the end counts two units")
            << "hello world  z" << 0 << 0 << 13 << "hello world\r\n" << CharBounds::grid << 0 << -1 << cell(10, 0)
            << QList<QRectF>{cell(0, 0, 11)} << "character";
        // The range covers units 1 to 6. The first line, units 0 to 2, is clipped to "b" and its
        // line break, 2 units; the middle line counts 3 with its break; the last is cut to "e".
        QTest::newRow("three lines clipped to the text")
            << "ab\ncd\nef" << 0 << 1 << 6 << "b\ncd\ne" << CharBounds::grid << 0 << -1 << cell(0, 2)
            << QList<QRectF>{cell(1, 0, 2), cell(0, 1, 3), cell(0, 2)} << "character";
        // Wrapping at 4 gives "abcd", "efgh" and "ij". Units 2 to 8 take two letters, the full
        // four, and then the "i" in column 0 of the third line.
        QTest::newRow("wrapped lines") << "abcdefghij" << 4 << 2 << 7 << "cdefghi" << CharBounds::grid << 0 << -1 << cell(0, 2)
                                       << QList<QRectF>{cell(2, 0, 2), cell(0, 1, 4), cell(0, 2)} << "character";
        QList<QRectF> twentyFour;
        for (int n = 0; n < 24; ++n)
            twentyFour << cell(0, n);
        const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
        // A wrap of 1 puts each letter on a line of its own, so 24 letters fill exactly the number
        // of lines that are still measured.
        QTest::newRow("24 lines measured") << alphabet << 1 << 0 << 24 << alphabet.left(24) << CharBounds::grid << 0 << -1
                                           << cell(0, 23) << twentyFour << "character";
        // One line more and the list is empty, not cut to the first 24, while the end is still
        // found.
        QTest::newRow("25 lines not measured") << alphabet << 1 << 0 << 25 << alphabet.left(25) << CharBounds::grid << 0 << -1
                                               << cell(0, 24) << QList<QRectF>() << "character";
        // The caret's marker stands in when the last character has no usable rectangle.
        QTest::newRow("caret marker at the end") << "say hello" << 0 << 4 << 5 << "hello" << CharBounds::error << 9 << 3
                                                 << QRectF(50, 900 - 118, 2, 18) << QList<QRectF>{cell(4, 0, 5)}
                                                 << "caret marker";
        // 9 is right behind "hello" and 10 is behind the blank that follows it; both count as the
        // caret being at the end.
        QTest::newRow("0 high, caret one past the end")
            << "say hello there" << 0 << 4 << 5 << "hello" << CharBounds::zeroHigh << 10 << 0 << QRectF(50, 900 - 118, 2, 18)
            << QList<QRectF>{cell(4, 0, 5)} << "caret marker";
        // Depth 11 is reached by going up eleven parents from the focused element, the last step
        // the search takes.
        QTest::newRow("marker on the twelfth element")
            << "say hello" << 0 << 4 << 5 << "hello" << CharBounds::tallRect << 9 << 11 << QRectF(50, 900 - 118, 2, 18)
            << QList<QRectF>{cell(4, 0, 5)} << "caret marker";
    }
    void placements()
    {
        QFETCH(QString, text);
        QFETCH(int, wrap);
        QFETCH(int, location);
        QFETCH(int, length);
        QFETCH(QString, expected);
        QFETCH(CharBounds, charBounds);
        QFETCH(int, caret);
        QFETCH(int, markerDepth);
        QFETCH(QRectF, end);
        QFETCH(QList<QRectF>, lines);
        QFETCH(QString, method);

        field().text = text;
        field().wrapColumn = wrap;
        field().selectionStart = caret;
        field().markerDepth = markerDepth;
        // Given with a top-left origin, as the accessibility reports it. Flipped on the 900 high
        // screen, y becomes 900 - 100 - 18 = 782, the `900 - 118` of the rows above.
        field().markerAnswer = AccessibleRect{0, QRectF(50, 100, 2, 18)};
        // The sum is the last letter only if dictation and field have the same number of units.
        // For the squeezed row it gives 14 while the letter is at 13, which does no harm because
        // `grid` ignores it; a row with another mode must keep the lengths equal.
        scriptCharBounds(charBounds, location + int(expected.trimmed().size()) - 1);
        // Success must leave lastFailure alone, as checked below; it is not a status of the latest
        // call.
        TextGeometry::lastFailure = QStringLiteral("earlier failure");

        const auto placement = TextGeometry::locate(element().get(), {location, length}, expected);
        // locate puts its reason into lastFailure, so a broken row prints why no placement was
        // found.
        QVERIFY2(placement, qPrintable(TextGeometry::lastFailure));
        QCOMPARE(placement->end, end);
        QCOMPARE(placement->lineRects, lines);
        // Exercises the comparison operator of TextPlacement itself, which the comparisons of the
        // single members do not touch.
        QVERIFY(*placement == (TextPlacement{lines, end}));
        QCOMPARE(TextGeometry::lastMethod, method);
        QCOMPARE(TextGeometry::lastFailure, QStringLiteral("earlier failure"));
        // Bounded work: one text query, and no line is walked beyond the 24 measured.
        QCOMPARE(field().queries.value(QStringLiteral("string")), 1);
        // Upper limits rather than exact counts, since the number depends on the row; a query that
        // was not made counts as 0.
        QVERIFY(field().queries.value(QStringLiteral("rangeForLine")) <= 24);
        QVERIFY(field().queries.value(QStringLiteral("parent")) <= 11);
    }

    void invalidLineRectanglesAreLeftOut()
    {
        field().text = QStringLiteral("ab\ncd\nef");
        // The middle line answers a rectangle as high as the field.
        field().boundsAnswer = [](const TextRangeUtf16& r) -> std::optional<AccessibleRect> {
            // Units 3 to 5 are "cd" with its line break, the whole middle line, so this matches
            // the line query and not that of a single character.
            if (r.location == 3 && r.length == 3)
                return AccessibleRect{0, QRectF(100, 218, 24, 300)};
            // The first and last lines and the last letter keep their grid rectangles.
            return std::nullopt;
        };
        const auto placement = TextGeometry::locate(element().get(), {1, 6}, QStringLiteral("b\ncd\ne"));
        QVERIFY(placement);
        // One bad line does not spoil the placement. The list closes up, so an index into
        // lineRects is not a line number.
        QCOMPARE(placement->lineRects, (QList<QRectF>{cell(1, 0, 2), cell(0, 2)}));
        QCOMPARE(placement->end, cell(0, 2));
    }

    void linesUnanswered()
    {
        field().text = QStringLiteral("say hello there");
        // Lines are optional: without them the last letter still gives the end, and only the list
        // stays empty.
        field().answersLines = false;
        const auto placement = TextGeometry::locate(element().get(), {4, 5}, QStringLiteral("hello"));
        QVERIFY(placement);
        QCOMPARE(placement->end, cell(8, 0));
        QVERIFY(placement->lineRects.isEmpty());
    }

    // Coordinates have a bottom-left origin. The panel goes 4 to the right of the text and is
    // centred on its height, then is kept 4 inside the area.
    void anchorOrigin_data()
    {
        QTest::addColumn<QRectF>("end");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QRectF>("area");
        QTest::addColumn<QPointF>("origin");

        const QRectF screen(0, 0, 1440, 875);
        // x is 100 + 8 + 4 = 112 and y is 500 + 9 - 10 = 499.
        QTest::newRow("beside the text") << QRectF(100, 500, 8, 18) << QSizeF(40, 20) << screen << QPointF(112, 499);
        // Beside the text would be 1442; the limit is 1440 - 40 - 4 = 1396, so the panel then
        // covers the text.
        QTest::newRow("right edge: 4 inside") << QRectF(1430, 500, 8, 18) << QSizeF(40, 20) << screen << QPointF(1396, 499);
        // The right limit, 240 - 40 - 4 = 196, falls left of the area's left limit, 200 + 4 = 204.
        // The left limit wins, which means it has to be applied last.
        QTest::newRow("narrow area: 4 from the left")
            << QRectF(210, 500, 8, 18) << QSizeF(40, 20) << QRectF(200, 0, 40, 875) << QPointF(204, 499);
        // Centring gives 0 + 5 - 10 = -5, raised to 4.
        QTest::newRow("bottom edge") << QRectF(100, 0, 8, 10) << QSizeF(40, 20) << screen << QPointF(112, 4);
        // Centring gives 870 + 9 - 10 = 869, lowered to 875 - 20 - 4 = 851.
        QTest::newRow("top edge") << QRectF(100, 870, 8, 18) << QSizeF(40, 20) << screen << QPointF(112, 851);
        // The bottom limit is 4 and the top limit 20 - 20 - 4 = -4. The vertical order is thus the
        // bottom limit first, then the top.
        QTest::newRow("too low an area: the top edge wins")
            << QRectF(10, 5, 8, 10) << QSizeF(40, 20) << QRectF(0, 0, 100, 20) << QPointF(22, -4);
        // The limits are taken from the area's own edges, so an area that starts at 1440 and below
        // 0 needs no special case: 3000 + 10 + 4 = 3014 and 300 + 10 - 15 = 295.
        QTest::newRow("second screen") << QRectF(3000, 300, 10, 20) << QSizeF(60, 30)
                                       << QRectF(1440, -180, 1920, 1080) << QPointF(3014, 295);
    }
    void anchorOrigin()
    {
        QFETCH(QRectF, end);
        QFETCH(QSizeF, size);
        QFETCH(QRectF, area);
        QFETCH(QPointF, origin);
        QCOMPARE(TextGeometry::anchorOrigin(end, size, area), origin);
    }

    // Turns a rectangle with a top-left origin into one with a bottom-left origin: the new y is
    // the first screen's height minus the old y minus the rectangle's height.
    void cocoa_data()
    {
        QTest::addColumn<QList<ScreenInfo>>("screens");
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<QRectF>("converted");

        const ScreenInfo laptop{QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875)};
        const ScreenInfo tall{QRectF(1440, -540, 1080, 1920), QRectF(1440, -540, 1080, 1920)};
        // 900 - 20 - 40 = 840: the full height of 900 counts, not the 875 of the second rectangle.
        QTest::newRow("first screen") << QList<ScreenInfo>{laptop} << QRectF(10, 20, 30, 40) << QRectF(10, 840, 30, 40);
        // The rectangle lies on the tall screen, but both coordinate systems hang on the first
        // one: 900 - 1000 - 18 = -118. Using the 1920 of the screen it lies on would put it
        // elsewhere.
        QTest::newRow("the first screen's height decides")
            << QList<ScreenInfo>{laptop, tall} << QRectF(2000, 1000, 8, 18) << QRectF(2000, -118, 8, 18);
        // Without a screen the height is taken as 0, so the result is 0 - 20 - 40 = -60 and no
        // crash.
        QTest::newRow("no screen") << QList<ScreenInfo>{} << QRectF(10, 20, 30, 40) << QRectF(10, -60, 30, 40);
    }
    void cocoa()
    {
        QFETCH(QList<ScreenInfo>, screens);
        QFETCH(QRectF, rect);
        QFETCH(QRectF, converted);
        // cocoa is passed no screens and reads the simulated list, so this must be set before the
        // call.
        desktop->screens.list = screens;
        QCOMPARE(TextGeometry::cocoa(rect), converted);
    }

    void squeeze()
    {
        // A run of mixed white space, including the Unicode line separator and CR LF, becomes one
        // blank, and the ends are trimmed. This is what lets a dictated line break match a blank
        // in the field.
        QCOMPARE(TextGeometry::squeeze(QStringLiteral("  a \t b\n\u2028c\r\n ")), QStringLiteral("a b c"));
        // Blank text squeezes to nothing; a null and an empty QString compare equal, so either
        // would pass.
        QCOMPARE(TextGeometry::squeeze(QStringLiteral(" \n ")), QString());
    }

    // Programs that were asked are remembered by pid and init does not clear that record, so a new
    // row needs a pid not used by another.
    void boost_data()
    {
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<QString>("wmClass");
        QTest::addColumn<QString>("desktopID");
        QTest::addColumn<QString>("packed"); // the file beside the executable under resources/
        QTest::addColumn<int>("accessibilityError");
        QTest::addColumn<int>("screenReaderError");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("accessibilityOn");
        QTest::addColumn<bool>("screenReaderOn");
        QTest::addColumn<QString>("logLine");

        const QString tree = QStringLiteral(" for its accessibility tree ");
        QTest::newRow("Chrome") << qint64(7001) << "Google-chrome" << "" << "" << 0 << 0 << true << true << true
                                << "[Anchor] Asked com.google.Chrome" + tree + "(manual 0, enhanced 0)";
        // An empty window class is no obstacle, as the desktop id alone can identify the browser.
        QTest::newRow("Chromium by its desktop id") << qint64(7002) << "" << "chromium.desktop" << "" << 0 << 0 << true << true
                                                    << true << "[Anchor] Asked org.chromium.Chromium" + tree + "(manual 0, enhanced 0)";
        QTest::newRow("Brave") << qint64(7003) << "Brave-browser" << "" << "" << 0 << 0 << true << true << true
                               << "[Anchor] Asked com.brave.Browser" + tree + "(manual 0, enhanced 0)";
        // Electron programs are recognised by a file next to the executable. They get only the
        // accessibility switch, not the screen reader one, and the log names them by their window
        // class.
        QTest::newRow("Electron app.asar") << qint64(7004) << "Slack" << "" << "app.asar" << 0 << 0 << true << true << false
                                           << "[Anchor] Asked Slack" + tree + "(manual 0, enhanced 0)";
        // With neither a window class nor a desktop id, the log shows "?" and the request is still
        // made.
        QTest::newRow("Electron electron.asar") << qint64(7005) << "" << "" << "electron.asar" << 0 << 0 << true << true
                                                << false << "[Anchor] Asked ?" + tree + "(manual 0, enhanced 0)";
        QTest::newRow("ordinary program") << qint64(7006) << "Gedit" << "" << "" << 0 << 0 << false << false << false << "";
        // A resources folder by itself proves nothing: the test creates one in each row, and only
        // the .asar names count.
        QTest::newRow("other resources") << qint64(7007) << "Tool" << "" << "data.pak" << 0 << 0 << false << false << false
                                         << "";
        // Both error codes reach the log, and the program is recorded all the same, so a refusal
        // is not followed by a new attempt at each call.
        QTest::newRow("desktop refuses, still recorded")
            << qint64(7008) << "Vivaldi-stable" << "" << "" << 5 << 7 << true << false << false
            << "[Anchor] Asked com.vivaldi.Vivaldi" + tree + "(manual 5, enhanced 7)";
        QTest::newRow("Electron, desktop refuses") << qint64(7009) << "Code2" << "" << "app.asar" << 4 << 0 << true << false
                                                   << false << "[Anchor] Asked Code2" + tree + "(manual 4, enhanced 0)";
    }
    void boost()
    {
        QFETCH(qint64, pid);
        QFETCH(QString, wmClass);
        QFETCH(QString, desktopID);
        QFETCH(QString, packed);
        QFETCH(int, accessibilityError);
        QFETCH(int, screenReaderError);
        QFETCH(bool, asked);
        QFETCH(bool, accessibilityOn);
        QFETCH(bool, screenReaderOn);
        QFETCH(QString, logLine);

        QTemporaryDir install;
        QVERIFY(install.isValid());
        QVERIFY(QDir(install.path()).mkpath(QStringLiteral("resources")));
        // An empty file will do, since only its name matters. It is closed at the end of this
        // block, before enable looks for it.
        if (!packed.isEmpty()) {
            QFile file(install.filePath(QStringLiteral("resources/") + packed));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        desktop->accessibilitySwitch.accessibilityError = accessibilityError;
        desktop->accessibilitySwitch.screenReaderError = screenReaderError;
        // Has to exist before the call whose lines it is to collect.
        Log::Capture log;
        // The executable is never created; its path only leads to the resources folder beside it.
        FrontWindow app{pid, wmClass.toLower(), wmClass, desktopID, install.filePath(QStringLiteral("program"))};

        AccessibilityBoost::enable(app);
        QCOMPARE(AccessibilityBoost::asked().contains(qint32(pid)), asked);
        QCOMPARE(desktop->accessibilitySwitch.accessibilityEnabled, accessibilityOn);
        QCOMPARE(desktop->accessibilitySwitch.screenReaderEnabled, screenReaderOn);
        // Other parts may log as well, so only the lines with this tag are compared.
        const QStringList lines = log.lines().filter(QStringLiteral("[Anchor]"));
        QCOMPARE(lines, logLine.isEmpty() ? QStringList() : QStringList{logLine});

        // Never asked twice, even when the desktop's switch was turned off since.
        desktop->accessibilitySwitch.accessibilityEnabled = false;
        // With the error lifted, a second request would succeed and turn the switch on. Otherwise
        // the rows where the desktop refuses would pass even if the program were asked again.
        desktop->accessibilitySwitch.accessibilityError = 0;
        AccessibilityBoost::enable(app);
        QCOMPARE(desktop->accessibilitySwitch.accessibilityEnabled, false);
        QCOMPARE(log.lines().filter(QStringLiteral("[Anchor]")).size(), lines.size());
    }

    // With no front window, or with a pid of 0, nothing may be switched, recorded or logged.
    void boostWithoutProgram()
    {
        Log::Capture log;
        AccessibilityBoost::enable(std::nullopt);
        // The window class is one that would be asked under a real pid, so it is the 0 alone that
        // stops it.
        AccessibilityBoost::enable(FrontWindow{0, QStringLiteral("google-chrome"), QStringLiteral("Google-chrome"), {}, {}});
        QVERIFY(!desktop->accessibilitySwitch.accessibilityEnabled);
        QVERIFY(!AccessibilityBoost::asked().contains(0));
        QVERIFY(log.lines().filter(QStringLiteral("[Anchor]")).isEmpty());
    }
};

// Runs with a QCoreApplication only, so the tests need no display; screens and text fields come
// from the simulated desktop.
QTEST_GUILESS_MAIN(TextGeometryTest)
#include "TextGeometryTest.moc"
