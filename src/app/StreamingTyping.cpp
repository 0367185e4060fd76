// Typing streamed text into the focused application while the user speaks: an
// accessibility write verified once per dictation, else keystrokes, paced by the
// typewriter.

#include "app/AppState.h"
#include "app/StreamReadBack.h"
#include "app/TextDeliverySupport.h"
#include "foundation/TextUnits.h"
#include "text/DeleteSteps.h"
#include "text/RightToLeft.h"

#include <QHash>

namespace talvenor {

using namespace delivery;

void AppState::typeOut(const QString& text)
{
    if (text == lastStreamedText) {
        stopTypewriter();
        followCaret();
        return;
    }
    if (!axDirectSupported && !isTerminalApp() && !isFrontBoosted()) {
        // The accessibility route is tried at once, not through the typewriter.
        stopTypewriter();
        streamTextDelta(text);
        return;
    }
    if (!typewriter.target || *typewriter.target != text) {
        typewriter.target = text;
        typewriter.deadline = Clock::shared().date().addMSecs(qint64(Typewriter::spreadSeconds * 1000));
    }
    if (!typewriterTimer.isScheduled()) {
        typewriterTimer = Clock::shared().every(Typewriter::tickSeconds, nullptr, [this, alive = lifetime()] {
            if (alive)
                typewriterStep();
        });
    }
}

void AppState::typewriterStep()
{
    const auto next = typewriter.step(lastStreamedText, Clock::shared().date());
    if (!next) {
        stopTypewriter();
        followCaret();
        return;
    }
    const QString before = lastStreamedText;
    streamTextDelta(*next);
    if (!typewriter.target || lastStreamedText == before)
        stopTypewriter();
}

void AppState::stopTypewriter()
{
    typewriterTimer.cancel();
    typewriterTimer = TimerToken();
    typewriter.stop();
}

void AppState::streamTextDelta(const QString& text, bool committed)
{
    Q_UNUSED(committed);
    const QString t = StreamTextGuard::trimmingControlCharacters(text);
    if (t == lastStreamedText) {
        followCaret();
        return;
    }
    bool written = false;
    if (!axDirectSupported || *axDirectSupported) {
        if (!isFrontBoosted() && !isTerminalApp()) {
            const bool laterWrite = insertionTracker.insertionStartUTF16.has_value();
            written = tryAXDirectReplace(t);
            // A busy program answers late: a write whose answer timed out may have been
            // carried out all the same, or half (the range selected, the text not yet
            // replaced). One that shows in the field was written; otherwise keys take
            // over from what the field shows, not from what the program last wrote.
            if (!written && laterWrite)
                written = StreamReadBack::readBack(*this, t) == t;
            axDirectSupported = written;
        }
    }
    if (!written) {
        // Only keys are limited to what a keyboard can type: an accessibility write takes an
        // emoji or a symbol as it is, and skipping the text there would lose every later word
        // of the dictation from the field.
        if (StreamTextGuard::hasInvalidCharacters(t)) {
            log(QStringLiteral("Skipping text with invalid characters: ") + StreamTextGuard::debugDescription(text));
            return;
        }
        const auto [n, insert] = StreamInsertionTracker::computeStreamDiff(lastStreamedText, t);
        bool onlySelected = false;
        if (n >= 1) {
            const QStringList characters = TextUnits::graphemes(lastStreamedText);
            const QString tail = characters.mid(characters.size() - n).join(QString());
            onlySelected = !removeBackward(tail, lastStreamedText);
        }
        if (!insert.isEmpty()) {
            typeText(insert);
        } else if (onlySelected) {
            if (auto* s = seams(); s && s->keys) {
                if (isRemoteDesktopClient())
                    remoteKeystrokes.pressPlain(*s->keys, keyDelete);
                else
                    pressLocal(*s->keys, keyDelete);
            }
        }
    }
    lastStreamedText = t;
    followCaret();
}

void AppState::reconcileStreamedText()
{
    stopTypewriter();
    if (inputMode.get() != InputMode::streaming || userActedAfterDictation)
        return;
    const QString t = latestEngineText.trimmed();
    if (t.isEmpty() || t == lastStreamedText)
        return;
    log(QStringLiteral("Reconciling the screen with the engine's latest text: %1 -> %2 characters")
            .arg(TextUnits::graphemeCount(lastStreamedText))
            .arg(TextUnits::graphemeCount(t)));
    streamTextDelta(t);
    liveTranscription = lastStreamedText;
}

bool AppState::tryAXDirectReplace(const QString& text)
{
    const auto element = focusedAXElement();
    if (!element || element->isSecure())
        return false;
    if (!element->isSelectedTextSettable().value_or(false))
        return false;
    if (insertionTracker.insertionStartUTF16) {
        const QString& previous = insertionTracker.lastStreamedText;
        if (text.startsWith(previous)) {
            const QString added = text.mid(previous.size());
            if (!added.isEmpty() && !element->setSelectedText(added))
                return false;
            insertionTracker.lastStreamedText = text;
            return true;
        }
        const auto r = StreamInsertionTracker::tailReplacement(previous, text);
        if (!element->setSelectedTextRange({*insertionTracker.insertionStartUTF16 + r.offsetUTF16, r.oldLengthUTF16})
            || !element->setSelectedText(r.newTail))
            return false;
        insertionTracker.lastStreamedText = text;
        return true;
    }
    const auto range = element->selectedTextRange();
    if (!range)
        return false;
    insertionTracker.insertionStartUTF16 = range->location;
    if (!element->setSelectedText(text)) {
        insertionTracker = StreamInsertionTracker();
        return false;
    }
    const auto value = element->value();
    if (value && value->contains(TextUnits::graphemePrefix(text, 20))) {
        insertionTracker.lastStreamedText = text;
        const int following = int(value->size()) - range->location - int(text.size());
        if (following >= 0 && value->mid(range->location, text.size()) == text)
            StreamReadBack::noteFollowing(*this, following);
        return true;
    }
    insertionTracker = StreamInsertionTracker();
    return false;
}

namespace StreamReadBack {

namespace {
// One AppState runs the program; tests make several, one after another. The note is made
// by the first write of each dictation, before any read-back can use it.
QHash<const AppState*, int>& following()
{
    static QHash<const AppState*, int> notes;
    return notes;
}
} // namespace

void noteFollowing(const AppState& app, int followingUTF16)
{
    following().insert(&app, followingUTF16);
}

std::optional<QString> readBack(AppState& app, const QString& wanted)
{
    const auto element = app.focusedAXElement();
    const auto start = app.insertionTracker.insertionStartUTF16;
    const auto after = following().constFind(&app);
    if (!element || !start || after == following().constEnd())
        return std::nullopt;
    // Requests to one program are answered in order: this read comes after the refused
    // write has been carried out, however late. A busy program gets longer for it.
    element->setTimeout(timeoutSeconds);
    const auto value = element->value();
    if (!value || *start + *after > value->size())
        return std::nullopt;
    const QString shown = value->mid(*start, value->size() - *start - *after);
    const QString& before = app.lastStreamedText;
    if (shown != wanted && shown != before && !(wanted.startsWith(shown) && before.startsWith(shown)))
        return std::nullopt;
    if (shown != before) {
        log(QStringLiteral("The field shows %1 characters of the dictation where %2 were written before")
                .arg(TextUnits::graphemeCount(shown))
                .arg(TextUnits::graphemeCount(app.lastStreamedText)));
        app.lastStreamedText = shown;
        app.insertionTracker.lastStreamedText = shown;
    }
    // Keys go where the caret is: after the streamed text, with nothing selected.
    element->setSelectedTextRange({*start + int(shown.size()), 0});
    return shown;
}

} // namespace StreamReadBack

bool AppState::removeBackward(const QString& tail, const QString& old)
{
    auto* t = seams();
    if (!t || !t->keys)
        return false;
    KeySink& keys = *t->keys;
    const auto deletePresses = [&](int count) {
        for (int i = 0; i < count; ++i)
            pressLocal(keys, keyDelete);
        keys.pause(count + 2);
    };
    if (isTerminalApp()) {
        deletePresses(DeleteSteps::terminalBackspaces(tail));
        return true;
    }
    if (isRemoteDesktopClient() || (!RightToLeft::contains(old) && DeleteSteps::stepsAlike(tail))) {
        selectBackward(TextUnits::graphemeCount(tail));
        return false;
    }
    // Arrow-key selection does not work in right-to-left text, and over clusters of
    // several scalars each toolkit steps its own way; Delete takes one scalar a press.
    deletePresses(DeleteSteps::backspaces(tail));
    return true;
}

void AppState::selectBackward(int count)
{
    auto* t = seams();
    if (count <= 0 || !t || !t->keys)
        return;
    KeySink& keys = *t->keys;
    if (isRemoteDesktopClient()) {
        const int type = keys.keyboardType();
        const uint64_t flags = RemoteKeystrokes::deviceFlags(flagShift);
        for (int i = 0; i < count; ++i) {
            keys.post({SyntheticKey::Type::flagsChanged, 0, flags, QString(), type, true});
            keys.post({SyntheticKey::Type::keyDown, keyLeft, flags, QString(), type, true});
            keys.post({SyntheticKey::Type::keyUp, keyLeft, flags, QString(), type, true});
            keys.post({SyntheticKey::Type::flagsChanged, 0, 0, QString(), type, true});
            keys.pause(int(remoteKeystrokes.gapMilliseconds));
        }
        return;
    }
    for (int i = 0; i < count; ++i)
        pressLocal(keys, keyLeft, flagShift);
}

void AppState::typeText(const QString& text)
{
    QString cleaned = text;
    cleaned.remove(QLatin1Char('\r'));
    cleaned.replace(QLatin1Char('\t'), QLatin1Char(' '));
    auto* t = seams();
    if (cleaned.isEmpty() || !t || !t->keys)
        return;
    KeySink& keys = *t->keys;
    keys.willType(cleaned);
    if (isRemoteDesktopClient()) {
        log(QStringLiteral("Typing into a remote desktop client: ") + cleaned);
        remoteKeystrokes.refreshMapIfNeeded(t->layout ? t->layout->current() : nullptr);
        remoteKeystrokes.lastUnmapped.clear();
        for (const QString& c : TextUnits::graphemes(cleaned)) {
            if (c == QStringLiteral("\n")) {
                remoteKeystrokes.pressPlain(keys, keyReturn);
            } else if (const auto key = remoteKeystrokes.key(c)) {
                remoteKeystrokes.press(keys, *key, c);
            } else {
                remoteKeystrokes.lastUnmapped << c;
                remoteKeystrokes.press(keys, {0, 0}, c);
            }
        }
        return;
    }
    log(QStringLiteral("Typing via CGEvent: ") + cleaned);
    for (const QChar unit : cleaned) {
        keys.post({SyntheticKey::Type::keyDown, 0, 0, QString(unit), -1, false});
        keys.post({SyntheticKey::Type::keyUp, 0, 0, QString(), -1, false});
        keys.pause(1);
    }
}

void AppState::followCaret()
{
    if (!isRecording.get())
        return;
    const QDateTime now = Clock::shared().date();
    if (lastFollow.msecsTo(now) <= 250)
        return;
    lastFollow = now;
    if (const auto rect = caretScreenRect())
        followFloatingWindow(*rect);
}

std::optional<QRectF> AppState::caretScreenRect() const
{
    const auto element = focusedAXElement();
    auto* t = seams();
    if (!element || !t)
        return std::nullopt;
    const auto range = element->selectedTextRange();
    if (!range)
        return std::nullopt;
    const auto bounds = element->boundsForRange(*range);
    if (!bounds || bounds->height() <= 0 || bounds->height() >= 200)
        return std::nullopt;
    const auto screenHeight = t->firstScreenHeight ? t->firstScreenHeight() : std::nullopt;
    if (!screenHeight)
        return std::nullopt;
    return QRectF(bounds->left(), *screenHeight - bounds->bottom(), bounds->width() <= 1 ? 1 : bounds->width(),
                  bounds->height());
}

} // namespace talvenor
