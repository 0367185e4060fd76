// The cost of one streaming partial result (repair, stabiliser and the typing diff) on
// texts of ordinary speech, and of the correction finder on two long texts.
//   build/dev/bench/text_repair

#include "text/StreamInsertionTracker.h"
#include "text/StreamStabilizer.h"
#include "text/WordFixFinder.h"

#include <benchmark/benchmark.h>

using namespace talvenor;

namespace {

QString speech(int characters)
{
    static const QString sentences = QStringLiteral(
        "So I was thinking that we could meet on Tuesday afternoon to go over the plan for the next release. "
        "The team has been working on the new search page, and it is nearly done, but there are a few open questions "
        "about how results are ranked. I would like to hear what you think about that, and maybe we can also talk "
        "about the budget for the second half of the year. Let me know if the time works for you, otherwise just "
        "suggest another day and I will move things around. ");
    QString out;
    while (out.size() < characters)
        out += sentences;
    out.truncate(characters);
    return out;
}

void partialResult(benchmark::State& state)
{
    const int n = int(state.range(0));
    // The engine's previous guess, and the new one that revises its last word.
    const QString previous = speech(n);
    QString next = previous;
    next.chop(3);
    next += QStringLiteral("ing");
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL, Qt::UTC);
    StreamStabilizer primed;
    primed.display(StreamInsertionTracker::normalizeStreamingText(previous), false, t0);
    const QString shown = primed.display(StreamInsertionTracker::normalizeStreamingText(previous), false, t0.addSecs(3));
    for (auto _ : state) {
        StreamStabilizer stabilizer = primed;
        const QString normalized = StreamInsertionTracker::normalizeStreamingText(next);
        const QString display = stabilizer.display(normalized, false, t0.addMSecs(3100));
        const auto diff = StreamInsertionTracker::computeStreamDiff(shown, display);
        benchmark::DoNotOptimize(diff);
    }
    state.SetComplexityN(n);
}
BENCHMARK(partialResult)->Arg(200)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond)->Complexity();

void wordFixFinder(benchmark::State& state)
{
    QStringList words = speech(6000).split(' ', Qt::SkipEmptyParts).mid(0, 600);
    const QString inserted = words.join(' ');
    // Scattered edits, none of them a learnable word, so the whole text is compared.
    for (int i = 5; i < words.size(); i += 37)
        words[i] = QStringLiteral("edited");
    const QString edited = words.join(' ');
    const auto ordinary = [](const QString&) { return true; };
    for (auto _ : state)
        benchmark::DoNotOptimize(WordFixFinder::fix(inserted, edited, {}, ordinary));
}
BENCHMARK(wordFixFinder)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
