#include "ui/windows/OnboardingWindowController.h"

#include "foundation/DefaultsStore.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace talvenor {

AppState* OnboardingWindowController::appState = nullptr;

namespace {
QPointer<QWidget>& panel()
{
    static QPointer<QWidget> w;
    return w;
}
int& shownCount()
{
    static int n = 0;
    return n;
}
} // namespace

void OnboardingWindowController::show()
{
    ++shownCount();
    if (!panel()) {
        auto* w = new QWidget(nullptr, Qt::Window);
        w->setAttribute(Qt::WA_DeleteOnClose, false);
        w->setObjectName(QStringLiteral("onboardingWindow"));
        w->setWindowTitle(QStringLiteral("Welcome to Talvenor"));
        auto* layout = new QVBoxLayout(w);
        layout->addWidget(new QLabel(QStringLiteral("Hold Alt+Space, speak, and release: your words land where you type."), w));
        auto* seen = new QCheckBox(QStringLiteral("Don't show this again"), w);
        seen->setObjectName(QStringLiteral("hasSeenOnboarding"));
        seen->setChecked(DefaultsStore::standard().boolValue(QStringLiteral("hasSeenOnboarding")));
        QObject::connect(seen, &QCheckBox::toggled, w, [](bool checked) {
            DefaultsStore::standard().setBool(QStringLiteral("hasSeenOnboarding"), checked);
        });
        layout->addWidget(seen);
        w->resize(460, 200);
        panel() = w;
    }
    QWidget* w = panel();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        w->move(screen->availableGeometry().center() - w->rect().center());
    w->show();
    w->raise();
}

int OnboardingWindowController::timesShown()
{
    return shownCount();
}

} // namespace talvenor
