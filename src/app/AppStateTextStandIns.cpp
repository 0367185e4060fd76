// Stand-ins for the text-delivery side until it arrives: typing, pasting, the
// accessibility writes, the correction watch, the suggestion bar and the streaming text
// tools. Each does the least the session relies on and notes what reached it in
// `textDeliveryRecord`.

#include "app/AppState.h"
#include "foundation/Log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>

namespace talvenor {

class AccessibleElement {};

void AppState::typeOut(const QString& text)
{
    if (text == lastStreamedText)
        return;
    streamTextDelta(text, false);
}

void AppState::streamTextDelta(const QString& text, bool)
{
    textDeliveryRecord << QStringLiteral("type:") + text;
    if (!insertionTracker.insertionStartUTF16)
        insertionTracker.insertionStartUTF16 = 0;
    lastStreamedText = text;
    insertionTracker.lastStreamedText = text;
}

void AppState::stopTypewriter()
{
    typewriterTimer.cancel();
    typewriter = Typewriter{};
}

void AppState::reconcileStreamedText()
{
    stopTypewriter();
    if (inputMode.get() != InputMode::streaming || userActedAfterDictation)
        return;
    if (latestEngineText.trimmed().isEmpty() || latestEngineText == lastStreamedText)
        return;
    Log::write(QStringLiteral("[AppState] Reconciling the screen with the engine's latest text: %1 -> %2")
                   .arg(lastStreamedText.size())
                   .arg(latestEngineText.size()));
    streamTextDelta(latestEngineText, true);
}

QCoro::Task<bool> AppState::replaceInsertedText(QString text)
{
    textDeliveryRecord << QStringLiteral("replace:") + text;
    co_return false;
}

bool AppState::removeBackward(const QString& text, const QString&)
{
    textDeliveryRecord << QStringLiteral("remove:") + text;
    return true;
}

QCoro::Task<void> AppState::insertFallbackText(QString text)
{
    textDeliveryRecord << QStringLiteral("fallback:") + text;
    co_return;
}

void AppState::pasteToActiveApp()
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    textDeliveryRecord << QStringLiteral("paste:") + (clipboard ? clipboard->text() : QString());
    systemEventsPasteAt = Clock::shared().now();
}

bool AppState::correctionGoesInByCount()
{
    return false;
}

bool AppState::isTerminalApp()
{
    return false;
}

std::shared_ptr<AccessibleElement> AppState::focusedAXElement()
{
    return nullptr;
}

std::optional<TextRange> AppState::selectedTextRange(const std::shared_ptr<AccessibleElement>&)
{
    return std::nullopt;
}

std::optional<QRectF> AppState::caretScreenRect()
{
    return std::nullopt;
}

int AppState::watchUserActions()
{
    userActionWatch.reset();
    userActedAfterDictation = false;
    userActionWatch.emplace();
    return ++userActionWatchID;
}

void AppState::startWordFixWatch(const QString& text)
{
    textDeliveryRecord << QStringLiteral("watch:") + text;
}

void AppState::clearWordFixAsk()
{
    wordFixAskTimer.cancel();
    wordFixAsk = std::nullopt;
    isWordFixAskHovered = false;
}

void AppState::showSuggestionBar()
{
    textDeliveryRecord << QStringLiteral("suggestions:") + suggestionText;
    showSuggestions = true;
    if (!(resultAnchorEnabled.get() && showResultAnchor()))
        showFloatingWindow();
    restartSuggestionDismissTimer();
}

void AppState::applySuggestion(const QString& style, std::optional<QString>, std::optional<QString>)
{
    textDeliveryRecord << QStringLiteral("rewrite:") + style;
}

void AppState::resetSuggestionState()
{
    if (showSuggestions.get())
        floaterExpanded = false;
    suggestionDismissTimer.cancel();
    suggestionDismissRemainingSeconds = 0;
    showSuggestions = false;
    suggestionText.clear();
    isSuggestionBarHovered = false;
    isApplyingSuggestion = false;
    applyingStyle = std::nullopt;
    ++suggestionGeneration;
}

