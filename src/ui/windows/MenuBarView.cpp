/*
 * Builds the window under the tray icon once, then redraws it from a fresh reading of the app's
 * state. Subscriptions to the stores schedule a refresh, which gathers a MenuBarState, has
 * MenuBarPresenter turn it into a MenuBarModel and copies that into the widgets. Clicks run the
 * other way: rows go through performRow, which works the model out again, while the plain and
 * sign-in buttons name their operation directly, and both end in the one switch in perform.
 * Operations change the stores or call AppOperations rather than the widgets, so what is shown
 * follows from the next refresh. The window also times its own hiding and closes itself when it
 * serves as the tray popup.
 */
#include "ui/windows/MenuBarView.h"

#include "app/AppState.h"
#include "app/ShortcutStore.h"
#include "platform/AppControl.h"
#include "platform/Platform.h"
#include "platform/Workspace.h"
#include "recognition/ModelManager.h"
#include "services/AccountServices.h"
#include "ui/windows/AppOperations.h"
#include "ui/windows/EngineSection.h"
#include "ui/windows/OnboardingWindowController.h"
#include "ui/windows/SettingsView.h"
#include "ui/windows/WindowLook.h"
#include "ui/windows/WindowSymbols.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace talvenor {

namespace {


// The width is fixed while the height is free: refresh calls adjustSize after showing or hiding
// rows, so long texts have to wrap or fit into this width.
constexpr int windowWidth = 240;

// The small switch at the right of a toggle row. It does not keep its own state: the
// row shows the setting and a click flips the setting.
class MenuSwitch : public QAbstractButton {
public:
    // Takes no keyboard focus, because the row around it is the stop for Tab and handles the keys.
    // It is not checkable either: a click on it changes nothing here until the row calls setOn.
    explicit MenuSwitch(QWidget* parent) : QAbstractButton(parent)
    {
        setFixedSize(26, 15);
        setFocusPolicy(Qt::NoFocus);
    }
    // Called from MenuRow::apply with the stored setting. The "isOn" property mirrors the value so
    // that it can be read from outside through QObject, as on_ is private.
    void setOn(bool on)
    {
        on_ = on;
        setProperty("isOn", on);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset turns the 26 by 15 widget into a track of 25 by 14, from 0.5 to
        // 25.5 across, so the antialiased edge is not cut off. The corner radius is half the
        // height, 7, which makes the ends round.
        const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPalette pal = palette();
        QColor off = WindowLook::primary(pal);
        off.setAlphaF(0.18);
        p.setPen(Qt::NoPen);
        p.setBrush(on_ ? WindowLook::blue(pal) : off);
        p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        // The knob is 3 smaller than the track, 14 - 3 = 11, which leaves 1.5 above and below. Its
        // left edge is at 0.5 + 1.5 = 2 when off and at 25.5 - 11 - 1.5 = 13 when on, so the side
        // gap is 1.5 in both positions.
        const qreal d = track.height() - 3;
        const qreal x = on_ ? track.right() - d - 1.5 : track.left() + 1.5;
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(x, track.top() + 1.5, d, d));
    }

private:
    // A copy for painting only; the setting itself lives in AppState.
    bool on_ = false;
};

// The parent owns the line, so a divider made inside a section, as in the update notice,
// disappears together with that section.
QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    line->setFixedHeight(1);
    return line;
}

// Makes a text-only button for the account row and the footer. The "plain" property is what
// refresh looks for when it styles these buttons again, so a button without it would keep the look
// it got here.
QPushButton* plainButton(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    WindowLook::name(button, objectName, text);
    button->setFont(WindowLook::caption());
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("plain", true);
    WindowLook::makePlainButton(button);
    return button;
}

} // namespace

// ---- rows -------------------------------------------------------------------

