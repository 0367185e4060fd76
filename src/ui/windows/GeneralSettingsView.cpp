/*
 * Builds the General settings tab, five sections in a scroll area, along with the ringtone row
 * that plays previews. Controls write the user's choice to the application state or pass it to the
 * operations object; change notifications then lead through scheduleRefresh() to refresh(), which
 * sets the widgets from the state again. Launch at login works differently: the tab keeps its own
 * copy, reads it from the launcher on each show and after a failed change, and refreshes by hand.
 * The ringtone row has its own subscriptions and updates itself.
 */
#include "ui/windows/GeneralSettingsView.h"

#include "app/AppState.h"
#include "app/ShortcutStore.h"
#include "platform/LaunchAtLogin.h"
#include "recognition/ModelManager.h"
#include "ui/floating/LanguageMenu.h"
#include "ui/windows/AppOperations.h"
#include "ui/windows/SettingsForm.h"
#include "ui/windows/ShortcutRecorderRow.h"
#include "ui/windows/WindowLook.h"
#include "ui/windows/WindowSymbols.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace talvenor {

namespace GeneralSettings {

// The cloud text needs neither the model nor the installed set, so both are ignored there. For the
// local engine the missing model is handled first, because the remaining two texts insert the
// model's name.
QString engineExplanation(EngineSelection engine, const std::optional<ModelDescriptor>& model,
                          const QSet<QString>& installedIds)
{
    if (engine == EngineSelection::cloud)
        return QCoreApplication::translate("GeneralSettingsView", "Audio goes to Talvenor for transcription; sign in to use it. "
                                                                  "Recognition on this computer stays free.");
    if (!model)
        return QCoreApplication::translate("GeneralSettingsView", "No on-device model exists for this language. Pick one of the "
                                                                  "languages shown in the local language menu.");
    if (installedIds.contains(model->id))
        return QCoreApplication::translate("GeneralSettingsView", "Recognised on this computer with %1. Free, offline, no account needed.")
            .arg(model->name);
    return QCoreApplication::translate("GeneralSettingsView",
                                       "Download %1 to dictate in this language. Local mode never sends audio to the cloud.")
        .arg(model->name);
}

// An unknown permission counts as no, so the section stays hidden until the account is known to
// allow it and the user is signed in.
bool callsVisible(bool signedIn, std::optional<bool> canAddParticipants)
{
    return signedIn && canAddParticipants.value_or(false);
}

// Depends on the sign-in alone and not on the check box, so both texts also say what happens when
// it is off.
QString accountText(bool signedIn)
{
    return signedIn ? QCoreApplication::translate("GeneralSettingsView",
                                                  "Text and audio of dictations recognised on this computer go to your account "
                                                  "after each one, for history, search and time tracking. Off, they never leave "
                                                  "this computer.")
                    : QCoreApplication::translate("GeneralSettingsView", "Sign in to sync on-device dictations to your account. "
                                                                         "Off, they never leave this computer.");
}

} // namespace GeneralSettings

// ---- ringtone row -------------------------------------------------------------------

