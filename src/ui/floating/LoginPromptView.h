#pragma once

// The sign-in prompt of the floating window: one 52-pt row with "Sign in", a button per
// sign-in provider and a close button. Every action closes the prompt at once; the
// sign-in itself goes on in the browser. Main thread.

#include "foundation/Published.h"

#include <QWidget>

class QPushButton;

namespace talvenor {

class AppState;
class AuthService;
class SymbolView;

// A provider logo: a template PNG named after the provider from the resource folder
// when one is there, else a symbol of ours.
class BrandIcon : public QWidget {
    Q_OBJECT
public:
    explicit BrandIcon(const QString& name, QWidget* parent = nullptr);
    // "" when an image file is shown.
    QString symbol() const;
    void setColor(const QColor& color);

    // Where the logo files are looked for: the "resources" folder beside the program
    // unless set (tests set it).
    static QString resourceFolder();
    static void setResourceFolder(const QString& folder);
    // The symbol shown for a provider without a logo file.
    static QString fallbackSymbol(const QString& name);

private:
    SymbolView* view_;
};

class LoginPromptView : public QWidget {
    Q_OBJECT
public:
    struct Provider {
        QString title;
        QString id;
    };
    // The providers offered, in the order shown.
    static QList<Provider> providers(bool appleAvailable);

    // `hideFloatingWindow` is the controller's operation of that name.
    LoginPromptView(AppState& appState, AuthService& authService, std::function<void()> hideFloatingWindow,
                    QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void choose(const QString& provider);
    void close();
    void refresh();
    void applyColors();

    AppState& appState_;
    AuthService& authService_;
    std::function<void()> hideFloatingWindow_;
    QList<QPushButton*> providerButtons_;
    QPushButton* closeButton_;
    Subscription appleAvailability_;
};

} // namespace talvenor