MenuRow::MenuRow(const QString& objectName, bool isToggle, QWidget* parent)
    : QAbstractButton(parent), isToggle_(isToggle), symbolLabel_(new QLabel(this)), label_(new QLabel(this))
{
    // The object name is also the stem for the child names: "menu.stream" gives
    // "menu.stream.symbol", "menu.stream.label" and "menu.stream.shortcut". A toggle row has
    // ".switch" in place of ".shortcut".
    setObjectName(objectName);
    setAttribute(Qt::WA_Hover);
    // Every row is a stop of Tab; the switch inside a toggle row is not a second one.
    setFocusPolicy(Qt::StrongFocus);
    // The symbol has a fixed column, so labels start at the same x whatever the width of the
    // glyph.
    symbolLabel_->setFixedSize(16, 12);
    symbolLabel_->setAlignment(Qt::AlignCenter);
    symbolLabel_->setObjectName(objectName + QStringLiteral(".symbol"));
    label_->setObjectName(objectName + QStringLiteral(".label"));
    label_->setFont(WindowLook::font(12));
    // Plain text keeps Qt from guessing the format, so a label that looks like markup is shown as
    // it is written.
    label_->setTextFormat(Qt::PlainText);
    auto* row = new QHBoxLayout(this);
    // Toggle rows get less padding because the 15 pixel switch already gives them height: 15 + 3 +
    // 3 = 21 at the least.
    row->setContentsMargins(8, isToggle ? 3 : 5, 8, isToggle ? 3 : 5);
    row->setSpacing(8);
    row->addWidget(symbolLabel_);
    row->addWidget(label_);
    row->addStretch(1);
    if (isToggle) {
        // Checkable, so screen readers tell the switch's state; the row shows the setting.
        setCheckable(true);
        auto* control = new MenuSwitch(this);
        control->setObjectName(objectName + QStringLiteral(".switch"));
        switch_ = control;
        // The switch and the rest of the row do the same: flip the setting.
        connect(control, &QAbstractButton::clicked, this, [this] { click(); });
        row->addWidget(control);
    } else {
        // Exactly one of shortcut_ and switch_ is created, and the other stays null. apply tests
        // the pointers instead of isToggle_.
        shortcut_ = new QLabel(this);
        shortcut_->setObjectName(objectName + QStringLiteral(".shortcut"));
        shortcut_->setFont(WindowLook::font(11, QFont::Medium));
        WindowLook::makeSecondary(shortcut_);
        shortcut_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        row->addWidget(shortcut_);
    }
}

// Copies the model into the row and is the only place that sets its content. It can be called with
// an unchanged model, as happens on most refreshes of a row, and keeps no reference to it.
void MenuRow::apply(const MenuRowModel& model)
{
    setVisible(model.visible);
    label_->setText(model.label);
    // The button's own text is never drawn, since paintEvent paints only the background and label_
    // shows the words. It is set so that the button carries the same text as its label.
    setText(model.label);
    setAccessibleName(model.label);
    setToolTip(model.help);
    setProperty("symbol", model.symbol);
    // The pixmap is made again only when the symbol's name changes. A change of colours alone does
    // not pass this test and is handled in changeEvent.
    if (symbol_ != model.symbol) {
        symbol_ = model.symbol;
        paintSymbol();
    }
    if (shortcut_) {
        shortcut_->setText(model.shortcut);
        // An empty shortcut hides the label, which also takes its space and the spacing before it
        // out of the layout.
        shortcut_->setVisible(!model.shortcut.isEmpty());
    }
    if (switch_) {
        static_cast<MenuSwitch*>(switch_)->setOn(model.isOn);
        // setChecked emits toggled but not clicked, and the window listens only to clicked, so
        // showing the setting here cannot flip it. It also overrides the check mark that Qt itself
        // flips on each click of a checkable button.
        setChecked(model.isOn);
        switch_->setAccessibleName(model.label);
        setProperty("isOn", model.isOn);
    }
}

// The tint is baked into the pixmap, so it has to be rendered again whenever the symbol or the
// palette changes.
void MenuRow::paintSymbol()
{
    symbolLabel_->setPixmap(WindowSymbols::pixmap(symbol_, WindowLook::secondary(palette()), 12));
}