RingtoneRow::RingtoneRow(AppState& appState, QList<Ringtone> app, QList<Ringtone> system, MakeTonePlayer player,
                         QWidget* parent)
    : QWidget(parent), appState_(appState),
      preview_(std::move(player), [app, system](const QString& id) { return Ringtones::url(id, app, system); }),
      button_(new QToolButton(this)),
      picker_(new QComboBox(this))
{
    // The preview's lookup function, set up above, holds its own copies of both lists, so it can
    // still resolve an id after the constructor's arguments are gone.
    setObjectName(QStringLiteral("general.ringtoneRow"));
    auto* title = new QLabel(tr("Ringtone"), this);
    WindowLook::name(button_, QStringLiteral("ringtone.preview"), tr("Play"));
    WindowLook::name(picker_, QStringLiteral("ringtone.picker"), tr("Ringtone"));
    button_->setAutoRaise(true);
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);

    // Two sections: the program's own sounds (when it has any), then the desktop's.
    auto* model = new QStandardItemModel(picker_);
    // Appends a header row and then one row for each sound. With two program sounds, row 0 is the
    // first header, rows 1 and 2 are the sounds and row 3 is the desktop header, so a row number
    // is not an index into either list.
    const auto addSection = [model](const QString& header, const QList<Ringtone>& list) {
        auto* item = new QStandardItem(header);
        // Without flags the header can be neither selected nor activated.
        item->setFlags(Qt::NoItemFlags);
        item->setData(QStringLiteral("section"), Qt::AccessibleDescriptionRole);
        model->appendRow(item);
        for (const Ringtone& choice : list) {
            auto* option = new QStandardItem(choice.name);
            // The id under UserRole ties a row to the saved setting: the activated handler reads
            // it and refresh() searches for it. Headers carry none.
            option->setData(choice.id(), Qt::UserRole);
            model->appendRow(option);
        }
    };
    if (!app.isEmpty())
        addSection(QStringLiteral("Talvenor"), app);
    // Added even when the desktop offers no sounds, which leaves a header with nothing under it.
    addSection(tr("Desktop sounds"), system);
    picker_->setModel(model);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(title);
    row->addStretch(1);
    row->setSpacing(8);
    row->addWidget(button_);
    row->addWidget(picker_);

    // The button acts on the saved ringtone. If some other sound is playing, isPlaying() is false
    // and the press starts the saved one.
    connect(button_, &QToolButton::clicked, this, [this] {
        if (isPlaying())
            preview_.stop();
        else
            preview_.play(appState_.ringtoneID.get());
    });
    // activated is emitted only for a choice by the user, so the setCurrentIndex() in refresh()
    // starts no sound. It also comes when the current entry is picked again, which replays it.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const QString id = picker_->itemData(index, Qt::UserRole).toString();
        // A row without an id, such as a header, must not overwrite the saved ringtone.
        if (id.isEmpty())
            return;
        // Saved before it is played, so that when the playing value changes, isPlaying() already
        // compares it with the new id and the button shows stop.
        appState_.ringtoneID = id;
        preview_.play(id);
    });
    // What the button shows depends on both the playing sound and the saved one, so a change of
    // either has to refresh the row.
    subscriptions_.push_back(preview_.playing.onSet([this](const std::optional<QString>&) { refresh(); }));
    subscriptions_.push_back(appState_.ringtoneID.onSet([this](const QString&) { refresh(); }));
    refresh();
}

bool RingtoneRow::isPlaying() const
{
    // The saved id is wrapped in an optional, so "nothing playing" is unequal to every id, even an
    // empty one.
    return preview_.playing.get() == std::optional<QString>(appState_.ringtoneID.get());
}

void RingtoneRow::refresh()
{
    const bool playing = isPlaying();
    const QString symbol = playing ? QStringLiteral("stop.fill") : QStringLiteral("play.fill");
    button_->setIcon(WindowSymbols::icon(symbol, WindowLook::primary(palette()), 14));
    button_->setProperty("symbol", symbol);
    button_->setToolTip(playing ? tr("Stop") : tr("Play"));
    // Follows the tooltip, so a screen reader announces what the next press will do.
    button_->setAccessibleName(button_->toolTip());
    // findData() gives -1 for an id in neither list, for example a desktop sound that is gone. The
    // picker then shows no selection, while the saved id stays as it was.
    picker_->setCurrentIndex(picker_->findData(appState_.ringtoneID.get(), Qt::UserRole));
}

// Stops the preview whenever the row goes out of sight. That includes refresh() hiding the calls
// section around it, where no stop button would be left to press.
void RingtoneRow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    preview_.stop();
}

// ---- the tab ------------------------------------------------------------------------

GeneralSettingsView::GeneralSettingsView(AppState& appState, ModelManager& models, ShortcutStore& shortcuts,
                                         AppOperations& operations, QWidget* parent)
    : GeneralSettingsView(appState, models, shortcuts, operations, Sources{}, parent)
{
}