void AppState::restartSuggestionDismissTimer()
{
    suggestionDismissTimer.cancel();
    suggestionDismissRemainingSeconds = 8;
    suggestionDismissTimer = Clock::shared().every(1.0, nullptr, [this, alive = lifetime()] {
        if (!alive || isSuggestionBarHovered)
            return;
        suggestionDismissRemainingSeconds = suggestionDismissRemainingSeconds.get() - 1;
        if (suggestionDismissRemainingSeconds.get() <= 0)
            resetSuggestionState();
    });
}

bool AppState::setSelectedTextRange(const std::shared_ptr<AccessibleElement>&, TextRange)
{
    return false;
}

std::optional<bool> AppState::isSelectedTextSettable(const std::shared_ptr<AccessibleElement>&)
{
    return std::nullopt;
}

bool AppState::setSelectedText(const std::shared_ptr<AccessibleElement>&, const QString&)
{
    return false;
}

std::optional<QString> AppState::elementValue(const std::shared_ptr<AccessibleElement>&)
{
    return std::nullopt;
}

bool AppState::frontAppIsRemoteClient()
{
    return false;
}

void AppState::pressBackspace()
{
    textDeliveryRecord << QStringLiteral("backspace");
}

std::vector<CustomWord> AppState::ownWords() const
{
    return {};
}

void AppState::refreshOwnWordsFromAccount() {}

// ---- the streaming text tools ----------------------------------------------------------

QString StreamStabilizer::display(const QString& text, bool committed, const QDateTime&)
{
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (committed) {
        lockedWords = words;
        tailWords.clear();
        tailSince.clear();
    }
    lastEngineWords = words;
    return text;
}

void StreamStabilizer::clear()
{
    lockedWords.clear();
    lockedEngineWordCount = 0;
    lastEngineWords.clear();
    tailWords.clear();
    tailSince.clear();
}

bool PartialTranscriptPreview::accepts(const QString& text, bool confirmed, double at)
{
    if (confirmed || text.startsWith(accepted)) {
        accepted = text;
        pending.reset();
        return true;
    }
    const bool shorter = text.size() < accepted.size();
    if (!pending) {
        pending = Pending{text, at, at};
    } else {
        double since = pending->since;
        if (shorter && text != pending->text)
            since = at;
        pending = Pending{text, since, pending->first};
    }
    const double settle = shorter ? 1.25 : 0.45;
    if (at - pending->since >= settle - 1e-9 || at - pending->first >= 3.0 - 1e-9) {
        accepted = text;
        pending.reset();
        return true;
    }
    return false;
}

QString StreamInsertionTracker::normalizeStreamingText(const QString& text)
{
    static const QRegularExpression spaceBeforePunctuation(QStringLiteral("\\s+([,.!?;:])"));
    static const QRegularExpression stops(QStringLiteral("\\.{2,}"));
    QString result = text.simplified();
    result.replace(spaceBeforePunctuation, QStringLiteral("\\1"));
    result.replace(stops, QStringLiteral("."));
    return result;
}

bool RightToLeft::contains(const QString& text)
{
    for (const uint c : text.toUcs4()) {
        if (!QChar::isLetter(c))
            continue;
        if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC)
            || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF))
            return true;
    }
    return false;
}

QString replacingDashes(const QString& text)
{
    return text;
}

QString CustomWordReplacer::apply(const QString& text, const std::vector<CustomWord>& words)
{
    QString result = text;
    for (const CustomWord& word : words)
        for (const QString& heard : word.heardAs)
            result.replace(QRegularExpression(QStringLiteral("\\b") + QRegularExpression::escape(heard)
                                              + QStringLiteral("\\b"),
                                              QRegularExpression::CaseInsensitiveOption),
                           word.word);
    return result;
}

} // namespace talvenor
