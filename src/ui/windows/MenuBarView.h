#pragma once

// The window under the tray icon: status and version, the account, the two dictation
// actions and two switches, the engine, calls and meetings of a signed-in account, an
// update notice and the footer. It reads the controller and the shared stores and
// calls their operations; it holds no state beyond the rows' hover flags. Main thread.

#include "foundation/Published.h"
#include "ui/windows/MenuBarPresenter.h"
#include "ui/windows/NextTurnRefresh.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace talvenor {

class AppOperations;
class AppState;
class EngineSection;
class ModelManager;

// A row of the window: symbol, label, and at the right either a shortcut text or a
// switch. The whole row takes clicks; hovering tints it at once.
class MenuRow : public QAbstractButton {
    Q_OBJECT
public:
    MenuRow(const QString& objectName, bool isToggle, QWidget* parent = nullptr);
    void apply(const MenuRowModel& model);
    bool isHovering() const { return hovering_; }
    QAbstractButton* switchControl() const { return switch_; }
    QLabel* labelWidget() const { return label_; }
    QLabel* shortcutWidget() const { return shortcut_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void paintSymbol();
    bool isToggle_;
    bool hovering_ = false;
    QString symbol_;
    QLabel* symbolLabel_;
    QLabel* label_;
    QLabel* shortcut_ = nullptr;
    QAbstractButton* switch_ = nullptr;
};

class MenuBarView : public QWidget {
    Q_OBJECT
public:
    // `operations` defaults to the controller's own; `models` to the shared manager.
    explicit MenuBarView(AppState& appState, std::shared_ptr<AppOperations> operations = nullptr,
                         ModelManager* models = nullptr, QWidget* parent = nullptr);
    ~MenuBarView() override;

    // Reads the state and updates every control now.
    void refresh();
    MenuBarState currentState() const;
    EngineSection* engineSection() const { return engine_; }
    // Whether the window closed just now: a click on the tray icon closes an open popup
    // before the icon hears of it, and must not open it again.
    bool closedJustNow() const;

    // The window by the tray icon: an ordinary top-level window (a Qt popup is hidden
    // from screen readers) that takes the keyboard when shown and closes on Escape or
    // when another window becomes active.
    static constexpr Qt::WindowFlags trayPopupFlags{Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint};
    bool isTrayPopup() const;

signals:
    // The desktop's colours changed (light to dark, or back).
    void paletteChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void perform(MenuOperation operation);
    void performRow(MenuRowModel MenuBarModel::*row);
    void scheduleRefresh();

    AppState& appState_;
    std::shared_ptr<AppOperations> operations_;
    ModelManager& models_;
    std::vector<Subscription> subscriptions_;
    NextTurnRefresh refreshOnce_{this, [this] { refresh(); }};
    QElapsedTimer sinceHidden_;

    QLabel* statusDot_;
    QLabel* status_;
    QLabel* version_;
    QWidget* signedIn_;
    QLabel* accountLine_;
    QWidget* signedOut_;
    QPushButton* apple_;
    QPushButton* github_;
    QPushButton* google_;
    MenuRow* autoPaste_;
    MenuRow* stream_;
    MenuRow* autoClean_;
    MenuRow* compactCountdown_;
    QLabel* shortcutWarning_;
    EngineSection* engine_;
    QWidget* callsDivider_;
    MenuRow* call_;
    MenuRow* meeting_;
    MenuRow* microphone_;
    MenuRow* detectMeetings_;
    MenuRow* ring_;
    QWidget* update_;
    QLabel* updateSymbol_;
    QLabel* updateTitle_;
    QLabel* updateVersion_;
    QPushButton* updateDownload_;
};

} // namespace talvenor