GeneralSettingsView::GeneralSettingsView(AppState& appState, ModelManager& models, ShortcutStore& shortcuts,
                                         AppOperations& operations, Sources sources, QWidget* parent)
    : QWidget(parent), appState_(appState), models_(models), operations_(operations),
      launcher_(sources.launchAtLogin ? *sources.launchAtLogin : LaunchAtLogin::current())
{
    using namespace WindowLook;
    // Each entry of Sources that is set replaces the computer's own: the launcher above, the
    // ringtone lists further down. The public constructor without Sources passes an empty one.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // The content follows the width of the viewport, so long explanations can wrap instead of
    // running out to the side.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("general.content"));
    scroll->setWidget(content);
    auto* form = new QVBoxLayout(content);
    form->setSpacing(10);

    // 1. Recognition
    QVBoxLayout* recognition = SettingsForm::section(form, tr("Recognition"), QStringLiteral("general.recognition"));
    auto* engineRow = new QHBoxLayout;
    engineRow->addWidget(new QLabel(tr("Engine"), content));
    engineRow->addStretch(1);
    engineRow->setSpacing(0);
    // Exclusive by default, so one engine button is checked at a time.
    auto* group = new QButtonGroup(this);
    cloud_ = new QToolButton(content);
    local_ = new QToolButton(content);
    const std::pair<QToolButton*, EngineSelection> choices[] = {{cloud_, EngineSelection::cloud},
                                                               {local_, EngineSelection::local}};
    for (const auto& [button, value] : choices) {
        const bool isCloud = value == EngineSelection::cloud;
        button->setText(isCloud ? QStringLiteral("Talvenor cloud") : QStringLiteral("On this computer"));
        name(button, isCloud ? QStringLiteral("general.engine.cloud") : QStringLiteral("general.engine.local"), button->text());
        button->setCheckable(true);
        group->addButton(button);
        engineRow->addWidget(button);
        // Only the state is written here. The explanation below follows when the change
        // notification brings a refresh.
        connect(button, &QToolButton::clicked, this, [this, value = value] { appState_.engineSelection = value; });
    }
    recognition->addLayout(engineRow);
    explanation_ = SettingsForm::explanation(QString(), QStringLiteral("general.engineExplanation"), content);
    recognition->addWidget(explanation_);

    auto* languageRow = new QHBoxLayout;
    languageRow->addWidget(new QLabel(tr("Spoken language"), content));
    languageRow->addStretch(1);
    languageSpinner_ = new QProgressBar(content);
    name(languageSpinner_, QStringLiteral("general.languageSpinner"), tr("Downloading the language's model"));
    languageSpinner_->setRange(0, 0); // indeterminate
    languageSpinner_->setTextVisible(false);
    languageSpinner_->setFixedSize(16, 8);
    language_ = new QToolButton(content);
    name(language_, QStringLiteral("general.language"), tr("Spoken language"));
    // The button has no action of its own; a press opens the menu at once.
    language_->setPopupMode(QToolButton::InstantPopup);
    language_->setMinimumWidth(170);
    languageMenu_ = new QMenu(language_);
    languageMenu_->setObjectName(QStringLiteral("general.languageMenu"));
    language_->setMenu(languageMenu_);
    // Filled as it opens, so it shows the state of that moment.
    connect(languageMenu_, &QMenu::aboutToShow, this, [this] {
        // A pick is handed to the operations object and not stored here, so the button's text
        // changes only once the state does.
        LanguageMenuContent::populate(languageMenu_, LanguageMenuContent::items(appState_, models_),
                                      [this](const std::optional<QString>& code) { operations_.selectLanguage(code); });
    });
    auto* languageValue = new QHBoxLayout;
    languageValue->setSpacing(6);
    languageValue->addWidget(language_);
    languageValue->addWidget(languageSpinner_);
    languageRow->addLayout(languageValue);
    recognition->addLayout(languageRow);

    // 2. Shortcuts
    QVBoxLayout* shortcutRows = SettingsForm::section(form, tr("Shortcuts"), QStringLiteral("general.shortcuts"));
    // The count is fixed, so a further action in allCases gets no row until it is raised, and
    // allCases must hold at least two. Their order there is the order on screen.
    for (int i = 0; i < 2; ++i) {
        recorders_[i] = new ShortcutRecorderRow(ShortcutActions::allCases[i], shortcuts, content);
        shortcutRows->addWidget(recorders_[i]);
    }
    auto* cancelRow = new QHBoxLayout;
    cancelRow->addWidget(new QLabel(tr("Cancel"), content));
    cancelRow->addStretch(1);
    // A plain label and not a recorder row, since the cancel key cannot be changed here.
    auto* esc = new QLabel(QStringLiteral("Esc"), content);
    name(esc, QStringLiteral("general.cancelKey"), tr("Cancel key"));
    cancelRow->addWidget(esc);
    shortcutRows->addLayout(cancelRow);
    shortcutRows->addWidget(SettingsForm::explanation(
        tr("Press once to start, again to stop. Esc cancels and still reaches the app underneath."),
        QStringLiteral("general.shortcutHint"), content));
    // Starts without a text; refresh() fills it and shows it only while the state holds a
    // registration error.
    registrationError_ = SettingsForm::problem(QStringLiteral("general.registrationError"), content);
    registrationError_->setAccessibleName(tr("Shortcut registration problem"));
    shortcutRows->addWidget(registrationError_);

    // 3. Your account
    QVBoxLayout* account = SettingsForm::section(form, tr("Your account"), QStringLiteral("general.account"));
    cloudSync_ = new QCheckBox(tr("Also send on-device dictations to my Talvenor account"), content);
    name(cloudSync_, QStringLiteral("general.cloudSync"), cloudSync_->text());
    // toggled also fires when refresh() calls setChecked(). The comparison ends that round trip:
    // if the state turns true, refresh() ticks the box, the handler sees true on both sides and
    // writes nothing, so no new change is announced.
    connect(cloudSync_, &QCheckBox::toggled, this, [this](bool on) {
        if (appState_.cloudSyncLocal.get() != on)
            appState_.cloudSyncLocal = on;
    });
    account->addWidget(cloudSync_);
    accountText_ = SettingsForm::explanation(QString(), QStringLiteral("general.accountText"), content);
    account->addWidget(accountText_);

    // 4. Calls
    QVBoxLayout* callRows = SettingsForm::section(form, tr("Calls"), QStringLiteral("general.calls"), &calls_);
    ring_ = new QCheckBox(tr("Ring this computer"), content);
    name(ring_, QStringLiteral("general.ring"), ring_->text());
    // Guarded like the sync box above, for the same reason.
    connect(ring_, &QCheckBox::toggled, this, [this](bool on) {
        if (appState_.ringForIncomingCalls.get() != on)
            appState_.ringForIncomingCalls = on;
    });
    callRows->addWidget(ring_);
    // The lists are settled once, here, so a sound added to the desktop later appears only when
    // the view is built anew. An absent list falls back to the computer's own, whereas a supplied
    // empty list stays empty.
    ringtone_ = new RingtoneRow(appState_, sources.appRingtones.value_or(Ringtones::app()),
                                sources.systemRingtones.value_or(Ringtones::system()), sources.player, content);
    callRows->addWidget(ringtone_);
    callRows->addWidget(SettingsForm::explanation(
        tr("Calls to your business number ring here as well as on your phone; whichever answers takes the call."),
        QStringLiteral("general.callsHint"), content));

    // 5. Startup
    QVBoxLayout* startup = SettingsForm::section(form, tr("Startup"), QStringLiteral("general.startup"));
    launch_ = new QCheckBox(tr("Launch at login"), content);
    name(launch_, QStringLiteral("general.launchAtLogin"), launch_->text());
    // clicked and not toggled: refresh() and readLaunchAtLogin() set the box from code, and
    // toggled would send that value straight back to the launcher as if the user had chosen it.
    connect(launch_, &QCheckBox::clicked, this, [this](bool on) { setLaunchAtLogin(on); });
    startup->addWidget(launch_);
    launchError_ = SettingsForm::problem(QStringLiteral("general.launchAtLoginError"), content);
    launchError_->setAccessibleName(tr("Launch at login problem"));
    startup->addWidget(launchError_);
    form->addStretch(1);

    // One callback serves the application state, the models and the account readings, because
    // refresh() reads from all three.
    const auto changed = [this] { scheduleRefresh(); };
    subscriptions_.push_back(appState_.objectWillChange.subscribe(changed));
    subscriptions_.push_back(models_.objectWillChange.subscribe(changed));
    for (Subscription& s : AccountReadings::observe(changed))
        subscriptions_.push_back(std::move(s));
    // Fills the tab before it is first shown. The launcher has not been asked yet; showEvent()
    // does that.
    refresh();
}

