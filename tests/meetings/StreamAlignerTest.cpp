/*
 * Checks how StreamAligner lines up sample blocks on a 16 kHz timeline and hands them out for a
 * requested time. append queues a block at a given or implied time, filling gaps and dropping
 * overlaps; take consumes from the head, correcting small time differences by resampling and large
 * ones by dropping samples or adding silence. The tests compare the samples with the head time,
 * queue length and running counters after such calls. Table slots ending in _data supply the rows
 * for the slot of the same stem, and no test passes state to another.
 */
#include "meetings/StreamAligner.h"

#include <QTest>

#include <cmath>

using namespace talvenor;

namespace {

// Distinct values, so a test can tell which samples were kept.
std::vector<float> ramp(int count, float start = 1.0f)
{
    std::vector<float> out(static_cast<size_t>(count));
    // A value gives away its index: in ramp(1600, 5000) the value 6000 can only be sample 1000.
    for (int i = 0; i < count; ++i)
        out[size_t(i)] = start + float(i);
    return out;
}

using Floats = std::vector<float>;

} // namespace

// Lets Floats be a column type in resampleTable_data and be fetched again by QFETCH. The macro has
// to stand outside any namespace.
Q_DECLARE_METATYPE(Floats)

class StreamAlignerTest : public QObject {
    Q_OBJECT

private slots:
    void takeBeforeAnyAppendIsSilence()
    {
        StreamAligner a;
        const auto out = a.take(640, 5.0);
        // With nothing queued the full 640 samples still come back, as zeros that count both as
        // taken and as shortfall. Taking alone sets no head time.
        QCOMPARE(out, Floats(640, 0.0f));
        QCOMPARE(a.shortfall(), 640);
        QCOMPARE(a.taken(), 640);
        QVERIFY(!a.headTime());
        QVERIFY(a.summary().startsWith("aligned by time: drift +0 ppm, nudged 0 of 640 samples"));
        QVERIFY(a.take(0, 5.0).empty());
        QCOMPARE(a.taken(), 640);
    }

    // First block of 1600 samples at `firstTime`; then a block of `secondCount` at `secondTime`.
    void appendRules_data()
    {
        QTest::addColumn<double>("firstTime");
        QTest::addColumn<double>("secondTime");
        QTest::addColumn<int>("secondCount");
        QTest::addColumn<double>("headTime");
        QTest::addColumn<int>("queueLength");
        QTest::addColumn<int>("gapFilled");
        QTest::addColumn<int>("overlapDropped");
        QTest::addColumn<int>("staleDropped");
        QTest::addColumn<int>("maxQueue");

        // A time of -1 means the block carries none. The first block's 2000 samples last 0.125 s,
        // so with a start at 10.0 the queue ends at 10.125, and the second time is judged against
        // that end.
        QTest::newRow("a first block without a time anchors at zero")
            << -1.0 << -1.0 << 2000 << 0.0 << 4000 << 0 << 0 << 0 << 4000;
        QTest::newRow("a block without a time follows on directly")
            << 10.0 << -1.0 << 2000 << 10.0 << 4000 << 0 << 0 << 0 << 4000;
        QTest::newRow("a block exactly at the end re-anchors")
            << 10.0 << 10.125 << 2000 << 10.0 << 4000 << 0 << 0 << 0 << 4000;
        // 3.90625 ms is 62.5 samples, small enough to be taken as clock jitter: no zeros are added
        // and nothing is cut. The head becomes the new block's time less the 2000 samples before
        // it, 10.12890625 - 0.125 = 10.00390625.
        QTest::newRow("a block 3.90625 ms late re-anchors the head")
            << 10.0 << 10.125 + 0.00390625 << 2000 << 10.00390625 << 4000 << 0 << 0 << 0 << 4000;
        QTest::newRow("a block 3.90625 ms early re-anchors the head")
            << 10.0 << 10.125 - 0.00390625 << 2000 << 9.99609375 << 4000 << 0 << 0 << 0 << 4000;
        // 1/128 s times 16000 is exactly 125 samples. Past the tolerance the head stays put and
        // the difference is made up with zeros.
        QTest::newRow("a block 7.8125 ms late gets 125 zeros in front")
            << 10.0 << 10.125 + 0.0078125 << 2000 << 10.0 << 4125 << 125 << 0 << 0 << 4125;
        QTest::newRow("a block 62.5 ms early loses its first 1000 samples")
            << 10.0 << 10.125 - 0.0625 << 2000 << 10.0 << 3000 << 0 << 1000 << 0 << 3000;
        QTest::newRow("a block its own length early is dropped whole")
            << 10.0 << 10.0 << 2000 << 10.0 << 2000 << 0 << 2000 << 0 << 2000;
        // The block starts 18000 samples before the queue's end, but the overlap counter rises
        // only by the 2000 samples the block really has.
        QTest::newRow("a block further back is dropped whole")
            << 10.0 << 9.0 << 2000 << 10.0 << 2000 << 0 << 2000 << 0 << 2000;
        // Ten seconds would need 160000 zeros, but 64000 (4 s) are added. That makes 2000 + 64000
        // + 2000 = 68000, so 4000 go from the front as stale and the head moves 0.25 s to 10.25.
        // The peak is 64000, so it is measured after the cut.
        QTest::newRow("a gap of ten seconds gets only the limit of zeros, then the limit cuts")
            << 10.0 << 20.125 << 2000 << 10.25 << 64000 << 64000 << 0 << 4000 << 64000;
    }

