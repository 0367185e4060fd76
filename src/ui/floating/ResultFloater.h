#pragma once

// The offer after a dictation's text has landed: a strip with the result, "Improve",
// "More" and a countdown dismiss ring, and, while the user keeps the floater expanded,
// the corrections panel (four rewrite styles with their keys, Translate and Template
// menus). While a rewrite runs the strip is a busy strip and the panel stays closed.
// Every control calls a controller operation or toggles the expanded flag. Main thread.

#include "ui/floating/DictationFloater.h"

#include <array>
#include <optional>

namespace talvenor {

class BusyStrip;
class CountdownDoneButton;
class PanelMenuLabel;

struct CorrectionStyle {
    QString style;
    QString label;
    QString key;
};

struct ResultStripModel {
    QString title;
    bool improveShowsKey = false; // "1" in the muted colour instead of the pencil
    QString improveHelp;
    QString moreSymbol;
    bool moreFilled = false;
    QString moreHelp;
    int remaining = 0;
    static constexpr int total = 8;
    static ResultStripModel present(const AppState& appState);
};

struct ResultFloaterModel {
    bool showsPanel = false;
    bool busy = false;
    QString busyLabel;
    QString busyDetail;
    static ResultFloaterModel present(const AppState& appState);
};

struct CorrectionsPanelModel {
    struct MenuItem {
        QString title;
        QString style;
        std::optional<QString> modeId;
        std::optional<QString> targetLanguage;
        bool operator==(const MenuItem&) const = default;
    };
    QList<MenuItem> translate;
    bool showsTemplate = false;
    QList<MenuItem> templates;
    static CorrectionsPanelModel present(const AppState& appState);
};

class ResultFloater : public DictationFloater {
    Q_OBJECT
public:
    ResultFloater(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh(bool animated) override;

    // The busy label of a rewrite style: exact, case-sensitive names.
    static QString busyLabel(const std::optional<QString>& style);
    // The panel's styles, in order, laid out as rows starting at 0 and 2.
    static const std::array<CorrectionStyle, 4>& styles();
    static constexpr std::array<int, 2> rowStarts{0, 2};

    class ResultStrip* resultStrip() const { return resultStrip_; }
    BusyStrip* busyStrip() const { return busy_; }
    class CorrectionsPanel* correctionsPanel() const { return corrections_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    AppState& appState_;
    FloaterOperations& operations_;
    class ResultStrip* resultStrip_;
    BusyStrip* busy_;
    class CorrectionsPanel* corrections_;
};

class ResultStrip : public QWidget {
    Q_OBJECT
public:
    ResultStrip(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    AppState& appState_;
    FloaterOperations& operations_;
    SymbolView* check_;
    OneLineLabel* title_;
    StripButton* improve_;
    QLabel* improveKey_;
    SymbolView* pencil_;
    QLabel* improveText_;
    StripButton* more_;
    QLabel* moreText_;
    SymbolView* chevron_;
    CountdownDoneButton* done_;
};

class CorrectionsPanel : public QWidget {
    Q_OBJECT
public:
    CorrectionsPanel(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh();
    PanelMenuLabel* translateMenu() const { return translate_; }
    PanelMenuLabel* templateMenu() const { return template_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    AppState& appState_;
    FloaterOperations& operations_;
    QLabel* title_;
    QLabel* hint_;
    QList<QLabel*> labels_;
    QList<QLabel*> keys_;
    QWidget* rule_;
    PanelMenuLabel* translate_;
    PanelMenuLabel* template_;
    QWidget* templateSpace_;
};

} // namespace talvenor