GeneralSettingsView::~GeneralSettingsView() = default;

// Hands the work to refreshOnce_ instead of calling refresh() from inside the change notification.
void GeneralSettingsView::scheduleRefresh()
{
    refreshOnce_.schedule();
}

// Sets the widgets from current values and takes no account of what changed, so it can be called
// at any time after construction. The ringtone row's picker and button are left to the row itself.
void GeneralSettingsView::refresh()
{
    const EngineSelection engine = appState_.engineSelection.get();
    cloud_->setChecked(engine == EngineSelection::cloud);
    local_->setChecked(engine == EngineSelection::local);
    explanation_->setText(GeneralSettings::engineExplanation(engine, models_.model(appState_.preferredLanguageCode.get()),
                                                             models_.installedIds.get()));
    language_->setText(appState_.displayedLanguageName());
    // Visible for as long as a language choice is pending, whether or not a download percentage is
    // known.
    languageSpinner_->setVisible(appState_.pendingLanguageCode.get().has_value());

    const std::optional<QString> registration = appState_.shortcutRegistrationError.get();
    registrationError_->setVisible(registration.has_value());
    registrationError_->setText(registration.value_or(QString()));

    const bool signedIn = AccountReadings::isAuthenticated();
    cloudSync_->setChecked(appState_.cloudSyncLocal.get());
    accountText_->setText(GeneralSettings::accountText(signedIn));

    // Hides the whole section, ringtone row included. Signing out during a preview therefore also
    // stops the sound, through the row's hideEvent().
    calls_->setVisible(GeneralSettings::callsVisible(signedIn, appState_.canAddParticipants.get()));
    ring_->setChecked(appState_.ringForIncomingCalls.get());
    ringtone_->setEnabled(appState_.ringForIncomingCalls.get());

    // Uses the tab's own copy, so an ordinary state change does not ask the launcher again.
    launch_->setChecked(launchAtLogin_);
    launchError_->setVisible(launchAtLoginError_.has_value());
    launchError_->setText(launchAtLoginError_.value_or(QString()));
}

// The setting lives outside the program and can change while the tab is hidden, so the copy is
// renewed here. An error kept from an earlier attempt is left alone.
void GeneralSettingsView::readLaunchAtLogin()
{
    launchAtLogin_ = launcher_.isEnabled();
    launch_->setChecked(launchAtLogin_);
}

// Assumes success first and then corrects itself. If the user ticks the box and set(true) returns
// a failure text, the copy is read back from the launcher; should that say false, refresh()
// unticks the box and shows the text below it.
void GeneralSettingsView::setLaunchAtLogin(bool enabled)
{
    launchAtLogin_ = enabled;
    if (const std::optional<QString> failure = launcher_.set(enabled)) {
        launchAtLoginError_ = failure;
        // Asks for the real state instead of negating the request, since a failed change does not
        // prove what is in force now.
        launchAtLogin_ = launcher_.isEnabled();
    } else {
        // Only a successful change clears the error, so the text of a failed one survives hiding
        // and showing the tab.
        launchAtLoginError_.reset();
    }
    // No subscription reports this setting, so the refresh has to be called directly.
    refresh();
}

void GeneralSettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    readLaunchAtLogin();
}

} // namespace talvenor
