// How often synthesised typing lands exactly in stock Tk and xterm windows: each row is
// typed 20 times (or the count given as the first argument) while two busy threads
// load the processor, and the runs that arrived exactly are counted. Needs a desktop;
// run it on a private one:
//   tests/with-desktop.sh build/dev/bench/typing_exactness [runs]

#include "BenchDesktop.h"
#include "../tests/desktop/StockTarget.h"
#include "app/AppState.h"
#include "app/LaunchFlags.h"
#include "platform/Platform.h"
#include "platform/linux/X11TextDesktop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace talvenor;
using talvenor::test::StockTarget;

namespace {

QString longText()
{
    // Words on the layout and off it (accents, Cyrillic, Greek), about 3000 characters.
    const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog, grüße aus München, "
                                         "привет мир, καλημέρα κόσμε, déjà vu à la carte; ");
    QString out;
    while (out.size() < 3000)
        out += words;
    out.truncate(3000);
    return out.trimmed();
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    bench::useThrowAwayHome(home);
    QApplication a(argc, argv);
    LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    // A second argument, "tk" or "xterm", runs that window's rows alone.
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    // A third, the start of a row's name, runs the rows it names alone.
    const QString rowFilter = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

    auto x = std::make_shared<X11Connection>();
    X11FrontApplication front{x};
    X11KeySink keys{x};
    QtPasteboard pasteboard;
    X11PasteRunner paste{&keys};
    XkbKeyLayoutSource layout{x};
    TextDesktop seams{&front, nullptr, &keys, &pasteboard, &paste, &layout, [] { return std::optional<double>(1024); }};
    Platform platform = Platform::current();
    platform.text = &seams;
    Platform::install(platform);

    // Two busy cores for the whole run.
    std::atomic<bool> busy{true};
    std::thread load[2];
    for (auto& t : load)
        t = std::thread([&] {
            volatile unsigned long spin = 0;
            while (busy.load(std::memory_order_relaxed))
                spin = spin + 1;
        });

    const QList<std::pair<const char*, QString>> texts = {
        {"Cyrillic", QStringLiteral("Съешь же ещё этих мягких французских булок, да выпей чаю. ЭЮЯ ЖЩЦ")},
        {"Japanese", QStringLiteral("日本語の文章を正しく入力できるか確かめます。東京と大阪")},
        {"Devanagari", QStringLiteral("नमस्ते दुनिया, यह एक परीक्षण है। क्या सब ठीक है?")},
        {"Hebrew", QStringLiteral("שלום עולם, זהו מבחן צפוף של אותיות רבות: גדכטןףץקר")},
        {"Arabic", QStringLiteral("مرحبا بالعالم، هذا اختبار ضخم للحروف: ثجحخذزسشصضطظغفقك")},
        {"every script at once", QStringLiteral("Жук ёж 日本 नमस्ते שלום مرحبا Ωμέγα ĀĒĪŌŪ ŁŚŹŻ ЯЭЮ 東京 ज्ञ")},
        {"long text (3000 characters)", longText()},
    };
    std::printf("%d runs per row, two busy cores\n", runs);
    for (const StockTarget::Kind kind : {StockTarget::Kind::tk, StockTarget::Kind::xterm}) {
        if (!only.isEmpty() && only != (kind == StockTarget::Kind::tk ? "tk" : "xterm"))
            continue;
        StockTarget target(kind);
        if (!target.start() || !target.focus([&] { return front.frontmost(); })) {
            std::fprintf(stderr, "%s did not start or take the focus\n", qPrintable(target.title()));
            continue;
        }
        for (const auto& [name, text] : texts) {
            if (!rowFilter.isEmpty() && !QString::fromUtf8(name).startsWith(rowFilter))
                continue;
            int exact = 0;
            QElapsedTimer t;
            t.start();
            for (int run = 0; run < runs; ++run) {
                auto app = std::make_unique<AppState>();
                if (!target.clear())
                    continue;
                app->typeText(text);
                const QString got = target.settle(text, 60000);
                if (got == text) {
                    ++exact;
                } else {
                    // Where it went wrong, so that a miss can be told from a harness fault.
                    qsizetype at = 0;
                    while (at < got.size() && at < text.size() && got[at] == text[at])
                        ++at;
                    std::fprintf(stderr, "%s run %d: %lld of %lld characters arrived; first difference at %lld: "
                                         "wanted \"%s\", got \"%s\"\n",
                                 qPrintable(name), run, qlonglong(got.size()), qlonglong(text.size()), qlonglong(at),
                                 qPrintable(text.mid(at, 12)), qPrintable(got.mid(at, 12)));
                }
            }
            std::printf("%-24s %-30s %3d/%d exact  (%.1f s per run)\n", kind == StockTarget::Kind::tk ? "Tk" : "xterm",
                        name, exact, runs, t.elapsed() / 1000.0 / runs);
            std::fflush(stdout);
        }
    }
    busy = false;
    for (auto& t : load)
        t.join();
    return 0;
}
