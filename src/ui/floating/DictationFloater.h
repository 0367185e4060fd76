#pragma once

// The dictation floaters' shared layout: a column 340 wide with an optional panel above
// a strip 44 high. The listening floater (level, status, microphone and language menus,
// stop and expand) with its live transcript panel, and the busy and notice strips that
// the router and the result floater show in the same layout. Main thread.

#include "ui/floating/FloaterView.h"

#include "foundation/Clock.h"

#include <QDateTime>
#include <QFont>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QVBoxLayout;

namespace talvenor {

class AppState;
class ElapsedLabel;
class FloaterOperations;
class OneLineLabel;
class StripButton;
class StripIconButton;
class SymbolView;
class WaveformView;

// ---- presenters ---------------------------------------------------------------------

struct ListeningStripModel {
    enum class Status { cloudSlow, starting, elapsed };
    Status status = Status::elapsed;
    QString statusText;  // "Cloud is slow" or "Starting"; empty when the time shows
    QString statusHelp;
    std::optional<QDateTime> start;
    bool waveformRecording = false;
    bool stopEnabled = false;
    QString expandSymbol;
    QString expandHelp;
    QString languageBadge;
    QString languageHelp;
    static ListeningStripModel present(const AppState& appState);
};

struct TranscriptPanelModel {
    QString source; // "On this computer" or "Cloud"
    QString text;
    bool placeholder = false;
    QString footer;
    static TranscriptPanelModel present(const AppState& appState);
};

namespace TranscriptText {
inline constexpr int maxLines = 4;
inline constexpr double lineSpacing = 3;
// `text` laid out at `width` in `font`: whole when it fits in `maxLines` lines, else its
// newest words behind a leading "…", as many as fit.
QString headTruncated(const QString& text, const QFont& font, double width, int maxLines = TranscriptText::maxLines);
// Lines `text` takes at `width`.
int lineCount(const QString& text, const QFont& font, double width);
} // namespace TranscriptText

// ---- views --------------------------------------------------------------------------------

// The column: panel (padded 16/15/16/12, then a rule inset 12) only while shown, and
// the strip framed to 44.
class DictationFloater : public FloaterView {
    Q_OBJECT
public:
    explicit DictationFloater(QWidget* parent = nullptr);

    void setPanel(QWidget* panel);
    void setStrip(QWidget* strip);
    QWidget* panel() const { return panel_; }
    QWidget* strip() const { return strip_; }
    // Shows or hides the panel; a panel that appears fades in when `animated`.
    void setShowsPanel(bool shows, bool animated);
    bool showsPanel() const { return showsPanel_; }
    double panelOpacity() const;

    void refresh(bool) override {}
    QSize floaterSize() const override;
    QSize sizeHint() const override { return floaterSize(); }

    static constexpr int width = 340;
    static constexpr int stripHeight = 44;

private:
    QWidget* panelBox_;
    QWidget* rule_;
    QWidget* stripBox_;
    QWidget* panel_ = nullptr;
    QWidget* strip_ = nullptr;
    bool showsPanel_ = false;
    TimerToken fade_;
};

class BusyStrip : public QWidget {
    Q_OBJECT
public:
    BusyStrip(const QString& label, const QString& detail, QWidget* parent = nullptr);
    void setTexts(const QString& label, const QString& detail);
    QString label() const;
    QString detail() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    OneLineLabel* label_;
    QLabel* detail_;
};

class NoticeStrip : public QWidget {
    Q_OBJECT
public:
    explicit NoticeStrip(const QString& text, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    OneLineLabel* text_;
};

class ListeningStrip : public QWidget {
    Q_OBJECT
public:
    ListeningStrip(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh();
    StripButton* microphoneMenu() const { return microphone_; }
    StripButton* languageMenu() const { return language_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    AppState& appState_;
    FloaterOperations& operations_;
    WaveformView* waveform_;
    QLabel* status_;
    ElapsedLabel* elapsed_;
    StripButton* microphone_;
    StripButton* language_;
    QLabel* languageBadge_;
    StripIconButton* stop_;
    StripIconButton* expand_;
    QList<SymbolView*> chevrons_;
    SymbolView* micSymbol_;
};

class TranscriptPanel : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptPanel(AppState& appState, QWidget* parent = nullptr);
    void refresh();
    QString shownText() const; // the transcript as drawn
    bool showsPlaceholder() const { return placeholder_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    AppState& appState_;
    QLabel* title_;
    QLabel* source_;
    class WrappedText* text_;
    QLabel* footer_;
    bool placeholder_ = false;
};

class ListeningFloater : public DictationFloater {
    Q_OBJECT
public:
    ListeningFloater(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh(bool animated) override;
    ListeningStrip* listeningStrip() const { return listening_; }
    TranscriptPanel* transcriptPanel() const { return transcript_; }

private:
    AppState& appState_;
    ListeningStrip* listening_;
    TranscriptPanel* transcript_;
};

// A dictation floater with a strip alone: the template's busy strip or a notice.
class StripFloater : public DictationFloater {
    Q_OBJECT
public:
    // `texts` reads the strip's texts when the router runs.
    StripFloater(QWidget* strip, std::function<void(QWidget* strip)> texts, QWidget* parent = nullptr);
    void refresh(bool) override;

private:
    std::function<void(QWidget*)> texts_;
};

// The label of the pull-down menus on a strip and in panels: no indicator, natural
// height, width as offered.
namespace FloaterLook {
QFont panelLabelFont();
} // namespace FloaterLook

} // namespace talvenor