// Draws only what lies behind the child widgets: a tint on hover, an outline on keyboard focus,
// both together if both hold. It does not call the base class, whose paintEvent is pure virtual.
void MenuRow::paintEvent(QPaintEvent*)
{
    const bool focused = hasFocus();
    if (!hovering_ && !focused)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = WindowLook::primary(palette());
    tint.setAlphaF(0.08);
    p.setPen(focused ? QPen(palette().color(QPalette::Highlight), 1.5) : Qt::NoPen);
    p.setBrush(hovering_ ? tint : Qt::transparent);
    // The inset of 0.75 is half the 1.5 wide focus pen, so the whole stroke stays inside the row.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
}

void MenuRow::keyPressEvent(QKeyEvent* event)
{
    // Enter acts like a click, as Space already does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // click() emits clicked just as the mouse does, so the key takes the same path to
        // performRow. Returning here accepts the event and keeps the key from also reaching the
        // parent window.
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// hovering_ decides whether paintEvent draws the tint, so update() has to follow each change of
// it. The property repeats the flag for readers outside the class.
void MenuRow::enterEvent(QEnterEvent* event)
{
    hovering_ = true;
    setProperty("hovering", true);
    update();
    QAbstractButton::enterEvent(event);
}

void MenuRow::leaveEvent(QEvent* event)
{
    hovering_ = false;
    setProperty("hovering", false);
    update();
    QAbstractButton::leaveEvent(event);
}

void MenuRow::changeEvent(QEvent* event)
{
    // Before the first apply there is no symbol name, so there is nothing to render yet; apply
    // will paint it in the current colours.
    if (event->type() == QEvent::PaletteChange && !symbol_.isEmpty())
        paintSymbol();
    QAbstractButton::changeEvent(event);
}

// ---- the window -------------------------------------------------------------------

MenuBarView::MenuBarView(AppState& appState, std::shared_ptr<AppOperations> operations, ModelManager* models,
                         QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      operations_(operations ? std::move(operations) : std::make_shared<AppStateOperations>(&appState)),
      models_(models ? *models : ModelManager::shared())
{
    using namespace WindowLook;
    // The constructor lays out every section once and for good. Later changes only show, hide or
    // fill these widgets, so the order of the addWidget calls here is the order on screen.
    setObjectName(QStringLiteral("menuBarWindow"));
    setWindowTitle(QStringLiteral("Talvenor"));
    setAccessibleName(QStringLiteral("Talvenor"));
    setFixedWidth(windowWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(8);

    // 1. Header
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 0, 12, 0);
    statusDot_ = new QLabel(this);
    statusDot_->setObjectName(QStringLiteral("menu.statusDot"));
    statusDot_->setFixedSize(8, 8);
    status_ = new QLabel(this);
    name(status_, QStringLiteral("menu.status"), tr("Status"));
    status_->setFont(headline());
    version_ = new QLabel(this);
    name(version_, QStringLiteral("menu.version"), tr("Version"));
    version_->setFont(caption2());
    makeSecondary(version_);
    header->addWidget(statusDot_);
    header->addWidget(status_);
    header->addStretch(1);
    header->addWidget(version_);
    column->addLayout(header);
    column->addWidget(divider(this));

    // 3. Account
    signedIn_ = new QWidget(this);
    signedIn_->setObjectName(QStringLiteral("menu.account.signedIn"));
    auto* signedInRow = new QHBoxLayout(signedIn_);
    signedInRow->setContentsMargins(12, 0, 12, 0);
    auto* person = new QLabel(signedIn_);
    person->setPixmap(WindowSymbols::pixmap(QStringLiteral("person.circle.fill"), secondary(palette()), 14));
    person->setProperty("symbol", QStringLiteral("person.circle.fill"));
    accountLine_ = new QLabel(signedIn_);
    name(accountLine_, QStringLiteral("menu.accountLine"), tr("Account"));
    accountLine_->setFont(caption());
    // The line can hold the user's e-mail address, which must appear literally and not be read as
    // rich text.
    accountLine_->setTextFormat(Qt::PlainText);
    auto* signOut = plainButton(tr("Sign out"), QStringLiteral("menu.signOut"), signedIn_);
    connect(signOut, &QPushButton::clicked, this, [this] { perform(MenuOperation::signOut); });
    signedInRow->addWidget(person);
    signedInRow->addWidget(accountLine_, 1);
    signedInRow->addWidget(signOut);
    column->addWidget(signedIn_);

    signedOut_ = new QWidget(this);
    signedOut_->setObjectName(QStringLiteral("menu.account.signedOut"));
    auto* signedOutColumn = new QVBoxLayout(signedOut_);
    signedOutColumn->setContentsMargins(12, 0, 12, 0);
    signedOutColumn->setSpacing(8);
    auto* notSignedInRow = new QHBoxLayout;
    auto* personOutline = new QLabel(signedOut_);
    personOutline->setPixmap(WindowSymbols::pixmap(QStringLiteral("person.circle"), secondary(palette()), 14));
    personOutline->setProperty("symbol", QStringLiteral("person.circle"));
    auto* notSignedIn = new QLabel(tr("Not signed in"), signedOut_);
    name(notSignedIn, QStringLiteral("menu.notSignedIn"), notSignedIn->text());
    notSignedIn->setFont(caption());
    makeSecondary(notSignedIn);
    notSignedInRow->addWidget(personOutline);
    notSignedInRow->addWidget(notSignedIn);
    notSignedInRow->addStretch(1);
    signedOutColumn->addLayout(notSignedInRow);
    auto* providers = new QHBoxLayout;
    providers->setSpacing(8);
    // This lambda captures by reference and may therefore run only within the constructor. The
    // click handler inside it outlives the constructor, so it captures the operation by value.
    const auto providerButton = [&](const QString& title, const char* brand, const QString& objectName,
                                    MenuOperation operation) {
        auto* button = new QPushButton(title, signedOut_);
        name(button, objectName, tr("Sign in with ") + title);
        button->setFont(caption());
        button->setIcon(WindowSymbols::icon(QString::fromLatin1(brand), primary(palette()), 12));
        button->setIconSize(QSize(12, 12));
        button->setProperty("brand", QString::fromLatin1(brand));
        // The buttons expand sideways, so when refresh hides the Apple button the other two fill
        // the row.
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(button, &QPushButton::clicked, this, [this, operation] { perform(operation); });
        providers->addWidget(button);
        return button;
    };
    apple_ = providerButton(QStringLiteral("Apple"), "apple.logo", QStringLiteral("menu.signIn.apple"),
                            MenuOperation::signInApple);
    apple_->setDefault(true); // the prominent one
    github_ = providerButton(QStringLiteral("GitHub"), "chevron.left.forwardslash.chevron.right",
                             QStringLiteral("menu.signIn.github"), MenuOperation::signInGitHub);
    google_ = providerButton(QStringLiteral("Google"), "globe", QStringLiteral("menu.signIn.google"),
                             MenuOperation::signInGoogle);
    signedOutColumn->addLayout(providers);
    column->addWidget(signedOut_);
    column->addWidget(divider(this));

    // 5. Dictation
    auto* dictation = new QVBoxLayout;
    dictation->setContentsMargins(8, 0, 8, 0);
    dictation->setSpacing(2);
    // Each row is tied to a member of MenuBarModel by a pointer to member, not to an operation.
    // One row can therefore stand for different operations as the state changes, for example
    // muting or unmuting, with no need to reconnect it.
    const auto addRow = [this](QVBoxLayout* into, const char* objectName, bool isToggle,
                               MenuRowModel MenuBarModel::*field) {
        auto* row = new MenuRow(QString::fromLatin1(objectName), isToggle, this);
        connect(row, &QAbstractButton::clicked, this, [this, field] { performRow(field); });
        into->addWidget(row);
        return row;
    };
    autoPaste_ = addRow(dictation, "menu.autoPaste", false, &MenuBarModel::autoPaste);
    stream_ = addRow(dictation, "menu.stream", false, &MenuBarModel::stream);
    // Sits directly below the two rows that have shortcuts. Word wrap matters because the window
    // cannot grow sideways to fit a long message.
    shortcutWarning_ = new QLabel(this);
    shortcutWarning_->setTextFormat(Qt::PlainText);
    shortcutWarning_->setWordWrap(true);
    shortcutWarning_->setFont(caption());
    name(shortcutWarning_, QStringLiteral("menu.shortcutRefused"), tr("Shortcut refused"));
    shortcutWarning_->setProperty("tone", QStringLiteral("orange"));
    shortcutWarning_->setContentsMargins(8, 0, 8, 4);
    dictation->addWidget(shortcutWarning_);
    autoClean_ = addRow(dictation, "menu.autoClean", true, &MenuBarModel::autoClean);
    compactCountdown_ = addRow(dictation, "menu.compactCountdown", true, &MenuBarModel::compactCountdown);
    column->addLayout(dictation);

    // 6. Engine
    engine_ = new EngineSection(appState_, models_, *operations_, this);
    column->addWidget(engine_);

    // 7, 8. Calls and meetings
    callsDivider_ = divider(this);
    callsDivider_->setObjectName(QStringLiteral("menu.callsDivider"));
    column->addWidget(callsDivider_);
    auto* calls = new QVBoxLayout;
    calls->setContentsMargins(8, 0, 8, 0);
    calls->setSpacing(2);
    call_ = addRow(calls, "menu.call", false, &MenuBarModel::call);
    meeting_ = addRow(calls, "menu.meeting", false, &MenuBarModel::meeting);
    microphone_ = addRow(calls, "menu.microphone", false, &MenuBarModel::microphone);
    detectMeetings_ = addRow(calls, "menu.detectMeetings", true, &MenuBarModel::detectMeetings);
    ring_ = addRow(calls, "menu.ring", true, &MenuBarModel::ring);
    column->addLayout(calls);

    // 9. Update notice
    update_ = new QWidget(this);
    update_->setObjectName(QStringLiteral("menu.update"));
    auto* updateColumn = new QVBoxLayout(update_);
    updateColumn->setContentsMargins(0, 0, 0, 0);
    updateColumn->setSpacing(8);
    updateColumn->addWidget(divider(update_));
    auto* updateRow = new QHBoxLayout;
    updateRow->setContentsMargins(12, 0, 12, 0);
    updateSymbol_ = new QLabel(update_);
    updateSymbol_->setObjectName(QStringLiteral("menu.update.symbol"));
    auto* updateTexts = new QVBoxLayout;
    updateTexts->setSpacing(2);
    updateTitle_ = new QLabel(update_);
    name(updateTitle_, QStringLiteral("menu.update.title"), tr("Update"));
    updateTitle_->setFont(WindowLook::font(11, QFont::Bold));
    updateVersion_ = new QLabel(update_);
    name(updateVersion_, QStringLiteral("menu.update.version"), tr("Update version"));
    updateVersion_->setFont(caption2());
    makeSecondary(updateVersion_);
    updateTexts->addWidget(updateTitle_);
    updateTexts->addWidget(updateVersion_);
    updateDownload_ = new QPushButton(tr("Download"), update_);
    name(updateDownload_, QStringLiteral("menu.update.download"), tr("Download the update"));
    updateDownload_->setFont(caption());
    connect(updateDownload_, &QPushButton::clicked, this, [this] { perform(MenuOperation::downloadUpdate); });
    updateRow->addWidget(updateSymbol_);
    updateRow->addLayout(updateTexts);
    updateRow->addStretch(1);
    updateRow->addWidget(updateDownload_);
    updateColumn->addLayout(updateRow);
    column->addWidget(update_);

    // 10, 11. Footer
    column->addWidget(divider(this));
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 0, 12, 0);
    auto* guide = plainButton(tr("Welcome Guide"), QStringLiteral("menu.welcomeGuide"), this);
    connect(guide, &QPushButton::clicked, this, [this] { perform(MenuOperation::welcomeGuide); });
    // This link is not connected to perform. It is marked "plain" by hand because it is not made
    // by plainButton.
    auto* settings = new SettingsOpenerLink(this);
    settings->setObjectName(QStringLiteral("menu.settings"));
    settings->setProperty("plain", true);
    auto* quit = plainButton(tr("Quit"), QStringLiteral("menu.quit"), this);
    connect(quit, &QPushButton::clicked, this, [this] { perform(MenuOperation::quit); });
    footer->addWidget(guide);
    footer->addStretch(1);
    footer->addWidget(settings);
    footer->addStretch(1);
    footer->addWidget(quit);
    column->addLayout(footer);

    // Every published change of what the window reads redraws it once, on the next
    // turn of the event loop (the owners announce before they store).
    const auto changed = [this] { scheduleRefresh(); };
    // The subscriptions are stored in the window so that they last as long as it does. A new value
    // read in currentState needs a source here as well, or the window would show it late, at the
    // next unrelated refresh.
    subscriptions_.push_back(appState_.objectWillChange.subscribe(changed));
    subscriptions_.push_back(ShortcutStore::shared().objectWillChange.subscribe(changed));
    subscriptions_.push_back(CleanupSettings::shared().isEnabled.onSet([this](const bool&) { scheduleRefresh(); }));
    subscriptions_.push_back(CleanupSettings::shared().hasAPIKey.onSet([this](const bool&) { scheduleRefresh(); }));
    subscriptions_.push_back(models_.objectWillChange.subscribe(changed));
    // The entries are moved out of the returned collection, which lives only until this loop ends.
    for (Subscription& s : AccountReadings::observe(changed))
        subscriptions_.push_back(std::move(s));
    // Fills the widgets before the window is first shown, so none of them appears with empty text
    // or the wrong visibility.
    refresh();
}

MenuBarView::~MenuBarView() = default;

// Takes a new snapshot on each call and caches nothing. refresh, performRow and the download case
// all start from it, which keeps what is drawn and what is done under the same rules.
MenuBarState MenuBarView::currentState() const
{
    const AppState& a = appState_;
    MenuBarState s;
    s.isRecording = a.isRecording.get();
    s.version = QStringLiteral(TALVENOR_VERSION);
    s.isAuthenticated = AccountReadings::isAuthenticated();
    s.isAuthenticating = AccountReadings::isAuthenticating();
    s.isAppleAuthAvailable = AccountReadings::isAppleAuthAvailable();
    s.userEmail = AccountReadings::userEmail();
    const ShortcutStore& shortcuts = ShortcutStore::shared();
    s.pasteShortcut = shortcuts.shortcut(ShortcutAction::paste).display();
    s.streamShortcut = shortcuts.shortcut(ShortcutAction::stream).display();
    s.shortcutRegistrationError = a.shortcutRegistrationError.get();
    s.canAutoClean = a.canAutoClean();
    s.autoCleanup = a.autoCleanup.get();
    s.resultAnchorEnabled = a.resultAnchorEnabled.get();
    s.detectMeetings = a.detectMeetings.get();
    s.ringForIncomingCalls = a.ringForIncomingCalls.get();
    s.canAddParticipants = a.canAddParticipants.get();
    s.callIsIdle = PhaseReadings::callIsIdle(a);
    // Recording is tested first and wins over setup; whatever is neither counts as idle.
    s.meetingPhase = PhaseReadings::meetingIsRecording(a) ? MenuMeetingPhase::recording
        : PhaseReadings::meetingIsInSetup(a)              ? MenuMeetingPhase::setup
                                                          : MenuMeetingPhase::idle;
    // With no meeting to record the name stays an empty optional, which the presenter can tell
    // apart from a meeting whose name is an empty string.
    if (const auto meeting = a.meetingToRecord())
        s.meetingToRecordName = meeting->name;
    s.meetingMuted = a.meetingMuted.get();
    if (const auto& u = a.updateRequired.get())
        s.updateRequired = MenuUpdate{u->version, u->downloadUrl};
    if (const auto& u = a.updateAvailable.get())
        s.updateAvailable = MenuUpdate{u->version, u->downloadUrl};
    return s;
}

// Reads the state once and draws from that one model, so the sections agree with each other. It
// may run at any time on the main thread, also while the window is hidden.
void MenuBarView::refresh()
{
    using namespace WindowLook;
    const MenuBarModel m = MenuBarPresenter::present(currentState());
    const QPalette pal = palette();

    // A bitmap of 16 by 16 at a pixel ratio of 2 measures 8 by 8 in logical units. That matches
    // the label's fixed size and the ellipse below, and keeps the dot sharp on dense screens.
    QPixmap dot(16, 16);
    dot.setDevicePixelRatio(2);
    dot.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is handed to the label.
        QPainter p(&dot);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m.recording ? red(pal) : green(pal));
        p.drawEllipse(QRectF(0, 0, 8, 8));
    }
    statusDot_->setPixmap(dot);
    statusDot_->setProperty("tone", m.recording ? QStringLiteral("red") : QStringLiteral("green"));
    status_->setText(m.statusText);
    version_->setText(m.versionText);

    signedIn_->setVisible(m.signedIn);
    signedOut_->setVisible(!m.signedIn);
    accountLine_->setText(m.accountLine);
    apple_->setVisible(m.appleVisible);
    for (QPushButton* b : {apple_, github_, google_})
        b->setEnabled(m.signInEnabled);

    autoPaste_->apply(m.autoPaste);
    stream_->apply(m.stream);
    shortcutWarning_->setVisible(m.shortcutWarningVisible);
    shortcutWarning_->setText(m.shortcutWarning);
    {
        // Only the text colour of the label's own palette is replaced. This is repeated on every
        // refresh because the orange is worked out from the window's current palette.
        QPalette warning = shortcutWarning_->palette();
        warning.setColor(QPalette::WindowText, orange(pal));
        shortcutWarning_->setPalette(warning);
    }
    autoClean_->apply(m.autoClean);
    compactCountdown_->apply(m.compactCountdown);
    engine_->refresh();
    callsDivider_->setVisible(m.callsDividerVisible);
    call_->apply(m.call);
    meeting_->apply(m.meeting);
    microphone_->apply(m.microphone);
    detectMeetings_->apply(m.detectMeetings);
    ring_->apply(m.ring);

    update_->setVisible(m.updateVisible);
    // A hidden notice keeps its old contents; they are replaced in the same pass that shows it
    // again.
    if (m.updateVisible) {
        updateSymbol_->setPixmap(
            WindowSymbols::pixmap(m.updateSymbol, m.updateRequired ? red(pal) : blue(pal), 14));
        updateSymbol_->setProperty("symbol", m.updateSymbol);
        updateSymbol_->setProperty("tone", m.updateRequired ? QStringLiteral("red") : QStringLiteral("blue"));
        updateTitle_->setText(m.updateTitle);
        updateVersion_->setText(m.updateVersionText);
    }
    // The search goes through all levels of children, so it reaches "Sign out" inside the account
    // container too. Since a palette change also leads here, the plain buttons are styled again
    // for the new colours.
    for (QPushButton* plain : findChildren<QPushButton*>())
        if (plain->property("plain").toBool())
            makePlainButton(plain);
    // The window is as tall as the rows it shows.
    if (isWindow())
        adjustSize();
}

