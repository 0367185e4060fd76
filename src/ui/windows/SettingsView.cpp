#include "ui/windows/SettingsView.h"

#include "platform/AppControl.h"
#include "platform/Platform.h"

#include <QLabel>
#include <QPointer>
#include <QTabWidget>
#include <QVBoxLayout>

namespace talvenor {

SettingsTabSelection& SettingsTabSelection::shared()
{
    static SettingsTabSelection selection;
    return selection;
}

SettingsView::SettingsView(AppState& appState, QWidget* parent)
    : QWidget(parent), appState_(appState), tabs_(new QTabWidget(this))
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Talvenor Settings"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    for (const char* title : {"General", "Words", "Models", "Cleanup", "About"}) {
        auto* page = new QLabel(QString(), tabs_);
        tabs_->addTab(page, QString::fromLatin1(title));
    }
    tabs_->setObjectName(QStringLiteral("settingsTabs"));
    selection_ = SettingsTabSelection::shared().tab.subscribe(
        [this](const SettingsTab& tab) { tabs_->setCurrentIndex(int(tab)); });
    connect(tabs_, &QTabWidget::currentChanged, this, [](int index) {
        if (SettingsTabSelection::shared().tab.get() != SettingsTab(index))
            SettingsTabSelection::shared().tab = SettingsTab(index);
    });
    resize(560, 420);
}

namespace SettingsOpener {

namespace {
QPointer<QWidget>& window()
{
    static QPointer<QWidget> w;
    return w;
}
} // namespace

void setWindow(QWidget* w)
{
    window() = w;
}

void open(SettingsTab tab)
{
    SettingsTabSelection::shared().tab = tab;
    if (Platform::current().app)
        Platform::current().app->activate();
    if (QWidget* w = window()) {
        w->show();
        w->raise();
        w->activateWindow();
    }
}

} // namespace SettingsOpener
} // namespace talvenor
