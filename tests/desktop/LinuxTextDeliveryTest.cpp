// Text delivery on a real X11 desktop (Xvfb, a private D-Bus session and the
// accessibility bus): synthesised keys, accessibility writes and the clipboard, checked
// by what a real Qt text window finally holds.

#include "text/BoostedProcesses.h"
#include "app/AppState.h"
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
#include "support/TestEnv.h"
#include "services/CustomWordsStore.h"
#include "spelling/HunspellSpellService.h"
#include "text/RemoteKeystrokes.h"
#include "ui/floating/FloatingWindowController.h"
#include "ui/floating/ResultAnchorController.h"
#include "ui/floating/TextGeometry.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QScopeGuard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QProcess>
#include <QTest>

using namespace talvenor;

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

    bool waitForText(const QString& expected)
    {
        const bool ok = QTest::qWaitFor([&] { return targetText == expected; }, 15000);
        if (!ok)
            qWarning() << "target holds" << targetText << "expected" << expected;
        return ok;
    }

    void clearTarget()
    {
        // Ctrl+A, then Delete.
        keys.post({SyntheticKey::Type::keyDown, 0, 0x100000, QString(), -1, false});
        keys.post({SyntheticKey::Type::keyUp, 0, 0x100000, QString(), -1, false});
        keys.post({SyntheticKey::Type::keyDown, 51, 0, QString(), -1, false});
        keys.post({SyntheticKey::Type::keyUp, 51, 0, QString(), -1, false});
        keys.pause(0);
        QVERIFY(waitForText(QString()));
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
        target.kill();
        target.waitForFinished(5000);
        Platform::install(previous);
    }
    void init()
    {
        app = std::make_unique<AppState>();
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
        QCOMPARE(desktopSwitch.enableAccessibility(), 0);
        QVERIFY(property(QStringLiteral("IsEnabled")));
        QCOMPARE(desktopSwitch.enableScreenReader(), 0);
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
