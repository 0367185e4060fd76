/*
 * Builds the form for cleaning up text with the user's own API key and ties it to a
 * CleanupTabBackend, through which settings and keys are read and written. A user's choice goes to
 * the backend, and refresh then redraws the controls from it; changes made elsewhere arrive by
 * subscription and schedule the same redraw. Keyring and vendor calls are coroutines: a busy flag
 * is set, the form is redrawn, and whenDone passes the result to a callback that clears the flag.
 * A test has two stages, reading the stored key and then sending a sample text.
 */
#include "ui/windows/CleanupSettingsView.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "services/CleanupService.h"
#include "services/CleanupSettings.h"
#include "services/SecretStore.h"
#include "ui/windows/SettingsForm.h"
#include "ui/windows/WindowLook.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace talvenor {

namespace CleanupTab {

QList<CleanupProviderOption> catalogue()
{
    // Where each vendor hands out keys; the vendors and their models are the settings' own.
    const auto consoleHost = [](CleanupProvider provider) -> QString {
        // The switch has no default, so compilers can warn when a provider is added without a host
        // here. The empty return after it covers a value outside the enum.
        switch (provider) {
        case CleanupProvider::anthropic: return QStringLiteral("console.anthropic.com");
        case CleanupProvider::openai: return QStringLiteral("platform.openai.com");
        case CleanupProvider::xai: return QStringLiteral("console.x.ai");
        case CleanupProvider::google: return QStringLiteral("aistudio.google.com");
        }
        return {};
    };
    QList<CleanupProviderOption> options;
    // Copies the settings' own types into plain option structs, so the view deals in raw strings
    // and labels instead of the provider enum.
    for (CleanupProvider provider : CleanupProviders::all()) {
        QList<CleanupModelOption> models;
        for (const CleanupModel& model : CleanupProviders::models(provider))
            models << CleanupModelOption{model.id, model.name, model.tier};
        options << CleanupProviderOption{CleanupProviders::rawValue(provider), CleanupProviders::displayName(provider),
                                         models, consoleHost(provider)};
    }
    return options;
}

// Custom is either the user's explicit choice or a consequence of the stored model: an id the
// provider does not list counts as custom too, and so does an empty one unless an option has an
// empty id.
bool isCustomModel(bool chosenCustom, const QString& model, const CleanupProviderOption& provider)
{
    if (chosenCustom)
        return true;
    for (const CleanupModelOption& option : provider.models)
        if (option.id == model)
            return false;
    return true;
}

// Spaces and line breaks alone count as no key, which matches the trimming in setAPIKey.
bool isBlankKey(const QString& key)
{
    return key.trimmed().isEmpty();
}

QString keyPlaceholder(bool hasAPIKey, const CleanupProviderOption& provider)
{
    if (hasAPIKey)
        return QCoreApplication::translate("CleanupSettingsView", "Saved in your desktop keyring; paste to replace");
    return QCoreApplication::translate("CleanupSettingsView", "API key from %1").arg(provider.keyConsoleHost);
}

QString modelTitle(const CleanupModelOption& model)
{
    return model.name + QStringLiteral(" (") + model.tier + QLatin1Char(')');
}

namespace {

// The process-wide clean-up settings, their keys in the keyring and the vendors' calls.
class SettingsCleanupBackend final : public CleanupTabBackend {
public:
    QList<CleanupProviderOption> providers() const override { return catalogue(); }
    bool isEnabled() const override { return settings().isEnabled.get(); }
    void setEnabled(bool enabled) override { settings().setEnabled(enabled); }
    QString provider() const override { return CleanupProviders::rawValue(settings().provider.get()); }
    void setProvider(const QString& raw) override
    {
        // A raw value that names no provider is ignored and the current provider stays.
        if (const auto provider = CleanupProviders::fromRawValue(raw))
            settings().setProvider(*provider);
    }
    QString model() const override { return settings().model.get(); }
    void setModel(const QString& model) override { settings().setModel(model); }
    bool hasAPIKey() const override { return settings().hasAPIKey.get(); }
    // Pasted keys often carry a line break or spaces at the ends, which are removed here. An empty
    // string is what the view passes to forget a key.
    QCoro::Task<bool> setAPIKey(QString key) override { return settings().setAPIKey(key.trimmed()); }
    QCoro::Task<std::optional<QString>> readAPIKey() override
    {
        // The account comes from the provider set at the moment of the call, so a key belongs to
        // one provider and switching changes which one is read.
        return SecretStore::read(CleanupSettings::account(settings().provider.get()));
    }
    QCoro::Task<Outcome> request(const QString& text, const std::optional<QString>& languageCode,
                                 const QString& provider, const QString& model, const QString& apiKey) override
    {
        const auto vendor = CleanupProviders::fromRawValue(provider);
        // Ends without contacting a vendor; the view shows the error text as it would a failed
        // request.
        if (!vendor)
            co_return Outcome{std::nullopt, QStringLiteral("Unknown provider.")};
        // Copies made before the await: the caller's texts may be gone when it resumes.
        const QString input = text, chosenModel = model, key = apiKey;
        const std::optional<QString> language = languageCode;
        try {
            auto reply = service_.request(input, language, *vendor, chosenModel, key);
            const QString cleaned = co_await std::move(reply);
            // An outcome with a text means success and one without means failure, with the reason
            // in error. Exceptions derived from std::exception are turned into the second form, so
            // the view needs no handler for them.
            co_return Outcome{cleaned, {}};
        } catch (const std::exception& e) {
            co_return Outcome{std::nullopt, QString::fromUtf8(e.what())};
        }
    }
    std::vector<Subscription> observe(std::function<void()> changed) override
    {
        std::vector<Subscription> out;
        // One subscription for each of the four settings the tab displays. The callback is copied
        // into each and gets no value, since refresh reads the settings again anyway.
        out.push_back(settings().isEnabled.onSet([changed](const bool&) { changed(); }));
        out.push_back(settings().provider.onSet([changed](const CleanupProvider&) { changed(); }));
        out.push_back(settings().model.onSet([changed](const QString&) { changed(); }));
        out.push_back(settings().hasAPIKey.onSet([changed](const bool&) { changed(); }));
        return out;
    }

private:
    static CleanupSettings& settings() { return CleanupSettings::shared(); }
    CleanupService service_;
};

} // namespace

// The caller owns the returned object. Separate backends still work on the same process-wide
// settings, so a change through one is seen through another.
std::unique_ptr<CleanupTabBackend> sharedBackend()
{
    return std::make_unique<SettingsCleanupBackend>();
}

} // namespace CleanupTab

