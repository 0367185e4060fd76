/*
 * Builds the settings window, with one page per SettingsTab, and lets other code open it at a
 * given tab. The current tab lives in a process-wide selection: opening sets it, a subscription
 * moves the tab widget, and a click on a tab writes back to it. The enum's value doubles as the
 * tab index throughout, so pages must be added in enum order. The opener only knows the window
 * registered with it and does not own it.
 */
#include "ui/windows/SettingsView.h"

#include "platform/AppControl.h"
#include "platform/Platform.h"
#include "recognition/ModelManager.h"
#include "app/ShortcutStore.h"
#include "ui/windows/AboutSettingsView.h"
#include "ui/windows/AppOperations.h"
#include "ui/windows/GeneralSettingsView.h"
#include "ui/windows/CleanupSettingsView.h"
#include "ui/windows/ModelsSettingsView.h"
#include "ui/windows/WordsSettingsView.h"
#include "ui/windows/WindowLook.h"
#include "ui/windows/WindowSymbols.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTabWidget>
#include <QVBoxLayout>

namespace talvenor {

namespace SettingsTabs {

QString label(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::general:
        return QCoreApplication::translate("SettingsView", "General");
    case SettingsTab::words:
        return QCoreApplication::translate("SettingsView", "Words");
    case SettingsTab::models:
        return QCoreApplication::translate("SettingsView", "Models");
    case SettingsTab::cleanup:
        return QCoreApplication::translate("SettingsView", "Cleanup");
    case SettingsTab::about:
        return QCoreApplication::translate("SettingsView", "About");
    }
    // Reached only by a value outside the enum; having no default case lets compilers warn when a
    // new tab is left out.
    return QString();
}

QString symbol(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::general:
        return QStringLiteral("gear");
    case SettingsTab::words:
        return QStringLiteral("character.book.closed");
    case SettingsTab::models:
        return QStringLiteral("cpu");
    case SettingsTab::cleanup:
        return QStringLiteral("wand.and.stars");
    case SettingsTab::about:
        return QStringLiteral("info.circle");
    }
    return QString();
}

QString objectName(SettingsTab tab)
{
    // Indexed by the enum's value, so the entries must stand in enum order and a new tab needs one
    // here. Unlike the switches above, there is no fallback for other values.
    static const char* names[] = {"settings.general", "settings.words", "settings.models", "settings.cleanup",
                                  "settings.about"};
    return QString::fromLatin1(names[int(tab)]);
}

} // namespace SettingsTabs

SettingsTabSelection& SettingsTabSelection::shared()
{
    // Created on first use, so a tab can be chosen before any settings window exists.
    static SettingsTabSelection selection;
    return selection;
}

