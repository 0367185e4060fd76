// Text delivery on a real X11 desktop (Xvfb, a private D-Bus session and the
// accessibility bus): synthesised keys, accessibility writes and the clipboard, checked
// by what a real Qt text window finally holds.

#include "text/BoostedProcesses.h"
#include "app/AppState.h"
#include "app/StreamReadBack.h"
#include "fakes/FakeVendor.h"
#include "platform/sim/SimSecretBackend.h"
#include "services/CleanupSettings.h"
#include "services/SecretStore.h"
#include "foundation/Log.h"
#include "platform/Platform.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/DBusAccessibilitySwitch.h"
#include "platform/linux/LinuxScreens.h"
#include "platform/linux/X11TextDesktop.h"
#include "platform/linux/X11HotKeyBackend.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"
#include "services/CustomWordsStore.h"
#include "spelling/HunspellSpellService.h"
#include "text/RemoteKeystrokes.h"
#include "ui/floating/FloatingWindowController.h"
#include "ui/floating/ResultAnchorController.h"
#include "ui/floating/TextGeometry.h"

#include <QApplication>
#include <map>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QScopeGuard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;


namespace {

// The texts of the delivery table: the guesses a streamed dictation goes through (each
// one typed over the one before, revisions included) and the final text.
struct Dictation {
    QStringList guesses;
    QString final;
};

// About 3 000 characters in twenty-odd guesses, each first heard with its last word
// wrong and then corrected.
Dictation longDictation()
{
    const QStringList words = {"morning", "report", "shows", "steady", "growth", "across", "every", "region",
                               "while",   "costs",  "remain", "within", "the",    "planned", "budget", "and",
                               "teams",   "deliver", "on",    "time"};
    Dictation d;
    QString text;
    int w = 0;
    while (text.size() < 3000) {
        QStringList chunk;
        for (int i = 0; i < 12; ++i)
            chunk << words[(w++ * 7) % words.size()];
        const QString next = text + chunk.join(QLatin1Char(' '));
        d.guesses << text + QStringList(chunk.mid(0, 11)).join(QLatin1Char(' ')) + QStringLiteral(" wrong");
        text = next.left(2999) + (next.size() >= 2999 ? QStringLiteral(".") : QStringLiteral(" "));
        d.guesses << text;
    }
    d.final = text;
    return d;
}

// A window of another toolkit, started once for the table and asked for its whole text.
class OtherWindow {
public:
    enum class Kind { tk, xterm, gtk };
    Kind kind;
    QString title;
    QProcess process;
    QTemporaryDir dir;

    explicit OtherWindow(Kind k) : kind(k) {}
    ~OtherWindow()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    QString record() const { return dir.filePath(QStringLiteral("text")); }

    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("atspi"));
        env.remove(QStringLiteral("NO_AT_BRIDGE"));
        process.setProcessEnvironment(env);
        switch (kind) {
        case Kind::tk: {
            title = QStringLiteral("Talvenor Tk target");
            // A stock Tk text widget; its text is written to a file as it changes, and
            // "clear" on standard input empties it.
            const QString script = dir.filePath(QStringLiteral("talvenor-tk-target.tcl"));
            QFile f(script);
            if (!f.open(QIODevice::WriteOnly))
                return false;
            f.write(R"(wm title . "Talvenor Tk target"
text .t -width 80 -height 20
pack .t
focus -force .t
set out [lindex $argv 0]
set last ""
proc dump {} {
    global out last
    set now [.t get 1.0 end-1c]
    if {$now ne $last} {
        set f [open $out.tmp w]
        fconfigure $f -encoding utf-8
        puts -nonewline $f $now
        close $f
        file rename -force $out.tmp $out
        set last $now
    }
    after 40 dump
}
fileevent stdin readable {
    if {[gets stdin line] < 0} { exit }
    if {$line eq "clear"} { .t delete 1.0 end }
}
dump
)");
            f.close();
            process.start(QStringLiteral("wish"), {script, record()});
            break;
        }
        case Kind::xterm:
            title = QStringLiteral("Talvenor xterm target");
            // A stock xterm running bash's own line editor (readline, as at a prompt):
            // every line the user ends with Return is kept.
            process.start(QStringLiteral("xterm"),
                          {QStringLiteral("-T"), title, QStringLiteral("-e"), QStringLiteral("bash"),
                           QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-c"),
                           QStringLiteral("while IFS= read -r -e line; do printf '%s\\n' \"$line\" >>\"$1\"; done"),
                           QStringLiteral("bash"), record()});
            break;
        case Kind::gtk:
            title = QStringLiteral("Talvenor GTK table target");
            process.start(QStringLiteral("zenity"), {QStringLiteral("--text-info"), QStringLiteral("--editable"),
                                                     QStringLiteral("--title=") + title});
            break;
        }
        return process.waitForStarted(10000);
    }
};

} // namespace

class LinuxTextDeliveryTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;
    std::shared_ptr<X11Connection> x = std::make_shared<X11Connection>();
    X11FrontApplication front{x};
    AtspiAccessibility accessibility;
    X11KeySink keys{x};
    QtPasteboard pasteboard;
    X11PasteRunner paste{&keys};
    XkbKeyLayoutSource layout{x};
    TextDesktop seams{&front, &accessibility, &keys, &pasteboard, &paste, &layout, [] { return std::optional<double>(1024); }};
    Platform previous;
    QProcess target;
    qint64 targetPid = 0;
    QString targetText;
    std::unique_ptr<AppState> app;
    std::map<QString, std::unique_ptr<OtherWindow>> others; // the table's other windows, by name

    // Brings a window to the front; Tk names no process, so its window goes by its class.
    bool focusWindow(const QString& title, qint64 pid, bool accessible, const QString& wmInstance = {})
    {
        const bool inFront = QTest::qWaitFor(
            [&] {
                QProcess::execute(QStringLiteral("xdotool"), {"search", "--name", title, "windowfocus"});
                const auto window = front.frontmost();
                return window && (wmInstance.isEmpty() ? window->pid == pid : window->wmInstance == wmInstance);
            },
            20000);
        if (!inFront || !accessible)
            return inFront;
        return QTest::qWaitFor([&] { return accessibility.focusedElement(pid) != nullptr; }, 20000);
    }

    OtherWindow* otherWindow(const QString& name)
    {
        auto& w = others[name];
        if (!w) {
            const auto kind = name == "tk"      ? OtherWindow::Kind::tk
                              : name == "xterm" ? OtherWindow::Kind::xterm
                                                : OtherWindow::Kind::gtk;
            w = std::make_unique<OtherWindow>(kind);
            if (!w->start())
                return nullptr;
        }
        return w.get();
    }

    // The whole text of a table target as it stands.
    QString windowText(const QString& name)
    {
        if (name == "qt")
            return targetText;
        OtherWindow* w = otherWindow(name);
        if (name == "gtk") {
            const auto element = accessibility.focusedElement(w->process.processId());
            return element ? element->value().value_or(QStringLiteral("<no value>")) : QStringLiteral("<no element>");
        }
        QFile f(w->record());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QString text = QString::fromUtf8(f.readAll());
        if (name == "xterm" && text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        return text;
    }

    bool waitForText(const QString& expected)
    {
        const bool ok = QTest::qWaitFor([&] { return targetText == expected; }, 15000);
        if (!ok)
            qWarning() << "target holds" << targetText << "expected" << expected;
        return ok;
    }

    // Ctrl+A, then Delete, in the focused window.
    void selectAllAndDelete()
    {
        keys.post({SyntheticKey::Type::keyDown, 0, 0x100000, QString(), -1, false});
        keys.post({SyntheticKey::Type::keyUp, 0, 0x100000, QString(), -1, false});
        keys.post({SyntheticKey::Type::keyDown, 51, 0, QString(), -1, false});
        keys.post({SyntheticKey::Type::keyUp, 51, 0, QString(), -1, false});
        keys.pause(0);
    }

    // An empty window gets no keys: nothing would show when it had handled them, and a
    // Delete handled after the next write would take that write's last character.
    void clearTarget()
    {
        if (!targetText.isEmpty())
            selectAllAndDelete();
        QVERIFY(waitForText(QString()));
    }
    void emptyWindow(const QString& window)
    {
        if (!windowText(window).isEmpty())
            selectAllAndDelete();
        QVERIFY2(QTest::qWaitFor([&] { return windowText(window).isEmpty(); }, 15000), qPrintable(windowText(window)));
    }

private slots:
    void initTestCase()
    {
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
        previous = Platform::current();
        Platform platform = previous;
        platform.text = &seams;
        Platform::install(platform);
        QVERIFY2(keys.isAvailable(), "the X server has no XTest extension");

        connect(&target, &QProcess::readyReadStandardOutput, this, [this] {
            while (target.canReadLine()) {
                const QByteArray line = target.readLine().trimmed();
                if (line.startsWith("READY "))
                    targetPid = line.mid(6).toLongLong();
                else if (line.startsWith("TEXT "))
                    targetText = QJsonDocument::fromJson(line.mid(5)).array().at(0).toString();
            }
        });
        target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        target.start(QStringLiteral(TEXT_TARGET), {});
        QVERIFY(target.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return targetPid > 0; }, 15000));
        // No window manager runs: focus the window by hand.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QProcess::execute(QStringLiteral("xdotool"), {"search", "--name", "Talvenor text target", "windowfocus"});
                return front.frontmost() && front.frontmost()->pid == targetPid;
            },
            15000));
        QVERIFY2(QTest::qWaitFor([&] { return accessibility.focusedElement(targetPid) != nullptr; }, 20000),
                 "the target's focused element never showed on the accessibility bus");
    }
    void cleanupTestCase()
    {
        app.reset();
        others.clear();
        target.kill();
        target.waitForFinished(5000);
        Platform::install(previous);
    }
    void init()
    {
        app = std::make_unique<AppState>();
        const QByteArray test = QTest::currentTestFunction();
        if (test != "deliveryTable" && test != "keysTakeOverFromWhatTheFieldShows")
            clearTarget();
    }
    void cleanup()
    {
        app.reset();
        BoostedProcesses::all().clear();
    }

    void frontApplicationIsTheTarget()
    {
        const auto window = front.frontmost();
        QVERIFY(window);
        QCOMPARE(window->pid, targetPid);
        QVERIFY(!window->wmClass.isEmpty());
        QVERIFY2(window->executable.endsWith(QStringLiteral("talvenor_text_target")), qPrintable(window->executable));
        QVERIFY(!app->isTerminalApp());
        QVERIFY(!app->isRemoteDesktopClient());
    }

    void keystrokesWithRevisionsAndOtherScripts()
    {
        app->axDirectSupported = false; // the key route for this dictation
        app->streamTextDelta(QStringLiteral("hello word"));
        QVERIFY(waitForText(QStringLiteral("hello word")));
        app->streamTextDelta(QStringLiteral("hello world"));
        QVERIFY(waitForText(QStringLiteral("hello world")));
        // Characters the US layout lacks go on a spare key for the moment.
        app->streamTextDelta(QStringLiteral("hello world grüße"));
        QVERIFY(waitForText(QStringLiteral("hello world grüße")));
        app->streamTextDelta(QStringLiteral("hello world שלום"));
        QVERIFY(waitForText(QStringLiteral("hello world שלום")));
        // The right-to-left word goes by Delete presses.
        app->streamTextDelta(QStringLiteral("hello world"));
        QVERIFY(waitForText(QStringLiteral("hello world")));
    }

    void accessibilityStreamingWithRevisions()
    {
        app->isRecording = true;
        app->typeOut(QStringLiteral("first words"));
        QVERIFY(waitForText(QStringLiteral("first words")));
        QCOMPARE(app->axDirectSupported, std::optional<bool>(true));
        app->typeOut(QStringLiteral("first words and more"));
        QVERIFY(waitForText(QStringLiteral("first words and more")));
        app->typeOut(QStringLiteral("first wards and more"));
        QVERIFY(waitForText(QStringLiteral("first wards and more")));
        app->typeOut(QStringLiteral("first wards and מילה"));
        QVERIFY(waitForText(QStringLiteral("first wards and מילה")));
        app->stopTypewriter();
    }

    void autoPasteThroughAccessibility()
    {
        Log::Capture log;
        bool done = false;
        const QString text = QStringLiteral("Grüße 👍🏽 aus Zürich, a longer line");
        app->insertFinalText(text, false, [&] { done = true; });
        QVERIFY(waitForText(text));
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5000));
        QVERIFY2(log.contains(QStringLiteral("[AppState] Clipboard mode: inserted via AX (clipboard preserved)")),
                 qPrintable(log.lines().join('\n')));
    }

    // A dictated sentence rewritten in place ("shorten" through the clean-up service and a
    // vendor on loopback TLS): by a checked accessibility write, and in an application whose
    // accessibility we switched on by a selection the window must confirm before the paste.
    void rewriteInPlace_data()
    {
        QTest::addColumn<bool>("boosted");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("accessibility write") << false << "[AppState] Suggestion replaced via AX caret range";
        QTest::newRow("checked selection")
            << true << "[AppState] Suggestion pasted over the checked selection (28 characters)";
    }
    void rewriteInPlace()
    {
        QFETCH(bool, boosted);
        QFETCH(QString, logLine);
        SimSecretBackend secrets;
        SecretBackend::install(&secrets);
        using test::FakeVendor;
        auto anthropic = std::make_unique<FakeVendor>(FakeVendor::Shape::anthropic);
        FakeVendor openai(FakeVendor::Shape::chat), xai(FakeVendor::Shape::chat), gemini(FakeVendor::Shape::gemini);
        auto hosts = std::make_unique<test::VendorHostsOverride>(*anthropic, openai, xai, gemini);
        CleanupSettings::shared().setProvider(CleanupProvider::anthropic);
        CleanupSettings::shared().setAPIKey("sk-test-key");
        anthropic->replyText = "Meet at noon.";
        app->apiService.reset();
        // The bar in the floating window: the anchor has its own test below.
        app->resultAnchorEnabled = false;
        if (boosted)
            BoostedProcesses::all().insert(targetPid);

        const QString dictation = QStringLiteral("so um lets meet at noon then");
        bool done = false;
        app->insertFinalText(dictation, false, [&] { done = true; });
        QVERIFY(waitForText(dictation));
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5000));
        app->suggestionText = dictation;
        app->showSuggestionBar();
        Log::Capture log;
        app->applySuggestion(QStringLiteral("shorten"));
        QVERIFY(waitForText(QStringLiteral("Meet at noon.")));
        QVERIFY(QTest::qWaitFor([&] { return !app->isApplyingSuggestion.get(); }, 15000));
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains(QStringLiteral("[AppState] Applied 'shorten' suggestion")));
        QCOMPARE(app->suggestionText, QStringLiteral("Meet at noon."));
        app->resetSuggestionState();
        BoostedProcesses::all().clear();
        hosts.reset();
        anthropic.reset();
        SecretBackend::install(nullptr);
    }

    // The anchor beside the dictated sentence in the real window: found through AT-SPI,
    // its menu's "Shorter" (the bare 2 while the menu is open) rewrites the sentence in place.
    void anchorMenuRewritesInPlace()
    {
        SimSecretBackend secrets;
        SecretBackend::install(&secrets);
        using test::FakeVendor;
        auto anthropic = std::make_unique<FakeVendor>(FakeVendor::Shape::anthropic);
        FakeVendor openai(FakeVendor::Shape::chat), xai(FakeVendor::Shape::chat), gemini(FakeVendor::Shape::gemini);
        auto hosts = std::make_unique<test::VendorHostsOverride>(*anthropic, openai, xai, gemini);
        auto restore = qScopeGuard([&] {
            app->resetSuggestionState();
            hosts.reset();
            anthropic.reset();
            SecretBackend::install(nullptr);
        });
        CleanupSettings::shared().setProvider(CleanupProvider::anthropic);
        CleanupSettings::shared().setAPIKey("sk-test-key");
        anthropic->replyText = "Meet at noon.";
        app->apiService.reset();
        app->suggestionUsesCloud = false;
        app->resultAnchorEnabled = true;

        const QString dictation = QStringLiteral("so um lets meet at noon then");
        bool done = false;
        app->insertFinalText(dictation, false, [&] { done = true; });
        QVERIFY(waitForText(dictation));
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5000));
        app->suggestionText = dictation;
        Log::Capture log;
        app->showSuggestionBar();
        QVERIFY(app->resultAnchor);
        ResultAnchorController& anchor = *app->resultAnchor;
        QVERIFY2(anchor.anchorPanel()->isVisible() && !anchor.atFallback(), qPrintable(log.lines().join('\n')));
        QVERIFY2(log.contains(QStringLiteral(", 1 line(s) by ")), qPrintable(log.lines().join('\n')));
        QVERIFY(!(app->floatingWindow && app->floatingWindow->window()->isVisible()));
        // The text's end as the window draws it: the anchor stands just right of it.
        const QRectF end = anchor.placement()->end;
        QVERIFY(end.width() > 0 && end.height() > 0);
        // Tracking finds the text where it was: the offer stays.
        QTest::qWait(600);
        QVERIFY(app->showSuggestions.get());
        QVERIFY(!log.contains(QStringLiteral("Text no longer where it was")));

        anchor.openMenu();
        QMenu* menu = anchor.openedMenu();
        QVERIFY(menu);
        QTest::keyClick(menu, Qt::Key_2);
        QVERIFY(waitForText(QStringLiteral("Meet at noon.")));
        QVERIFY(QTest::qWaitFor([&] { return !app->isApplyingSuggestion.get(); }, 15000));
        QVERIFY2(log.contains(QStringLiteral("[AppState] Applied 'shorten' suggestion")), qPrintable(log.lines().join('\n')));
        QCOMPARE(anthropic->requests().size(), 1);
        // The offer goes on beside the rewritten text.
        QVERIFY(app->showSuggestions.get());
        QCOMPARE(app->suggestionText, QStringLiteral("Meet at noon."));
    }

    // A word the user corrects by hand in the real window is found by the watcher (reading
    // the field over AT-SPI on its own thread), offered, and learned when accepted.
    void handCorrectionIsLearnedAndOffered()
    {
        // Only a run with a desktop watches: this one is not a preview.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({}));
        HunspellSpellService spelling;
        SpellService::install(&spelling);
        auto restore = qScopeGuard([&] {
            app->wordFixWatcher.stop();
            app->clearWordFixAsk();
            SpellService::install(nullptr);
            LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
        });
        app->apiService.reset();
        app->learnWordsFromFixes = true;

        const QString dictation = QStringLiteral("I use i phone daily");
        bool done = false;
        app->insertFinalText(dictation, false, [&] { done = true; });
        QVERIFY(waitForText(dictation));
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5000));
        Log::Capture log;
        app->startWordFixWatch(dictation);
        QVERIFY(QTest::qWaitFor([&] { return app->wordFixWatcher.isWatching(); }, 5000));

        // The user's own keys: back over "i phone daily", then "iPhone daily".
        QStringList erase{"key", "--delay", "15"};
        for (int i = 0; i < 13; ++i)
            erase << "BackSpace";
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), erase), 0);
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {"type", "--delay", "15", "iPhone daily"}), 0);
        QVERIFY(waitForText(QStringLiteral("I use iPhone daily")));

        QVERIFY2(QTest::qWaitFor([&] { return app->wordFixAsk.get().has_value(); }, 15000),
                 qPrintable(log.lines().join('\n')));
        QCOMPARE(*app->wordFixAsk.get(), (WordFix{QStringLiteral("iPhone"), QStringLiteral("i phone")}));
        QVERIFY(log.contains(QStringLiteral("[WordFix] Fixed by hand: \"i phone\" -> \"iPhone\"")));
        QCOMPARE(app->wordFixAskRemainingSeconds.get(), 20);

        app->addWordFix();
        const auto words = CustomWordsStore::shared().words.get();
        const auto entry =
            std::find_if(words.begin(), words.end(), [](const CustomWord& w) { return w.word == QStringLiteral("iPhone"); });
        QVERIFY(entry != words.end());
        QVERIFY(entry->heardAs.contains(QStringLiteral("i phone")));
        QCOMPARE(app->dictationNotice.get(), std::optional<QString>(QStringLiteral("iPhone is in your words")));
    }

    void clipboardAndPasteChord()
    {
        pasteboard.setString(QStringLiteral("pasted text"));
        QCOMPARE(pasteboard.string().value_or(QString()), QStringLiteral("pasted text"));
        app->pasteToActiveApp();
        QVERIFY(waitForText(QStringLiteral("pasted text")));
        QVERIFY(app->systemEventsPasteAt > 0);
    }

    void typingWhileTheShortcutIsHeld()
    {
        // Alt+Space held down as press-to-talk: text typed meanwhile reaches the window
        // without Alt, and the hold still ends on the real release.
        X11HotKeyBackend hotKeys;
        QList<QString> events;
        hotKeys.setEventHandler([&](quint32, HotKeyBackend::EventKind kind) {
            if (kind == HotKeyBackend::EventKind::pressed) {
                events << "pressed";
                app->axDirectSupported = false;
                app->lastStreamedText = targetText;
                app->streamTextDelta(targetText + QStringLiteral("typed while held "));
            } else {
                events << "released";
            }
        });
        QCOMPARE(hotKeys.registerHotKey(1, 49, 0x800), HotKeyStatus::ok); // Option (Alt) + Space
        const auto user = [](const QStringList& args) { QProcess::execute(QStringLiteral("xdotool"), args); };
        user({"keydown", "alt+space"});
        QVERIFY(QTest::qWaitFor([&] { return events == QList<QString>{"pressed"}; }, 10000));
        QVERIFY(waitForText(QStringLiteral("typed while held ")));
        user({"keyup", "space"});
        QVERIFY(QTest::qWaitFor([&] { return events == (QList<QString>{"pressed", "released"}); }, 10000));
        user({"keyup", "alt"});
        // The shortcut works for the next press as well.
        user({"keydown", "alt+space"});
        QVERIFY(QTest::qWaitFor([&] { return events.size() == 3; }, 10000));
        QVERIFY(waitForText(QStringLiteral("typed while held typed while held ")));
        user({"keyup", "space"});
        user({"keyup", "alt"});
        QVERIFY(QTest::qWaitFor([&] { return events.size() == 4; }, 10000));
        QCOMPARE(events.last(), QStringLiteral("released"));
    }

    void locatesTextOnTheScreen()
    {
        LinuxScreens screens;
        Screens* before = Platform::current().screens;
        Platform::current().screens = &screens;
        auto restore = qScopeGuard([&] { Platform::current().screens = before; });

        auto element = accessibility.focusedElement(targetPid);
        QVERIFY(element);
        // One paragraph that wraps: the target's rectangles of a second paragraph are
        // wrong in Qt's plain-text editor (every paragraph is reported at the top).
        const QString text = QStringLiteral("alpha beta gamma delta ").repeated(8).trimmed();
        QVERIFY(element->setSelectedText(text));
        QVERIFY(waitForText(text));

        const TextRangeUtf16 range{6, int(text.size()) - 6};
        const auto placement = TextGeometry::locate(element.get(), range, text.mid(6));
        QVERIFY2(placement, qPrintable(TextGeometry::lastFailure));
        QCOMPARE(TextGeometry::lastMethod, QStringLiteral("character"));
        QVERIFY2(placement->lineRects.size() >= 2 && placement->lineRects.size() <= 4,
                 qPrintable(QString::number(placement->lineRects.size())));
        const QRectF first = placement->lineRects.first();
        const QRectF lastLine = placement->lineRects.last();
        // y grows upwards: each line lies below the one before.
        for (int i = 1; i < placement->lineRects.size(); ++i)
            QVERIFY(placement->lineRects[i].bottom() <= placement->lineRects[i - 1].top() + 1);
        QVERIFY(first.left() > placement->lineRects[1].left()); // the range starts after "alpha "
        // The end is the last letter, at the end of the last line.
        QVERIFY(qAbs(placement->end.center().y() - lastLine.center().y()) < 2);
        QVERIFY(qAbs(placement->end.right() - lastLine.right()) < 2);
        QVERIFY(placement->end.width() > 0 && placement->end.width() < first.width());

        // The rectangles lie in the target's window on the screen.
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"),
                      {"search", "--name", "Talvenor text target", "getwindowgeometry", "--shell"});
        QVERIFY(xdotool.waitForFinished(10000));
        QHash<QString, int> geometry;
        for (const QByteArray& line : xdotool.readAllStandardOutput().split('\n')) {
            const auto parts = line.split('=');
            if (parts.size() == 2)
                geometry.insert(QString::fromLatin1(parts[0]), parts[1].toInt());
        }
        const QRect window(geometry.value("X"), geometry.value("Y"), geometry.value("WIDTH"), geometry.value("HEIGHT"));
        QVERIFY(!window.isEmpty());
        const QRect end = screens.toNative(placement->end);
        QVERIFY2(window.contains(end), qPrintable(QStringLiteral("end (%1,%2 %3x%4) outside the window (%5,%6 %7x%8)")
                                                      .arg(end.x()).arg(end.y()).arg(end.width()).arg(end.height())
                                                      .arg(window.x()).arg(window.y()).arg(window.width()).arg(window.height())));
        QVERIFY(window.contains(screens.toNative(first)));

        QVERIFY(!TextGeometry::locate(element.get(), range, QStringLiteral("other words")));
        QCOMPARE(TextGeometry::lastFailure, QStringLiteral("the text there is not the dictation (%1 vs 11 characters)").arg(range.length));
    }

    void desktopAccessibilitySwitchedOn()
    {
        auto property = [](const QString& name) {
            QDBusMessage get = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                              "org.freedesktop.DBus.Properties", "Get");
            get << QStringLiteral("org.a11y.Status") << name;
            const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
            return reply.type() == QDBusMessage::ReplyMessage
                ? qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool()
                : false;
        };
        const bool readerBefore = property(QStringLiteral("ScreenReaderEnabled"));
        DBusAccessibilitySwitch desktopSwitch;
        QCOMPARE(test::await(desktopSwitch.enableAccessibility()), 0);
        QVERIFY(property(QStringLiteral("IsEnabled")));
        QCOMPARE(test::await(desktopSwitch.enableScreenReader()), 0);
        QVERIFY(property(QStringLiteral("ScreenReaderEnabled")));
        if (!readerBefore) {
            QDBusMessage set = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                              "org.freedesktop.DBus.Properties", "Set");
            set << QStringLiteral("org.a11y.Status") << QStringLiteral("ScreenReaderEnabled")
                << QVariant::fromValue(QDBusVariant(false));
            QDBusConnection::sessionBus().call(set);
        }
    }

    void gtkWindowCountsCodePoints()
    {
        // A GTK text window counts offsets in code points: writes after an emoji must
        // still land where they belong.
        QProcess gtk;
        gtk.start(QStringLiteral("zenity"), {"--text-info", "--editable", "--title=Talvenor GTK target"});
        QVERIFY(gtk.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                QProcess::execute(QStringLiteral("xdotool"), {"search", "--name", "Talvenor GTK target", "windowfocus"});
                return front.frontmost() && front.frontmost()->pid == gtk.processId();
            },
            20000));
        QVERIFY2(QTest::qWaitFor([&] { return accessibility.focusedElement(gtk.processId()) != nullptr; }, 20000),
                 "the GTK window's focused element never showed on the accessibility bus");
        Log::Capture log;
        app->insertFinalText(QStringLiteral("a😀 b"), false);
        QVERIFY2(log.contains(QStringLiteral("[AppState] Clipboard mode: inserted via AX (clipboard preserved)")),
                 qPrintable(log.lines().join('\n')));
        // Then streaming after the emoji: the first write at the caret, a revision of the
        // tail by range, an extension.
        app->isRecording = true;
        app->typeOut(QStringLiteral("cd"));
        QCOMPARE(app->axDirectSupported, std::optional<bool>(true));
        QCOMPARE(app->insertionTracker.insertionStartUTF16, std::optional<int>(5));
        app->streamTextDelta(QStringLiteral("ce"));
        app->streamTextDelta(QStringLiteral("ce שלום"));
        const auto element = accessibility.focusedElement(gtk.processId());
        QVERIFY(element);
        QCOMPARE(element->value().value_or(QString()), QStringLiteral("a😀 bce שלום"));
        QCOMPARE(element->selectedTextRange(), std::optional<TextRangeUtf16>(TextRangeUtf16{12, 0}));
        gtk.kill();
        gtk.waitForFinished(5000);
        // Give the focus back to the Qt window for the other cases.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QProcess::execute(QStringLiteral("xdotool"), {"search", "--name", "Talvenor text target", "windowfocus"});
                return front.frontmost() && front.frontmost()->pid == targetPid;
            },
            10000));
    }

    // Every text arrives exactly in every kind of window, pasted and streamed: a Tk text
    // widget (no accessibility: keys and the clipboard), a stock xterm with bash's line
    // editor (keys, and the paste the xterm family takes), a GTK text view and a Qt text
    // edit (accessibility).
    void deliveryTable_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<QStringList>("guesses");
        QTest::addColumn<QString>("final");
        const QList<QPair<const char*, Dictation>> texts = {
            {"accented Latin", {{"Café au lait", "Café déjà vu, naïve façade"}, "Café déjà vu, naïve façade"}},
            {"Cyrillic", {{"Привет мир", "Привет, как дела"}, "Привет, как дела"}},
            {"Japanese", {{"今日は", "今日は良い天気ですね"}, "今日は良い天気ですね"}},
            {"Devanagari with a revision",
             {{"नमस्ते दुनिया", "नमस्ते दोस्तों कैसे हो"}, "नमस्ते दोस्तों कैसे हो"}},
            {"Hebrew with a revision", {{"שלום עולם", "שלום לכולם ומה נשמע"}, "שלום לכולם ומה נשמע"}},
            {"Arabic with a revision", {{"مرحبا بالعالم", "مرحبا بكم جميعا"}, "مرحبا بكم جميعا"}},
            {"Thai", {{"สวัสดีครับ", "สวัสดีครับ ยินดีที่ได้รู้จัก"}, "สวัสดีครับ ยินดีที่ได้รู้จัก"}},
            {"a long text with revisions", longDictation()},
        };
        for (const char* window : {"tk", "xterm", "gtk", "qt"}) {
            for (const bool streamed : {false, true}) {
                for (const auto& [name, d] : texts) {
                    QTest::addRow("%s %s into %s", name, streamed ? "streamed" : "pasted", window)
                        << QString::fromLatin1(window) << streamed << d.guesses << d.final;
                }
            }
        }
    }
    void deliveryTable()
    {
        QFETCH(QString, window);
        QFETCH(bool, streamed);
        QFETCH(QStringList, guesses);
        QFETCH(QString, final);
        auto refocusQt = qScopeGuard([&] {
            focusWindow(QStringLiteral("Talvenor text target"), targetPid, true);
        });
        // Bring the window to the front, empty.
        if (window == "qt") {
            QVERIFY(focusWindow(QStringLiteral("Talvenor text target"), targetPid, true));
            clearTarget();
        } else {
            OtherWindow* w = otherWindow(window);
            QVERIFY(w);
            QVERIFY(focusWindow(w->title, w->process.processId(), window == "gtk",
                                window == "tk" ? QStringLiteral("talvenor-tk-target.tcl") : QString()));
            if (window == "tk")
                w->process.write("clear\n");
            else if (window == "xterm")
                QFile(w->record()).open(QIODevice::WriteOnly | QIODevice::Truncate);
            else
                emptyWindow(window);
            QVERIFY2(QTest::qWaitFor([&] { return windowText(window).isEmpty(); }, 15000), qPrintable(windowText(window)));
        }

        Log::Capture log;
        bool done = false;
        if (streamed) {
            app->inputMode = InputMode::streaming;
            app->isRecording = true;
            for (const QString& guess : guesses) {
                app->typeOut(guess);
                QVERIFY2(QTest::qWaitFor([&] { return app->lastStreamedText == guess && !app->typewriter.target; }, 60000),
                         qPrintable(log.lines().join('\n')));
            }
            // The end of the dictation: the final text over the last guess, then the delivery.
            app->isRecording = false;
            app->stopTypewriter();
            app->streamTextDelta(final);
            app->insertFinalText(final, false, [&] { done = true; });
        } else {
            app->insertFinalText(final, false, [&] { done = true; });
        }
        QVERIFY(QTest::qWaitFor([&] { return done; }, 15000));
        if (window == "xterm") {
            // Once the terminal has taken the pasted text, the user ends the line and the
            // line editor hands it on.
            QVERIFY(QTest::qWaitFor([&] { return !paste.offersPrimary(); }, 15000));
            keys.post({SyntheticKey::Type::keyDown, 36, 0, QString(), -1, false});
            keys.post({SyntheticKey::Type::keyUp, 36, 0, QString(), -1, false});
            keys.pause(0);
        }
        const bool arrived = QTest::qWaitFor([&] { return windowText(window) == final; }, 30000);
        QVERIFY2(arrived, qPrintable(QStringLiteral("the window holds \"%1\"\nexpected \"%2\"\n%3")
                                         .arg(windowText(window), final, log.lines().join('\n'))));
        // And stays so: nothing arrives late.
        QTest::qWait(300);
        QCOMPARE(windowText(window), final);
    }

    // A later accessibility write that a busy GTK window refuses (its answer timed out) may
    // still be carried out, whole or half. The keys that take over start from what the field
    // shows, so the first text typed after the switch arrives, exactly once.
    void keysTakeOverFromWhatTheFieldShows_data()
    {
        QTest::addColumn<QString>("late");     // what the refused write left: "selected" or "written"
        QTest::newRow("the refused revision left its range selected") << "selected";
        QTest::newRow("the refused write was carried out after all") << "written";
    }
    void keysTakeOverFromWhatTheFieldShows()
    {
        QFETCH(QString, late);
        auto refocusQt = qScopeGuard([&] { focusWindow(QStringLiteral("Talvenor text target"), targetPid, true); });
        OtherWindow* w = otherWindow(QStringLiteral("gtk"));
        QVERIFY(w);
        QVERIFY(focusWindow(w->title, w->process.processId(), true));
        emptyWindow(QStringLiteral("gtk"));
        if (QTest::currentTestFailed())
            return;
        // The field already holds a line; the dictation goes after it.
        const auto element = accessibility.focusedElement(w->process.processId());
        QVERIFY(element);
        QVERIFY(element->setSelectedText(QStringLiteral("Notes: ")));
        QVERIFY(QTest::qWaitFor([&] { return element->selectedTextRange() == TextRangeUtf16{7, 0}; }, 15000));
        app->isRecording = true;
        app->typeOut(QStringLiteral("is this the world"));
        QCOMPARE(app->axDirectSupported, std::optional<bool>(true));
        QVERIFY2(QTest::qWaitFor([&] { return windowText("gtk") == QStringLiteral("Notes: is this the world"); }, 15000),
                 qPrintable(windowText("gtk")));
        // Behind the program's back, as a late write would.
        if (late == "selected") {
            QVERIFY(element->setSelectedTextRange({19, 5})); // "world"
        } else {
            QVERIFY(element->setSelectedTextRange({24, 0}));
            QVERIFY(element->setSelectedText(QStringLiteral(" now")));
        }
        Log::Capture log;
        // The refused write was the one that added " now".
        StreamReadBack::readBack(*app, QStringLiteral("is this the world now"));
        app->axDirectSupported = false;
        app->streamTextDelta(QStringLiteral("is this the world now?"));
        QVERIFY2(QTest::qWaitFor([&] { return windowText("gtk") == QStringLiteral("Notes: is this the world now?"); }, 15000),
                 qPrintable(windowText("gtk") + '\n' + log.lines().join('\n')));
        QCOMPARE(app->lastStreamedText, QStringLiteral("is this the world now?"));
        QTest::qWait(300);
        QCOMPARE(windowText("gtk"), QStringLiteral("Notes: is this the world now?"));
        app->stopTypewriter();
    }

    void keyboardLayoutFromTheServer()
    {
        const KeyLayout* current = layout.current();
        QVERIFY(current);
        QVERIFY(!current->layoutID().isEmpty());
        RemoteKeystrokes remote;
        remote.refreshMapIfNeeded(current);
        QVERIFY(remote.key(QStringLiteral("a")));
        QCOMPARE(qulonglong(remote.key(QStringLiteral("A"))->flags), qulonglong(RemoteKeystrokes::shiftFlag));
        QVERIFY(!remote.key(QStringLiteral("€")));
    }
};

// Stock Tk and xterm windows receiving synthesised keys (SyntheticKeysTest.cpp).
int runSyntheticKeysTest(int argc, char** argv);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication a(argc, argv);
    int failed = 0;
    {
        LinuxTextDeliveryTest test;
        failed += QTest::qExec(&test, argc, argv);
    }
    failed += runSyntheticKeysTest(argc, argv);
    return failed;
}
#include "LinuxTextDeliveryTest.moc"