// For use by change notifications. Calling refresh directly from one of them would read the value
// from before the change.
void MenuBarView::scheduleRefresh()
{
    refreshOnce_.schedule();
}

void MenuBarView::performRow(MenuRowModel MenuBarModel::*row)
{
    // Rules are evaluated at the click, so the action matches the state at that moment.
    const MenuBarModel m = MenuBarPresenter::present(currentState());
    // The drawn row may be out of date, since a refresh waits for the next turn of the event loop.
    // If the row is no longer to be shown, the click does nothing; if its operation has changed,
    // the new one runs.
    if ((m.*row).visible)
        perform((m.*row).operation);
}

// The single place where an operation becomes an effect. The switch has no default, so a compiler
// that checks enum switches can point out a new MenuOperation without a case.
void MenuBarView::perform(MenuOperation operation)
{
    AppOperations& ops = *operations_;
    switch (operation) {
    case MenuOperation::none:
    case MenuOperation::settings:
        break;
    case MenuOperation::signOut:
        ops.signOut();
        break;
    case MenuOperation::signInApple:
        // Apple sign-in may have stopped being offered since the window was drawn.
        if (AccountReadings::isAppleAuthAvailable())
            ops.signIn(QStringLiteral("apple"));
        break;
    case MenuOperation::signInGitHub:
        ops.signIn(QStringLiteral("github"));
        break;
    case MenuOperation::signInGoogle:
        ops.signIn(QStringLiteral("google"));
        break;
    case MenuOperation::autoPaste:
        ops.startRecording(InputMode::clipboard);
        break;
    case MenuOperation::stream:
        ops.startRecording(InputMode::streaming);
        break;
    case MenuOperation::toggleAutoClean:
        // The four toggles invert the stored setting and do not look at the row's check mark,
        // which Qt has already flipped by the time clicked arrives.
        appState_.autoCleanup = !appState_.autoCleanup.get();
        break;
    case MenuOperation::toggleCompactCountdown:
        appState_.resultAnchorEnabled = !appState_.resultAnchorEnabled.get();
        break;
    case MenuOperation::toggleDetectMeetings:
        appState_.detectMeetings = !appState_.detectMeetings.get();
        break;
    case MenuOperation::toggleRing:
        appState_.ringForIncomingCalls = !appState_.ringForIncomingCalls.get();
        break;
    case MenuOperation::beginCall:
        ops.beginCall();
        break;
    case MenuOperation::dismissCall:
        ops.dismissCall();
        break;
    case MenuOperation::endMeeting:
        ops.endMeeting();
        break;
    case MenuOperation::dismissMeeting:
        ops.dismissMeeting();
        break;
    case MenuOperation::startMeeting:
        ops.startMeeting();
        break;
    case MenuOperation::beginMeeting:
        ops.beginMeeting();
        break;
    case MenuOperation::muteMicrophone:
    case MenuOperation::unmuteMicrophone:
        // Both operations share one line, because the new value comes from the stored one:
        // unmuted, false, asks for true, and muted, true, asks for false.
        ops.setMeetingMuted(!appState_.meetingMuted.get());
        break;
    case MenuOperation::downloadUpdate: {
        // The address is taken from the current state, not from what was last drawn. If
        // downloadAddress rejects it, or the platform offers no workspace, nothing opens.
        const MenuBarModel m = MenuBarPresenter::present(currentState());
        const auto url = MenuBarPresenter::downloadAddress(m.updateDownloadUrl);
        if (url && Platform::current().workspace)
            Platform::current().workspace->openUrl(*url);
        break;
    }
    case MenuOperation::welcomeGuide:
        OnboardingWindowController::show();
        break;
    case MenuOperation::quit:
        if (Platform::current().app)
            Platform::current().app->terminate();
        break;
    }
}