    void appendRules()
    {
        QFETCH(double, firstTime);
        QFETCH(double, secondTime);
        QFETCH(int, secondCount);
        QFETCH(double, headTime);
        QFETCH(int, queueLength);
        QFETCH(int, gapFilled);
        QFETCH(int, overlapDropped);
        QFETCH(int, staleDropped);
        QFETCH(int, maxQueue);

        StreamAligner a;
        a.append(ramp(2000), firstTime);
        a.append(ramp(secondCount, 10000.0f), secondTime);
        QVERIFY(a.headTime());
        QCOMPARE(*a.headTime(), headTime);
        QCOMPARE(a.queueLength(), queueLength);
        QCOMPARE(a.gapFilled(), gapFilled);
        QCOMPARE(a.overlapDropped(), overlapDropped);
        QCOMPARE(a.staleDropped(), staleDropped);
        QCOMPARE(a.maxQueue(), maxQueue);
    }

    void appendKeepsTheRightSamples()
    {
        StreamAligner a;
        a.append(ramp(4), 1.0);
        // 2 samples late at 16 kHz is well inside the tolerance; 125 zeros before the next.
        a.append(ramp(2, 100.0f), 1.0 + 4.0 / 16000 + 0.0078125);
        Floats expected = ramp(4);
        expected.insert(expected.end(), 125, 0.0f);
        expected.push_back(100.0f);
        expected.push_back(101.0f);
        QCOMPARE(a.queue(), expected);

        StreamAligner b;
        b.append(ramp(1600), 10.0);
        // The queue ends at 10.1, so 62.5 ms early means 1000 samples overlap. The samples already
        // queued win and the new block loses its start.
        b.append(ramp(1600, 5000.0f), 10.1 - 0.0625);
        const Floats q = b.queue();
        QCOMPARE(q[1599], 1600.0f);
        QCOMPARE(q[1600], 6000.0f); // the block's sample 1000 follows the old end
    }

    void fiveMillisecondsLateIsAboutEightyZeros()
    {
        StreamAligner a;
        a.append(ramp(1600), 10.0);
        a.append(ramp(1600), 10.105);
        // 10.1 and 10.105 have no exact binary form, so the 80-sample gap may come out one short.
        // The append table uses binary fractions to get exact counts.
        QVERIFY2(a.gapFilled() >= 79 && a.gapFilled() <= 80, qPrintable(QString::number(a.gapFilled())));
    }

    // 16000 queued samples (1, 2, 3, …) from 10.0; one take of `count` at `time`.
    void takeRules_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("time");
        QTest::addColumn<float>("first");  // first sample handed out
        QTest::addColumn<float>("last");   // last sample handed out
        QTest::addColumn<double>("headTime");
        QTest::addColumn<int>("queueLength");
        QTest::addColumn<int>("nudged");
        QTest::addColumn<int>("staleDropped");
        QTest::addColumn<int>("aheadFilled");
        QTest::addColumn<int>("shortfall");