// The backend is kept by reference and must outlive the view. The provider list is read once here,
// while the chosen provider, model and key state are asked for at each refresh.
CleanupSettingsView::CleanupSettingsView(CleanupTabBackend& backend, QWidget* parent)
    : QWidget(parent), backend_(backend), providers_(backend.providers())
{
    using namespace WindowLook;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* form = new QVBoxLayout(content);
    form->setSpacing(10);

    QVBoxLayout* first = SettingsForm::section(form, tr("Cleanup provider"), QStringLiteral("cleanup.enabledSection"));
    enabled_ = new QCheckBox(tr("Enable cleanup with my own API key"), content);
    name(enabled_, QStringLiteral("cleanup.enabled"), enabled_->text());
    // toggled also fires when refresh sets the box from the backend. The comparison stops that
    // from being written back as if the user had clicked.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        if (backend_.isEnabled() != on)
            backend_.setEnabled(on);
    });
    first->addWidget(enabled_);
    first->addWidget(SettingsForm::explanation(
        tr("Turn Auto clean on or off in the system tray. Only the final text is sent for cleanup."),
        QStringLiteral("cleanup.help"), content));

    QVBoxLayout* second = SettingsForm::section(form, tr("Provider"), QStringLiteral("cleanup.providerSection"));
    auto* pickers = new QFormLayout;
    provider_ = new QComboBox(content);
    name(provider_, QStringLiteral("cleanup.provider"), tr("Provider"));
    for (const CleanupProviderOption& p : providers_)
        provider_->addItem(p.label, p.rawValue);
    // activated fires for a user's choice but not for setCurrentIndex, so refresh can select an
    // entry without writing it to the settings.
    connect(provider_, &QComboBox::activated, this, [this](int index) {
        backend_.setProvider(provider_->itemData(index).toString());
        refresh();
    });
    pickers->addRow(tr("Provider"), provider_);
    model_ = new QComboBox(content);
    name(model_, QStringLiteral("cleanup.model"), tr("Model"));
    connect(model_, &QComboBox::activated, this, [this](int index) {
        const QString tag = model_->itemData(index).toString();
        // Choosing the custom entry leaves the stored model as it is and merely reveals the id
        // field, which then starts from that model.
        if (tag == CleanupTab::customTag) {
            customModel_ = true;
        } else {
            customModel_ = false;
            backend_.setModel(tag);
        }
        refresh();
    });
    pickers->addRow(tr("Model"), model_);
    modelId_ = new QLineEdit(content);
    name(modelId_, QStringLiteral("cleanup.modelId"), tr("Model id"));
    // Every edit is written at once.
    connect(modelId_, &QLineEdit::textEdited, this, [this](const QString& text) {
        backend_.setModel(text);
        refresh();
    });
    modelIdLabel_ = new QLabel(tr("Model id"), content);
    pickers->addRow(modelIdLabel_, modelId_);
    key_ = new QLineEdit(content);
    name(key_, QStringLiteral("cleanup.key"), tr("API key"));
    key_->setEchoMode(QLineEdit::Password);
    // Asks input methods not to display, store or predict the key.
    key_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // Uses textChanged because clearing the field from code must disable the button as well. save_
    // is created further down, so the key field's text must not change before that.
    connect(key_, &QLineEdit::textChanged, this, [this] { save_->setEnabled(!CleanupTab::isBlankKey(key_->text())); });
    // Return follows the button's state, so a blank key is not submitted from the keyboard either.
    connect(key_, &QLineEdit::returnPressed, this, [this] {
        if (save_->isEnabled())
            saveKey();
    });
    pickers->addRow(tr("API key"), key_);
    second->addLayout(pickers);

    auto* buttons = new QHBoxLayout;
    save_ = new QPushButton(tr("Save key"), content);
    name(save_, QStringLiteral("cleanup.save"), save_->text());
    test_ = new QPushButton(tr("Test"), content);
    name(test_, QStringLiteral("cleanup.test"), tr("Test the key"));
    forget_ = new QPushButton(tr("Forget key"), content);
    name(forget_, QStringLiteral("cleanup.forget"), forget_->text());
    for (QPushButton* b : {save_, test_, forget_}) {
        b->setFont(WindowLook::caption());
        // Inside a dialog, Return could otherwise press one of these buttons while the user is
        // typing in a field.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    connect(save_, &QPushButton::clicked, this, [this] { saveKey(); });
    connect(test_, &QPushButton::clicked, this, [this] { runTest(); });
    connect(forget_, &QPushButton::clicked, this, [this] { forgetKey(); });
    second->addLayout(buttons);
    result_ = new QLabel(content);
    // The result can contain a vendor's reply or an error message, which must not be read as
    // markup.
    result_->setTextFormat(Qt::PlainText);
    result_->setFont(WindowLook::caption());
    makeWrapping(result_);
    name(result_, QStringLiteral("cleanup.result"), tr("Test result"));
    second->addWidget(result_);
    second->addWidget(SettingsForm::explanation(tr("The key stays in your desktop keyring and is used only for this step."),
                                                QStringLiteral("cleanup.note"), content));
    form->addStretch(1);

    // Changes go through scheduleRefresh, whereas the first state is drawn by the direct refresh
    // below, once the widgets exist.
    subscriptions_ = backend_.observe([this] { scheduleRefresh(); });
    save_->setEnabled(false);
    refresh();
}

