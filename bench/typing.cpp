// Characters per second delivered into a real Qt text window, by synthesised keys and
// by accessibility writes. Needs a desktop; run it on a private one:
//   tests/with-desktop.sh build/dev/bench/typing
// It starts build/<preset>/tests/talvenor_text_target next to this program's folder.

#include "BenchDesktop.h"
#include "../tests/desktop/StockTarget.h"
#include "app/AppState.h"
#include "app/LaunchFlags.h"
#include "platform/Platform.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/X11TextDesktop.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace talvenor;
using talvenor::test::StockTarget;

namespace {

// Repeats a 70-character phrase and cuts it at the exact length. For 1000 characters that is 14
// whole phrases (980) plus "the quick brown fox ", so the sample ends with a space.
QString sampleText(int characters)
{
    const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog while we talk about plans ");
    QString out;
    while (out.size() < characters)
        out += words;
    out.truncate(characters);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // Declared first, so destroyed last: the folder outlives the report file and the target
    // process that writes into it.
    QTemporaryDir home;
    bench::useThrowAwayHome(home);
    QApplication a(argc, argv);
    LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));

    auto x = std::make_shared<X11Connection>();
    X11FrontApplication front{x};
    AtspiAccessibility accessibility;
    X11KeySink keys{x};
    QtPasteboard pasteboard;
    X11PasteRunner paste{&keys};
    XkbKeyLayoutSource layout{x};
    // Holds plain pointers to the locals above. Each AppState below lives in an inner block, so it
    // is gone before they are.
    TextDesktop seams{&front, &accessibility, &keys, &pasteboard, &paste, &layout, [] { return std::optional<double>(1024); }};
    Platform platform = Platform::current();
    platform.text = &seams;
    Platform::install(platform);

    QProcess target;
    QString text;
    qint64 pid = 0;
    // The window reports its whole text on every change. Typing blocks this thread, so a
    // pipe would fill and stall the window until typing ended; a file never does.
    const QString reports = home.filePath("target-reports");
    target.setStandardOutputFile(reports);
    QFile reportFile(reports);
    QByteArray pending;
    // Takes in what the target has written since the last call. Only whole lines are parsed and a
    // cut-off tail stays in pending: after "READY 42\nTEXT [" complete is 9, and "TEXT [" waits
    // for the rest. With no newline yet, lastIndexOf gives -1, complete is 0 and nothing is
    // consumed.
    const auto readReports = [&] {
        if (!reportFile.isOpen() && !reportFile.open(QIODevice::ReadOnly))
            return;
        pending += reportFile.readAll();
        const int complete = pending.lastIndexOf('\n') + 1;
        QByteArray latest; // only the last text of a batch counts
        for (const QByteArray& raw : pending.left(complete).split('\n')) {
            const QByteArray line = raw.trimmed();
            if (line.startsWith("READY "))
                pid = line.mid(6).toLongLong();
            else if (line.startsWith("TEXT "))
                latest = line.mid(5);
        }
        pending.remove(0, complete);
        // The test is on the raw JSON, not on the text in it: an array holding an empty string
        // still has bytes, so an emptied window does reset text.
        if (!latest.isEmpty())
            text = QJsonDocument::fromJson(latest).array().at(0).toString();
    };
    // Reads the reports before each check, so conditions on pid and text see fresh values.
    const auto waitFor = [&](auto done, int milliseconds) {
        return StockTarget::waitFor([&] { readReports(); return done(); }, milliseconds);
    };
    const QString targetPath = QDir(QCoreApplication::applicationDirPath()).filePath("../tests/talvenor_text_target");
    target.start(targetPath, {});
    if (!target.waitForStarted(10000) || !waitFor([&] { return pid > 0; }, 15000)) {
        std::fprintf(stderr, "the text target did not start (%s)\n", qPrintable(targetPath));
        return 1;
    }
    // Focus is requested again on each check, because the window may not be ready for the first
    // request. Both the front window and the accessibility focus must belong to the target before
    // typing starts.
    waitFor([&] {
        QProcess::execute("xdotool", {"search", "--name", "Talvenor text target", "windowfocus"});
        return front.frontmost() && front.frontmost()->pid == pid && accessibility.focusedElement(pid);
    }, 20000);

    const QString sample = sampleText(1000);
    // Empties the window with keys and waits for it to report that. Each run ends with text equal
    // to sample, so a stale value would end the next run's wait at once.
    const auto clear = [&] {
        keys.post({SyntheticKey::Type::keyDown, 0, 0x100000, QString(), -1, false});
        keys.post({SyntheticKey::Type::keyUp, 0, 0x100000, QString(), -1, false});
        keys.post({SyntheticKey::Type::keyDown, 51, 0, QString(), -1, false});
        keys.post({SyntheticKey::Type::keyUp, 51, 0, QString(), -1, false});
        keys.pause(0);
        waitFor([&] { return text.isEmpty(); }, 10000);
    };
    // The rate covers the whole sample: 2,000,000,000 ns prints as 2000.0 ms and 500 characters/s.
    // If the text did not arrive, the time includes the full wait.
    const auto report = [&](const char* route, qint64 ns, bool arrived) {
        const double seconds = double(ns) / 1e9;
        std::printf("%-44s %8.1f ms  %8.0f characters/s%s\n", route, seconds * 1000, sample.size() / seconds,
                    arrived ? "" : "  (text did not arrive)");
    };

    {
        auto app = std::make_unique<AppState>();
        clear();
        // Turns the accessibility route off for this instance, so the text goes out as keys.
        app->axDirectSupported = false;
        QElapsedTimer t;
        t.start();
        app->streamTextDelta(sample);
        // Taken when the call returns, before the wait for the window, to separate typing from
        // delivery.
        const qint64 typed = t.nsecsElapsed();
        const bool arrived = waitFor([&] { return text == sample; }, 60000);
        report("keys, one text of 1000 characters", t.nsecsElapsed(), arrived);
        std::printf("%-44s %8.1f ms\n", "  of which the program typed", double(typed) / 1e6);
        std::printf("%-44s %8.1f ms\n", "  floor: 1 ms per UTF-16 unit", double(sample.size()));
    }
    {
        auto app = std::make_unique<AppState>();
        clear();
        QElapsedTimer t;
        t.start();
        app->streamTextDelta(sample);
        const bool arrived = waitFor([&] { return text == sample; }, 60000);
        report("accessibility, one write of 1000 characters", t.nsecsElapsed(), arrived);
    }
    {
        auto app = std::make_unique<AppState>();
        clear();
        QElapsedTimer t;
        t.start();
        // Word by word, as a streaming dictation grows; partial results come through the
        // event loop, so it runs between them.
        for (int i = sample.indexOf(' '); i >= 0; i = sample.indexOf(' ', i + 1)) {
            // Passes the whole text so far, not just the new word: "the" (i = 3), then "the quick"
            // (i = 9).
            app->streamTextDelta(sample.left(i));
            QCoreApplication::processEvents();
        }
        // The loop stops short of the last space, at index 999, so this call completes the sample.
        app->streamTextDelta(sample);
        const bool arrived = waitFor([&] { return text == sample; }, 60000);
        report("accessibility, word by word (1000 characters)", t.nsecsElapsed(), arrived);
    }
    {
        auto app = std::make_unique<AppState>();
        clear();
        // Set before the first partial result, so that the whole run uses keys.
        app->axDirectSupported = false;
        QElapsedTimer t;
        t.start();
        for (int i = sample.indexOf(' '); i >= 0; i = sample.indexOf(' ', i + 1)) {
            app->streamTextDelta(sample.left(i));
            QCoreApplication::processEvents();
        }
        app->streamTextDelta(sample);
        const bool arrived = waitFor([&] { return text == sample; }, 60000);
        report("keys, word by word (1000 characters)", t.nsecsElapsed(), arrived);
    }
    target.kill();
    // Waits for the killed process to end before its QProcess and the folder are destroyed.
    target.waitForFinished(5000);
    return 0;
}