void MenuBarView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Brings the contents up to date at once instead of waiting for a scheduled refresh.
    refresh();
    // Showing the engine section brings the phone line's readiness up to date.
    if (AccountReadings::isAuthenticated())
        operations_->refreshPhoneReady();
}

// Starts the clock that closedJustNow reads. Every way of hiding ends up here, be it Escape, loss
// of activation or a call from outside.
void MenuBarView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    sinceHidden_.start();
}

bool MenuBarView::closedJustNow() const
{
    // The timer is invalid until the window is first hidden, and then the answer is false. After
    // that, 299 ms since hiding still counts as just now and 300 ms does not.
    return sinceHidden_.isValid() && sinceHidden_.elapsed() < 300;
}

void MenuBarView::keyPressEvent(QKeyEvent* event)
{
    // Escape hides the window only in its role as tray popup. Embedded in another widget or shown
    // with other flags, it leaves the key to Qt's default handling.
    if (event->key() == Qt::Key_Escape && isTrayPopup()) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool MenuBarView::isTrayPopup() const
{
    // The whole combination is compared because Qt::Tool shares bits with other window types.
    // Testing for a nonzero result would also accept an ordinary window.
    return isWindow() && (windowFlags() & trayPopupFlags) == trayPopupFlags;
}

void MenuBarView::changeEvent(QEvent* event)
{
    // ActivationChange arrives on gaining activation as well as on losing it, so the test below
    // also asks isActiveWindow; without that, the popup would hide as soon as it became active.
    QWidget::changeEvent(event);
    // A popup by the tray icon closes when the user turns to another window.
    if (event->type() == QEvent::ActivationChange && isTrayPopup() && isVisible() && !isActiveWindow())
        hide();
    if (event->type() == QEvent::PaletteChange) {
        // The window is redrawn before the signal goes out, so receivers of paletteChanged find it
        // already in the new colours.
        refresh();
        emit paletteChanged();
    }
}

} // namespace talvenor