SettingsView::SettingsView(AppState& appState, ModelManager* models, QWidget* parent)
    : QWidget(parent), appState_(appState), operations_(std::make_unique<AppStateOperations>(&appState)),
      words_(WordsTab::sharedStore()), cleanup_(CleanupTab::sharedBackend()), tabs_(new QTabWidget(this))
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QCoreApplication::translate("SettingsView", "Talvenor Settings"));
    setAccessibleName(windowTitle());
    tabs_->setObjectName(QStringLiteral("settingsTabs"));
    tabs_->setAccessibleName(QCoreApplication::translate("SettingsView", "Settings tabs"));
    tabs_->setDocumentMode(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs_);
    // A null `models` means the shared manager; the general, models and about pages all get the
    // same one.
    ModelManager& modelManager = models ? *models : ModelManager::shared();
    // The order of allCases decides each page's index, and page(), the tab icons and the selection
    // all use int(tab) as that index.
    for (SettingsTab tab : SettingsTabs::allCases) {
        QWidget* page = nullptr;
        switch (tab) {
        case SettingsTab::general:
            page = new GeneralSettingsView(appState, modelManager, ShortcutStore::shared(), *operations_, tabs_);
            break;
        case SettingsTab::words:
            page = new WordsSettingsView(appState, *words_, tabs_);
            break;
        case SettingsTab::models:
            page = new ModelsSettingsView(modelManager, tabs_);
            break;
        case SettingsTab::cleanup:
            page = new CleanupSettingsView(*cleanup_, tabs_);
            break;
        case SettingsTab::about:
            page = new AboutSettingsView(modelManager, tabs_);
            break;
        }
        page->setObjectName(SettingsTabs::objectName(tab));
        page->setAccessibleName(SettingsTabs::label(tab));
        tabs_->addTab(page, SettingsTabs::label(tab));
    }
    paintTabSymbols();
    // The tab view and the selection are bound both ways.
    selection_ = SettingsTabSelection::shared().tab.subscribe(
        [this](const SettingsTab& tab) { tabs_->setCurrentIndex(int(tab)); });
    // Connected only after the pages are in: adding the first page to an empty tab widget already
    // emits currentChanged(0), which would overwrite a tab chosen earlier.
    connect(tabs_, &QTabWidget::currentChanged, this, [](int index) {
        // The index is -1 when no tab is current. Comparing first ends the round trip in which a
        // change of the selection moves the tabs and their signal comes back here.
        if (index >= 0 && SettingsTabSelection::shared().tab.get() != SettingsTab(index))
            SettingsTabSelection::shared().tab = SettingsTab(index);
    });
    setFixedSize(windowWidth, windowHeight);
}

// Left to the QWidget base, the tab widget would be deleted only after this class's members were
// gone, while its pages still referred to them.
SettingsView::~SettingsView()
{
    // The pages hold the stores and operations owned here: they go first.
    delete tabs_;
}

// Gives null when no page has that index.
QWidget* SettingsView::page(SettingsTab tab) const
{
    return tabs_->widget(int(tab));
}

// The icons are drawn in the palette's primary colour at the moment of the call, so they have to
// be made again whenever the palette changes.
void SettingsView::paintTabSymbols()
{
    for (SettingsTab tab : SettingsTabs::allCases)
        tabs_->setTabIcon(int(tab), WindowSymbols::icon(SettingsTabs::symbol(tab), WindowLook::primary(palette()), 16));
}

void SettingsView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        paintTabSymbols();
}

namespace SettingsOpener {

namespace {
QPointer<QWidget>& registered()
{
    // A QPointer turns null by itself when the window is destroyed, so the opener never reaches
    // for a deleted one.
    static QPointer<QWidget> w;
    return w;
}

// Activates the program first, where the platform offers that, and then the window. With no window
// registered, only the program is activated.
void bringForward()
{
    if (Platform::current().app)
        Platform::current().app->activate();
    if (QWidget* w = registered()) {
        // Showing handles a hidden window, raising one covered by others, and activating gives it
        // the keyboard focus.
        w->show();
        w->raise();
        w->activateWindow();
    }
}
} // namespace

void setWindow(QWidget* w)
{
    registered() = w;
}

QWidget* window()
{
    return registered();
}

void open(SettingsTab tab)
{
    // Set before the window comes forward, so that it appears with the requested tab already in
    // front. The choice is recorded even when no window is registered.
    SettingsTabSelection::shared().tab = tab;
    bringForward();
}

} // namespace SettingsOpener

SettingsOpenerLink::SettingsOpenerLink(QWidget* parent) : QPushButton(parent)
{
    setText(QCoreApplication::translate("SettingsView", "Settings"));
    setObjectName(QStringLiteral("settingsLink"));
    setAccessibleName(QCoreApplication::translate("SettingsView", "Open settings"));
    setFont(WindowLook::caption());
    setCursor(Qt::PointingHandCursor);
    WindowLook::makePlainButton(this);
    // Leaves the selection alone, so the window comes back on the tab last chosen, unlike open(),
    // which switches to a given one.
    connect(this, &QPushButton::clicked, this, [] { SettingsOpener::bringForward(); });
}

} // namespace talvenor