// Pending tasks hold their own share of the flag, so they can still read it after the view has
// gone and then skip their callback.
CleanupSettingsView::~CleanupSettingsView()
{
    *alive_ = false;
}

// A stored provider missing from the list falls back to the first one, and an empty list gives an
// empty option, so callers need no check for "not found".
CleanupProviderOption CleanupSettingsView::currentProvider() const
{
    const QString raw = backend_.provider();
    for (const CleanupProviderOption& p : providers_)
        if (p.rawValue == raw)
            return p;
    return providers_.isEmpty() ? CleanupProviderOption{} : providers_.first();
}

bool CleanupSettingsView::isCustomModel() const
{
    return CleanupTab::isCustomModel(customModel_, backend_.model(), currentProvider());
}

void CleanupSettingsView::scheduleRefresh()
{
    refreshOnce_.schedule();
}

// Redraws the form from the backend, the two busy flags and the last test result. Callers
// therefore change that state first and call this afterwards.
void CleanupSettingsView::refresh()
{
    const CleanupProviderOption provider = currentProvider();
    enabled_->setChecked(backend_.isEnabled());
    provider_->setCurrentIndex(provider_->findData(provider.rawValue));

    // The entries depend on the provider, so the list is rebuilt each time and the selection has
    // to be restored below.
    model_->clear();
    for (const CleanupModelOption& m : provider.models)
        model_->addItem(CleanupTab::modelTitle(m), m.id);
    model_->addItem(tr("Custom…"), CleanupTab::customTag);
    const bool custom = isCustomModel();
    // When custom is false, the stored model is known to be among the entries, so findData finds
    // it; otherwise the tag of the last entry is looked up.
    model_->setCurrentIndex(model_->findData(custom ? CleanupTab::customTag : backend_.model()));
    modelId_->setVisible(custom);
    modelIdLabel_->setVisible(custom);
    // setText moves the cursor to the end. Without the comparison, typing in the middle of the id
    // would throw the cursor there after each character.
    if (modelId_->text() != backend_.model())
        modelId_->setText(backend_.model());
    // The hint names the model startTest falls back to when the stored id is empty.
    modelId_->setPlaceholderText(provider.models.isEmpty() ? QString() : provider.models.first().id);

    const bool hasKey = backend_.hasAPIKey();
    key_->setPlaceholderText(CleanupTab::keyPlaceholder(hasKey, provider));
    save_->setEnabled(!keyringBusy_ && !CleanupTab::isBlankKey(key_->text()));
    test_->setText(testing_ ? tr("Testing…") : tr("Test"));
    // A test needs a stored key, and it must overlap neither another test nor a keyring call.
    test_->setEnabled(!testing_ && !keyringBusy_ && hasKey);
    forget_->setVisible(hasKey);
    forget_->setEnabled(!keyringBusy_);
    result_->setVisible(testResult_.has_value());
    result_->setText(testResult_.value_or(QString()));
    SettingsForm::tint(result_, !testResult_.value_or(QString()).startsWith(QStringLiteral("Works")));
}