        QTest::newRow("in step: the first samples as they are")
            << 640 << 10.0 << 1.0f << 640.0f << 10.04 << 15360 << 0 << 0 << 0 << 0;
        // The head lags the request by 320 samples. Taking 646 and squeezing them into 640 catches
        // up 6 samples without a jump, which is why the last value is 646 and the queue falls to
        // 15354.
        QTest::newRow("20 ms behind: nudge 16 clamped to 6, 646 squeezed to 640")
            << 640 << 10.02 << 1.0f << 646.0f << 10.0 + 646.0 / 16000 << 15354 << 6 << 0 << 0 << 0;
        QTest::newRow("15.625 ms ahead: nudge -13 clamped to -6, 634 stretched to 640")
            << 640 << 10.0 - 0.015625 << 1.0f << 634.0f << 10.0 + 634.0 / 16000 << 15366 << -6 << 0 << 0 << 0;
        // This far behind, nudging is given up: 750 samples are skipped, so output starts at 751
        // and the head lands exactly on the requested time.
        QTest::newRow("46.875 ms behind: 750 stale samples dropped, then no nudge")
            << 640 << 10.046875 << 751.0f << 1390.0f << 10.046875 + 0.04 << 14610 << 0 << 750 << 0 << 0;
        QTest::newRow("one second ahead: 16000 zeros in front")
            << 640 << 9.0 << 0.0f << 0.0f << 9.04 << 31360 << 0 << 0 << 16000 << 0;
        // 64000 zeros bring the head back only 4 s, to 6.0, still ahead of the request, so the
        // take is also stretched from 634 samples. The queue may exceed 64000 here: take limits
        // the zeros it adds, not the total length.
        QTest::newRow("ten seconds ahead: only the limit of zeros, nudged short")
            << 640 << 0.0 << 0.0f << 0.0f << 10.0 - 4.0 + 634.0 / 16000 << 64000 + 16000 - 634 << -6 << 0 << 64000 << 0;
        QTest::newRow("a small count may still move by one")
            << 50 << 10.0 + 0.0009765625 << 1.0f << 51.0f << 10.0 + 51.0 / 16000 << 15949 << 1 << 0 << 0 << 0;
        QTest::newRow("more than is queued: all of it, then silence")
            << 20000 << 10.0 << 1.0f << 0.0f << 11.0 << 0 << 0 << 0 << 0 << 4000;
        // The request lies 32000 samples past the head but only 16000 exist to drop. The head
        // stops at the queue's end, 11.0, and does not jump to 12.0.
        QTest::newRow("stale beyond the queue: dropped, all silence")
            << 640 << 12.0 << 0.0f << 0.0f << 11.0 << 0 << 0 << 16000 << 0 << 640;
    }

    void takeRules()
    {
        QFETCH(int, count);
        QFETCH(double, time);
        QFETCH(float, first);
        QFETCH(float, last);
        QFETCH(double, headTime);
        QFETCH(int, queueLength);
        QFETCH(int, nudged);
        QFETCH(int, staleDropped);
        QFETCH(int, aheadFilled);
        QFETCH(int, shortfall);

        StreamAligner a;
        a.append(ramp(16000), 10.0);
        const Floats out = a.take(count, time);
        QCOMPARE(int(out.size()), count);
        QCOMPARE(out.front(), first);
        // Nudged output is interpolated in float, so the last sample is compared with a small
        // tolerance.
        QVERIFY2(std::abs(out.back() - last) < 1e-3f, qPrintable(QString::number(out.back())));
        QVERIFY(a.headTime());
        QVERIFY2(std::abs(*a.headTime() - headTime) < 1e-9, qPrintable(QString::number(*a.headTime(), 'f', 9)));
        QCOMPARE(a.queueLength(), queueLength);
        QCOMPARE(a.nudged(), nudged);
        QCOMPARE(a.staleDropped(), staleDropped);
        QCOMPARE(a.aheadFilled(), aheadFilled);
        QCOMPARE(a.shortfall(), shortfall);
        QCOMPARE(a.taken(), count);
    }

    void takeCutsALongQueueWhenItFallsShortOfTheNudge()
    {
        // 643 queued, 640 asked 20 ms late: 646 needed, so 640 are handed out and 3 discarded.
        StreamAligner a;
        a.append(ramp(643), 10.0);
        const Floats out = a.take(640, 10.02);
        QCOMPARE(out, ramp(640));
        QCOMPARE(a.queueLength(), 0);
        QCOMPARE(a.shortfall(), 0);
        QCOMPARE(a.nudged(), 0);
        // The head moves past all 643 samples, including the 3 discarded ones, so a later block is
        // still placed at the right time.
        QCOMPARE(*a.headTime(), 10.0 + 643.0 / 16000);
    }

    void resampleTable_data()
    {
        QTest::addColumn<Floats>("input");
        QTest::addColumn<int>("count");
        QTest::addColumn<Floats>("expected");
        // Interpolation is linear with both ends fixed: output i reads position i * (n - 1) /
        // (count - 1). Two to three reads 0, 0.5 and 1; five to three reads 0, 2 and 4. A count of
        // one or an empty input has no such step and gets its own rows.
        QTest::newRow("two to three") << Floats{0, 1} << 3 << Floats{0, 0.5f, 1};
        QTest::newRow("one to four copies") << Floats{0.25f} << 4 << Floats(4, 0.25f);
        QTest::newRow("nothing to four zeros") << Floats{} << 4 << Floats(4, 0.0f);
        QTest::newRow("same length unchanged") << Floats{3, 1, 2} << 3 << Floats{3, 1, 2};
        QTest::newRow("to one keeps the first") << Floats{5, 6, 7} << 1 << Floats{5};
        QTest::newRow("to zero is empty") << Floats{5, 6, 7} << 0 << Floats{};
        QTest::newRow("five squeezed to three") << Floats{0, 1, 2, 3, 4} << 3 << Floats{0, 2, 4};
        QTest::newRow("three stretched to five") << Floats{0, 2, 4} << 5 << Floats{0, 1, 2, 3, 4};
    }

    void resampleTable()
    {
        QFETCH(Floats, input);
        QFETCH(int, count);
        QFETCH(Floats, expected);
        QCOMPARE(StreamAligner::resample(input, count), expected);
    }

    void summaryLine()
    {
        StreamAligner a;
        a.append(ramp(10000), 100.0);
        // Five takes 20 samples early (nudge -1 each), five in step: 100000 taken, 5 short of it.
        for (int i = 0; i < 10; ++i) {
            // The time is taken from the current head on every pass, so the error is a fresh 20
            // samples or none and never builds up.
            const double time = *a.headTime() - (i % 2 == 0 ? 20.0 / 16000 : 0.0);
            a.take(10000, time);
            a.append(ramp(10000), -1);
        }
        QCOMPARE(a.taken(), 100000);
        QCOMPARE(a.nudged(), -5);
        // -5 of 100000 is -50 ppm. Each early take uses 9999 samples while 10000 are appended, so
        // the queue peaks at 10005 samples, or 0.63 s.
        QCOMPARE(a.summary(),
                 QStringLiteral("aligned by time: drift -50 ppm, nudged -5 of 100000 samples, gaps filled 0.00 s, "
                                "started late 0.00 s, stale dropped 0.00 s, overlap dropped 0, short 0.00 s, "
                                "queue peak 0.63 s"));

        StreamAligner b;
        b.append(ramp(2000), 1.0);
        b.append(ramp(2000), 1.1875);          // 62.5 ms gap: 1000 zeros
        b.append(ramp(2000), 1.1875);          // wholly overlapping
        b.take(640, 0.5);                      // 0.5 s started late
        b.take(12360 + 48000, *b.headTime());  // 3 s short
        // The peak is the 5000 samples after the appends, 0.31 s. The first take adds 8000 zeros
        // for its half second, making 13000, yet the peak does not count them. After 640 are
        // taken, 12360 remain for the last take, which runs 48000 short.
        QCOMPARE(b.summary(),
                 QStringLiteral("aligned by time: drift +0 ppm, nudged 0 of 61000 samples, gaps filled 0.06 s, "
                                "started late 0.50 s, stale dropped 0.00 s, overlap dropped 2000, short 3.00 s, "
                                "queue peak 0.31 s"));
    }

    void farAheadTakesKeepMemoryFlat()
    {
        // Untimed microphone blocks are asked for at the recorder's own running time from 0,
        // while the system audio carried host-clock times and then stopped.
        StreamAligner a;
        a.append(ramp(1600), 5000.0);
        double time = 0;
        for (int i = 0; i < 10000; ++i) {
            const Floats out = a.take(320, time);
            // The real samples sit at 5000 s and the requests only reach 200 s, so nothing but
            // silence may come out.
            QVERIFY(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
            time += 0.02;
        }
        QVERIFY2(a.storedSamples() <= 1600, qPrintable(QString::number(a.storedSamples())));
        // Held as plain samples, the silence in front would have passed a gigabyte.
        QVERIFY(a.aheadFilled() > int64_t(64000) * 1000);
        QCOMPARE(a.shortfall(), 0);
        // Each take uses up 320 samples plus its nudge, which is negative when stretched. The
        // queue must balance exactly, counting silence that storedSamples leaves out.
        QCOMPARE(a.queueLength(), 1600 + a.aheadFilled() - (int64_t(320) * 10000 + a.nudged()));

        // The next block is cut back to the limit from the front; what is left plays in order.
        a.append(ramp(1600, 9000.0f), -1);
        QCOMPARE(a.queueLength(), 64000);
        QVERIFY(a.storedSamples() <= 3200);
        // Asking at the head's own time avoids any nudge, so samples come out unchanged. The cut
        // removed only silence, leaving the two blocks of 1600 as the last 3200 samples.
        const Floats tail = a.take(64000, *a.headTime());
        QCOMPARE(tail[64000 - 3200], 1.0f);
        QCOMPARE(tail[64000 - 1600], 9000.0f);
        QCOMPARE(tail.back(), 10599.0f);
    }
};

// Runs the slots without a GUI application. The moc output is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(StreamAlignerTest)
#include "StreamAlignerTest.moc"
