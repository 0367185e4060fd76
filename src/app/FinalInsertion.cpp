// Putting a dictation's final text into the front application: the accessibility
// write checked by reading the field back, typed keys for remote-desktop clients, and
// the clipboard with a paste.

#include "app/AppState.h"
#include "app/TextDeliverySupport.h"
#include "foundation/TextUnits.h"
#include "text/TerminalPaste.h"

namespace talvenor {

using namespace delivery;

namespace {

// Counted in graphemes, not UTF-16 units: a text of 1500 is still typed key by key, one of 1501
// goes through the clipboard.
constexpr int remoteTypingLimit = 1500;

// The xterm family binds no paste chord to the clipboard.
bool pastesOnlyPrimary(const std::optional<FrontWindow>& front)
{
    // With no known front window the answer is false, and the usual paste chord is used.
    return front && terminalPaste({front->wmInstance, front->wmClass, front->desktopID}) == TerminalPaste::primarySelection;
}

// For the log: the characters a and b come out as ["a", "b"], so that a space or another faint
// character can still be seen.
QString listed(const QList<QString>& characters)
{
    QStringList quoted;
    for (const QString& c : characters)
        quoted << QLatin1Char('"') + c + QLatin1Char('"');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

void AppState::pasteToActiveApp()
{
    log(QStringLiteral("Pasting to active app..."));
    auto* t = seams();
    // The error is filled in from the start, so a desktop without a paste command takes the same
    // way to fallbackPaste() as a command that failed. Only an empty result from paste() counts as
    // success.
    std::optional<QString> error = QStringLiteral("no paste command on this desktop");
    if (t && t->paste)
        error = t->paste->paste(isTerminalApp());
    if (error) {
        log(QStringLiteral("AppleScript paste failed: ") + *error);
        fallbackPaste();
        return;
    }
    // Set only when the paste command succeeded; the keystroke fallback leaves the earlier time in
    // place.
    systemEventsPasteAt = Clock::shared().uptime();
    log(QStringLiteral("Paste command sent via AppleScript"));
}

void AppState::fallbackPaste()
{
    auto* t = seams();
    if (!t || !t->keys)
        return;
    KeySink& keys = *t->keys;
    if (isRemoteDesktopClient()) {
        const int type = keys.keyboardType();
        // The chord goes out as four events: modifier down, V down, V up, and modifier up as a
        // change to flags 0. Without the last one the far side could go on treating the modifier
        // as held.
        const uint64_t flags = RemoteKeystrokes::deviceFlags(flagCommand);
        keys.post({SyntheticKey::Type::flagsChanged, 0, flags, QString(), type, true});
        keys.post({SyntheticKey::Type::keyDown, keyV, flags, QString(), type, true});
        keys.post({SyntheticKey::Type::keyUp, keyV, flags, QString(), type, true});
        keys.post({SyntheticKey::Type::flagsChanged, 0, 0, QString(), type, true});
        keys.pause(int(remoteKeystrokes.gapMilliseconds));
        log(QStringLiteral("Fallback paste sent as a remote keystroke"));
        return;
    }
    const bool terminal = isTerminalApp();
    if (terminal && pastesOnlyPrimary(frontmostApplication())) {
        // Shift+Insert would paste whatever the primary selection holds: the paste
        // command failed to offer the text there, so no key goes out.
        log(QStringLiteral("No fallback paste: this terminal pastes only the primary selection"));
        return;
    }
    // Most terminals paste with Ctrl+Shift+V on this desktop.
    pressLocal(keys, keyV, flagCommand | (terminal ? flagShift : 0));
    log(QStringLiteral("Fallback paste sent via CGEvent"));
}

void AppState::sendClipboardIfScreenSharing()
{
    // No client here offers a "Send Clipboard" command, so no application matches.
    if (frontmostBundleID() == ApplicationClasses::screenSharingID)
        log(QStringLiteral("Send Clipboard failed: this desktop has no Send Clipboard command"));
}

// Delivers without accessibility, by one of three routes: a long text for a remote client by
// clipboard, a shorter one as typed keys, and text for a local application by clipboard and paste.
// The callback tells that the attempt is over, not that the text arrived.
void AppState::insertFallbackText(const QString& text, std::function<void()> done)
{
    auto* t = seams();
    // Wraps a callback that may be empty, so that each route can call it without a test. It holds
    // its own copy and no pointer to this object.
    auto finish = [done] {
        if (done)
            done();
    };
    if (!t || !t->pasteboard) {
        finish();
        return;
    }
    const bool remote = isRemoteDesktopClient();
    const QStringList characters = TextUnits::graphemes(text);
    if (remote && characters.size() > remoteTypingLimit) {
        t->pasteboard->setString(text);
        sendClipboardIfScreenSharing();
        // A remote client has to carry the new clipboard across before the paste key is of use
        // there, hence 1.5 s instead of the 0.1 s of a local paste.
        deliveryWait = Clock::shared().after(1.5, [this, alive = lifetime(), finish] {
            if (alive)
                pasteToActiveApp();
            // Called even when this object is gone, so that whoever waits for the delivery is not
            // left waiting.
            finish();
        });
        return;
    }
    if (remote) {
        log(QStringLiteral("Remote desktop client: typing %1 characters").arg(characters.size()));
        remoteKeystrokes.refreshMapIfNeeded(t->layout ? t->layout->current() : nullptr);
        // Emptied for each text, so the log line after the loop names only the characters of this
        // one.
        remoteKeystrokes.lastUnmapped.clear();
        if (t->keys) {
            t->keys->willType(text);
            for (const QString& c : characters) {
                // A carriage return with a line feed is a single grapheme, so such a line end
                // presses Return once, not twice.
                if (c == QStringLiteral("\n") || c == QStringLiteral("\r") || c == QStringLiteral("\r\n")) {
                    remoteKeystrokes.pressPlain(*t->keys, keyReturn);
                } else if (c == QStringLiteral("\t")) {
                    remoteKeystrokes.pressPlain(*t->keys, keyTab);
                } else if (const auto key = remoteKeystrokes.key(c)) {
                    remoteKeystrokes.press(*t->keys, *key, c);
                } else {
                    // The character is still posted, attached to key code 0 without modifiers, and
                    // noted for the log line below.
                    remoteKeystrokes.lastUnmapped << c;
                    remoteKeystrokes.press(*t->keys, {0, 0}, c);
                }
            }
        }
        if (!remoteKeystrokes.lastUnmapped.isEmpty())
            log(QStringLiteral("Not on this keyboard layout, lost on the far side: ") + listed(remoteKeystrokes.lastUnmapped));
        finish();
        return;
    }
    t->pasteboard->setString(text);
    deliveryWait = Clock::shared().after(0.1, [this, alive = lifetime(), finish] {
        if (alive)
            pasteToActiveApp();
        finish();
    });
}

// In streaming mode the words are already in the field, so plain text is only copied to the
// clipboard, while structured output has to replace what was streamed. In the other mode the text
// is written through accessibility if the field allows it, and otherwise pasted. An empty text or
// a missing clipboard ends at once, with the callback still called.
void AppState::insertFinalText(const QString& text, bool structuredOutput, std::function<void()> done)
{
    auto* t = seams();
    auto finish = [done] {
        if (done)
            done();
    };
    if (text.isEmpty() || !t || !t->pasteboard) {
        finish();
        return;
    }
    if (inputMode.get() == InputMode::streaming) {
        // Once the user has gone on, the caret may be elsewhere, and removing the streamed text
        // could delete something of theirs.
        if (structuredOutput && userActedAfterDictation) {
            t->pasteboard->setString(text);
            log(QStringLiteral("The user went on before the template came back; it is on the clipboard instead"));
            finish();
            return;
        }
        if (structuredOutput) {
            log(QStringLiteral("Replacing streamed text with structured output in streaming mode"));
            const auto element = axDirectSupported.value_or(false) && !isTerminalApp() ? focusedAXElement() : nullptr;
            // The conditions run in order and the first failure leads to the fallback below.
            // Positions and lengths are UTF-16 units, as QString::size() counts them: a start of
            // 10 and the streamed text "hello" select location 10, length 5, and the write then
            // replaces just that.
            if (element && insertionTracker.insertionStartUTF16 && insertionTracker.lastStreamedText.size() >= 1
                && element->setSelectedTextRange(
                    {*insertionTracker.insertionStartUTF16, int(insertionTracker.lastStreamedText.size())})
                && element->setSelectedText(text)) {
                log(QStringLiteral("Structured output replaced via AX range"));
                finish();
                return;
            }
            // The streamed text has to go first, or the field would end up with both versions.
            if (!lastStreamedText.isEmpty())
                removeBackward(lastStreamedText, lastStreamedText);
            insertFallbackText(text, finish);
            return;
        }
        t->pasteboard->setString(text);
        log(QStringLiteral("Streaming mode - text already in input, copied to clipboard as backup"));
        finish();
        return;
    }

    log(QStringLiteral("Paste Mode - text: ") + TextUnits::graphemePrefix(text, 80) + QStringLiteral("..."));
    // A secure field is not written through accessibility, since the check afterwards would have
    // to read its value; it goes straight to the paste.
    if (const auto element = focusedAXElement(); element && !element->isSecure()) {
        // A field that does not say whether its selection can be set counts as one that cannot.
        if (element->isSelectedTextSettable().value_or(false) && element->setSelectedText(text)) {
            confirmAccessibilityWrite(element, text, 0, finish);
            return;
        }
    }
    pasteFinalText(text, finish);
}

// Reads the field back after a write that reported success, and pastes when the text does not show
// up. A field whose value cannot be read is never confirmed, so it too ends in the paste.
void AppState::confirmAccessibilityWrite(std::shared_ptr<AccessibleElement> element, const QString& text, int rereads,
                                         std::function<void()> finish)
{
    const auto value = element->value();
    // Only the first 20 graphemes are looked for; a shorter text is looked for whole.
    if (value && value->contains(TextUnits::graphemePrefix(text, 20))) {
        log(QStringLiteral("Clipboard mode: inserted via AX (clipboard preserved)"));
        finish();
        return;
    }
    // A busy application can answer the read before it has shown the write: pasting at
    // once would put the text in twice. Read again a few times before giving up on it.
    if (rereads < accessibilityWriteRereads) {
        // The count starts at 0, so a limit of 3 would mean four reads before the paste. The
        // lambda shares ownership of the element, which keeps it alive between reads.
        deliveryWait = Clock::shared().after(
            accessibilityWriteRereadSeconds, [this, alive = lifetime(), element, text, rereads, finish] {
                if (alive)
                    confirmAccessibilityWrite(element, text, rereads + 1, finish);
                else
                    finish();
            });
        return;
    }
    log(QStringLiteral("AX write returned success but text not verified, falling back to paste"));
    pasteFinalText(text, finish);
}

void AppState::pasteFinalText(const QString& text, std::function<void()> finish)
{
    auto* t = seams();
    if (!t || !t->pasteboard) {
        finish();
        return;
    }
    // Asked before the clipboard is touched, because insertFallbackText() types shorter texts
    // there and leaves the clipboard alone. It does not call back into this method, so the two
    // cannot loop.
    if (isRemoteDesktopClient()) {
        insertFallbackText(text, finish);
        return;
    }
    t->pasteboard->setString(text);
    // A paste inserts whatever the clipboard holds, so the text is read back first. After a second
    // mismatch no paste is sent, since it would put foreign content into the field.
    if (t->pasteboard->string() != text) {
        log(QStringLiteral("Clipboard mismatch, retrying copy..."));
        t->pasteboard->setString(text);
        if (t->pasteboard->string() != text) {
            log(QStringLiteral("Clipboard verification failed after retry"));
            finish();
            return;
        }
    }
    deliveryWait = Clock::shared().after(0.1, [this, alive = lifetime(), finish] {
        if (alive)
            pasteToActiveApp();
        finish();
    });
}

} // namespace talvenor