namespace {

// Hands a task's result to the view, unless the view has gone meanwhile.
template <typename T>
QCoro::Task<void> whenDone(QCoro::Task<T> task, std::shared_ptr<bool> alive, std::function<void(T)> done)
{
    // The parameters are taken by value, so task, flag and callback live in the coroutine while it
    // waits. The flag is read after the await, because the view may be destroyed during it.
    T value = co_await std::move(task);
    if (*alive)
        done(std::move(value));
}

} // namespace

// Stores the typed key and blocks further keyring calls until the answer arrives.
void CleanupSettingsView::saveKey()
{
    if (keyringBusy_)
        return;
    // The text is copied before the field is cleared. The key does not stay in the field during
    // the call, so after a failed save it has to be entered again.
    const QString typed = key_->text();
    key_->clear();
    keyringBusy_ = true;
    testResult_.reset();
    refresh();
    // The returned task is dropped on purpose: a QCoro task starts at once and runs to its end
    // without its handle.
    whenDone<bool>(backend_.setAPIKey(typed), alive_, [this](bool stored) {
        keyringBusy_ = false;
        // Success is reported when the call worked and the backend also says it has a key. If it
        // worked but no key is there, no message is shown.
        if (!stored)
            testResult_ = tr("Not saved: the desktop keyring did not take the key.");
        else if (backend_.hasAPIKey())
            testResult_ = tr("Key saved.");
        else
            testResult_.reset();
        refresh();
    });
}

// Removes the key by storing an empty one. Text typed but not yet saved is discarded too.
void CleanupSettingsView::forgetKey()
{
    if (keyringBusy_)
        return;
    key_->clear();
    keyringBusy_ = true;
    testResult_.reset();
    refresh();
    whenDone<bool>(backend_.setAPIKey(QString()), alive_, [this](bool removed) {
        keyringBusy_ = false;
        // A successful removal needs no message: the refresh hides the button and changes the
        // placeholder.
        if (!removed)
            testResult_ = tr("Not removed: the desktop keyring did not answer.");
        refresh();
    });
}

// First stage of a test: fetches the stored key, so text still waiting in the key field is not
// what gets tested. keyringBusy_ covers this stage and testing_ the request that follows.
void CleanupSettingsView::runTest()
{
    if (testing_ || keyringBusy_)
        return;
    keyringBusy_ = true;
    refresh();
    whenDone<std::optional<QString>>(backend_.readAPIKey(), alive_, [this](std::optional<QString> key) {
        keyringBusy_ = false;
        // Without a key the test ends silently, and the refresh enables the buttons again. With
        // one, startTest does the refresh.
        if (key)
            startTest(*key);
        else
            refresh();
    });
}

void CleanupSettingsView::startTest(const QString& key)
{
    testing_ = true;
    testResult_.reset();
    const CleanupProviderOption provider = currentProvider();
    QString model = backend_.model();
    // An empty model id is replaced by the provider's first model for this request; the stored
    // setting is not changed.
    if (model.isEmpty() && !provider.models.isEmpty())
        model = provider.models.first().id;
    refresh();
    // provider and model are locals and key belongs to the caller, so they can be gone before the
    // reply comes. A backend's request has to copy its reference arguments before it first
    // suspends.
    whenDone<CleanupTabBackend::Outcome>(
        backend_.request(CleanupTab::sampleText, std::nullopt, provider.rawValue, model, key), alive_,
        [this](CleanupTabBackend::Outcome outcome) {
            // The presence of a text decides, not its content: an empty reply still counts as
            // working.
            testResult_ = outcome.text ? tr("Works. Sample result: ") + *outcome.text : tr("Failed: ") + outcome.error;
            testing_ = false;
            refresh();
        });
}

} // namespace talvenor
