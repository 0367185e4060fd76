#include "ui/windows/MenuBarView.h"

#include "app/AppState.h"
#include "platform/AppControl.h"
#include "platform/Platform.h"
#include "ui/windows/SettingsView.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace talvenor {

MenuBarView::MenuBarView(AppState& appState, QWidget* parent)
    : QWidget(parent), appState_(appState), status_(new QLabel(this))
{
    setObjectName(QStringLiteral("menuBarWindow"));
    setWindowTitle(QStringLiteral("Talvenor"));
    status_->setObjectName(QStringLiteral("statusLabel"));
    auto* settings = new QPushButton(QStringLiteral("Settings…"), this);
    settings->setObjectName(QStringLiteral("settingsButton"));
    auto* quit = new QPushButton(QStringLiteral("Quit"), this);
    quit->setObjectName(QStringLiteral("quitButton"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status_);
    layout->addWidget(settings);
    layout->addWidget(quit);
    connect(settings, &QPushButton::clicked, this, [] { SettingsOpener::open(SettingsTab::general); });
    connect(quit, &QPushButton::clicked, this, [] { Platform::current().app->terminate(); });

    // The controller announces before it stores, so read it on the next turn.
    changes_ = appState_.objectWillChange.subscribe([this] {
        if (refreshQueued_)
            return;
        refreshQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            refreshQueued_ = false;
            refresh();
        });
    });
    refresh();
}

void MenuBarView::refresh()
{
    QString text = appState_.isRecording.get() ? QStringLiteral("Listening…") : QStringLiteral("Ready");
    if (const auto& required = appState_.updateRequired.get())
        text += QStringLiteral("\nUpdate required: ") + required->version;
    else if (const auto& available = appState_.updateAvailable.get())
        text += QStringLiteral("\nUpdate available: ") + available->version;
    status_->setText(text);
}

} // namespace talvenor
