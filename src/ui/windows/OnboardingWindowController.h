#pragma once

// The first-run guide: a small frameless panel above other windows that introduces the
// shortcuts, calls and meetings, where the program lives and on-device recognition, and
// offers sign-in. One panel at a time; shown, it takes the keyboard (Tab, Enter, Escape)
// and gives it back to the program's window that had it when it closes. Main thread.

#include "foundation/Published.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QPropertyAnimation;

namespace talvenor {

class AppOperations;
class AppState;

// The guide's content: header, shortcuts, features, notes, sign-in and footer.
class OnboardingContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 340;
    explicit OnboardingContentView(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void paintSymbols();
    QWidget* signInRule_;
    QWidget* signInBlock_;
    QWidget* appleButton_;
    QLabel* shortcutRefused_;
    QCheckBox* showOnStartup_;
    std::vector<Subscription> account_;
};

class OnboardingWindowController {
public:
    static inline const QString seenKey = QStringLiteral("hasSeenOnboarding");
    static constexpr int fadeInMs = 200;
    static constexpr int fadeOutMs = 150;
    static constexpr int minimumHeight = 200;

    // Set by the app description; read by the app delegate, not by the guide.
    static AppState* appState;
    // The sign-in buttons call these; the controller's own unless a test sets others.
    static std::shared_ptr<AppOperations> operations;

    // Builds the panel when there is none, centres it and fades it in from transparent.
    static void show();
    // Fades the panel out and then releases it; nothing when there is none.
    static void dismiss();

    // The guide's panel while it exists, and its running fade.
    static QWidget* panel();
    static QPropertyAnimation* fade();

private:
    static QPointer<QWidget>& shared();
};

} // namespace talvenor
