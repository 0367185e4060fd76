/*
 * Turns the model manager's published state into a scrolling list of models with a footer. The
 * ModelsTab functions derive texts and a row state from a descriptor, ModelRow draws one model
 * from them, and ModelsSettingsView owns the list. Row buttons call the manager and change no
 * widget themselves; its change signal queues one refresh for the next event loop turn, which
 * reads the published values again. Rows are rebuilt when the catalogue differs from the one last
 * shown, and otherwise updated in place. Fetching the catalogue runs as a coroutine, with
 * refreshing_ barring a second one meanwhile.
 */
#include "ui/windows/ModelsSettingsView.h"

#include "app/DictationTypes.h"
#include "platform/Platform.h"
#include "platform/Workspace.h"
#include "recognition/ModelManager.h"
#include "ui/floating/FloaterControls.h"
#include "ui/windows/ByteCountFormat.h"
#include "ui/windows/EngineSection.h"
#include "ui/windows/SettingsForm.h"
#include "ui/windows/WindowLook.h"
#include "ui/windows/WindowSymbols.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

namespace talvenor {

namespace ModelsTab {

namespace {
const QString dot = QStringLiteral(" \u00B7 ");

// Searches the listed languages in order and takes the first match. A code that is not listed
// comes back in upper case, so "xx" reads "XX" rather than leaving a gap in the caption.
QString nameOf(const QString& code)
{
    for (const TranscriptionLanguage& language : transcriptionLanguages)
        if (language.code == code)
            return language.name;
    return code.toUpper();
}
} // namespace

QString languageNames(const ModelDescriptor& model)
{
    QStringList names;
    for (const QString& code : model.languages)
        names << nameOf(code);
    return names.join(QStringLiteral(", "));
}

QString cloudOnlyLanguages(const QList<ModelDescriptor>& catalog)
{
    // The union over the whole catalogue: a code offered by several models counts once. An empty
    // catalogue covers nothing, so every listed language is then returned.
    QSet<QString> covered;
    for (const ModelDescriptor& model : catalog)
        for (const QString& code : model.languages)
            covered.insert(code);
    // Walks the language list rather than the set, because QSet keeps no stable order and the note
    // would shuffle its names between runs.
    QStringList names;
    for (const TranscriptionLanguage& language : transcriptionLanguages)
        if (!covered.contains(language.code))
            names << language.name;
    return names.join(QStringLiteral(", "));
}

QString footerNote()
{
    // A free function has no tr(), so the translation context is spelled out; it matches the
    // view's class name, which keeps these strings beside the ones the view translates with tr().
    return QCoreApplication::translate("ModelsSettingsView", "Models download on first use and never ship inside the app. "
                                                             "Each runs entirely on this computer.");
}

QString cloudOnlyNote(const QList<ModelDescriptor>& catalog)
{
    const QString languages = cloudOnlyLanguages(catalog);
    // The empty string is a signal: refresh() hides the label on it.
    if (languages.isEmpty())
        return QString();
    return QCoreApplication::translate("ModelsSettingsView", "No on-device model yet for %1: those use the Talvenor cloud.")
        .arg(languages);
}

QString captionLine(const ModelDescriptor& model)
{
    return languageNames(model) + dot + formatByteCount(EngineSectionPresenter::modelBytes(model)) + dot + model.license;
}

std::optional<QString> thirdPartyNote(const ModelDescriptor& model)
{
    // An exact, case-sensitive match. Other hosting values give no note, and then no source link
    // either, since sourceLink() asks this function first.
    if (model.hosting != QStringLiteral("third-party"))
        return std::nullopt;
    // Names the host of the first file and looks at no other. A model without files, or a first
    // address without a host, falls back to a general wording.
    QString host = model.files.isEmpty() ? QString() : model.files.first().url.host();
    if (host.isEmpty())
        host = QStringLiteral("the publisher");
    return QCoreApplication::translate("ModelsSettingsView", "Not published by Talvenor: downloads from %1 under the "
                                                             "publisher's terms.")
        .arg(host);
}

std::optional<QUrl> sourceLink(const ModelDescriptor& model)
{
    if (!model.source || !thirdPartyNote(model))
        return std::nullopt;
    // Strict parsing leaves a malformed address invalid instead of repairing it as the tolerant
    // mode would, so the check below judges the address as written.
    const QUrl url(*model.source, QUrl::StrictMode);
    if (!Workspace::isWebAddress(url))
        return std::nullopt;
    return url;
}

QString percentText(double fraction)
{
    // The whole number comes from the presenter; ModelRow::refresh() hands in a fraction already
    // clamped to 0 to 1.
    return QString::number(EngineSectionPresenter::wholePercent(fraction)) + QLatin1Char('%');
}

RowState rowState(const ModelDescriptor& model, const QSet<QString>& installedIds, const QHash<QString, double>& progress)
{
    // Installed wins over a progress entry when an id has both.
    if (installedIds.contains(model.id))
        return RowState::installed;
    // The presence of an entry counts, not its value: a download still at 0.0 is already
    // downloading.
    if (progress.contains(model.id))
        return RowState::downloading;
    return RowState::download;
}

} // namespace ModelsTab

// ---- one row ------------------------------------------------------------------------

ModelRow::ModelRow(ModelManager& models, ModelDescriptor model, QWidget* parent)
    : QWidget(parent), models_(models), model_(std::move(model))
{
    using namespace WindowLook;
    // Reads model_ from here on, because the parameter was moved from in the initializer list. The
    // texts below are set once; a changed catalogue brings new rows instead of new texts.
    setObjectName(QStringLiteral("modelRow.") + model_.id);
    setAccessibleName(model_.name);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    // Catalogue texts come from the downloaded manifest: plain text only.
    // The name and the caption keep to one line and end in "…" when the row is narrower
    // than they are (the whole text stays in the tooltip), so the buttons stay in view.
    auto* title = new OneLineLabel(model_.name, this);
    title->setFont(WindowLook::font(12, QFont::Medium));
    title->setToolTip(model_.name);
    name(title, QStringLiteral("model.name"), model_.name);
    texts->addWidget(title);
    auto* caption = new OneLineLabel(ModelsTab::captionLine(model_), this);
    caption->setFont(WindowLook::caption());
    caption->setToolTip(caption->text());
    makeSecondary(caption);
    name(caption, QStringLiteral("model.caption"), caption->text());
    texts->addWidget(caption);
    if (const std::optional<QString> note = ModelsTab::thirdPartyNote(model_)) {
        auto* noteRow = new QHBoxLayout;
        noteRow->setSpacing(4);
        auto* noteLabel = new QLabel(*note, this);
        // By default QLabel guesses the format and would render markup found in the text.
        noteLabel->setTextFormat(Qt::PlainText);
        noteLabel->setFont(caption2());
        makeSecondary(noteLabel);
        makeWrapping(noteLabel);
        name(noteLabel, QStringLiteral("model.thirdParty"), *note);
        noteRow->addWidget(noteLabel, 1);
        if (const std::optional<QUrl> source = ModelsTab::sourceLink(model_)) {
            auto* link = new QPushButton(tr("Source"), this);
            name(link, QStringLiteral("model.source"), tr("Source of %1").arg(model_.name));
            link->setFont(caption2());
            link->setFlat(true);
            link->setCursor(Qt::PointingHandCursor);
            link->setProperty("url", *source);
            // The address is captured by value because the optional is local to this block. The
            // workspace is looked up at the click, and without one the click does nothing.
            connect(link, &QPushButton::clicked, this, [url = *source] {
                if (Workspace* workspace = Platform::current().workspace)
                    workspace->openUrl(url);
            });
            noteRow->addWidget(link);
        }
        texts->addLayout(noteRow);
    }
    // The texts carry stretch 1 against 0 for the spacer, so spare width goes to them and the
    // buttons sit at the right edge.
    row->addLayout(texts, 1);
    row->addStretch(0);

    // Installed
    installed_ = new QWidget(this);
    installed_->setObjectName(QStringLiteral("model.installed"));
    auto* installedRow = new QHBoxLayout(installed_);
    installedRow->setContentsMargins(0, 0, 0, 0);
    installedRow->setSpacing(8);
    auto* mark = new QLabel(installed_);
    mark->setPixmap(WindowSymbols::pixmap(QStringLiteral("checkmark.circle.fill"), WindowLook::green(palette()), 12));
    mark->setProperty("symbol", QStringLiteral("checkmark.circle.fill"));
    auto* installedText = new QLabel(tr("Installed"), installed_);
    installedText->setFont(WindowLook::caption());
    SettingsForm::tint(installedText, false);
    auto* remove = new QPushButton(tr("Remove"), installed_);
    name(remove, QStringLiteral("model.remove"), tr("Remove %1").arg(model_.name));
    remove->setFont(WindowLook::caption());
    // Asks the manager and leaves the row as it is; the row changes when the manager's published
    // state does. The manager is held by reference and must outlive the row.
    connect(remove, &QPushButton::clicked, this, [this] { models_.remove(model_); });
    installedRow->addWidget(mark);
    installedRow->addWidget(installedText);
    installedRow->addWidget(remove);
    row->addWidget(installed_);

    // Downloading
    downloading_ = new QWidget(this);
    downloading_->setObjectName(QStringLiteral("model.downloading"));
    auto* downloadingRow = new QHBoxLayout(downloading_);
    downloadingRow->setContentsMargins(0, 0, 0, 0);
    downloadingRow->setSpacing(8);
    bar_ = new QProgressBar(downloading_);
    name(bar_, QStringLiteral("model.progress"), tr("Download progress of %1").arg(model_.name));
    // Tenths of a per cent: a fraction of 0.4256 sets 425, so the bar moves in finer steps than
    // the label beside it.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedWidth(90);
    percent_ = new QLabel(downloading_);
    name(percent_, QStringLiteral("model.percent"), tr("Per cent downloaded"));
    QFont digits = WindowLook::caption();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    percent_->setFont(digits);
    makeSecondary(percent_);
    // A fixed width keeps the bar and the Cancel button from shifting as the number gains digits.
    percent_->setFixedWidth(34);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* cancel = new QPushButton(tr("Cancel"), downloading_);
    name(cancel, QStringLiteral("model.cancel"), tr("Cancel the download of %1").arg(model_.name));
    cancel->setFont(WindowLook::caption());
    // Cancelling makes the same remove() call as deleting an installed model.
    connect(cancel, &QPushButton::clicked, this, [this] { models_.remove(model_); });
    downloadingRow->addWidget(bar_);
    downloadingRow->addWidget(percent_);
    downloadingRow->addWidget(cancel);
    row->addWidget(downloading_);

    download_ = new QPushButton(tr("Download"), this);
    name(download_, QStringLiteral("model.download"), tr("Download %1").arg(model_.name));
    download_->setFont(WindowLook::caption());
    // The result is dropped on purpose: progress and completion reach the row through the
    // published state.
    connect(download_, &QPushButton::clicked, this, [this] { (void)models_.download(model_); });
    row->addWidget(download_);
    // Must come last, since it uses the widget pointers, which hold nothing until they are
    // assigned above.
    refresh();
}

void ModelRow::refresh()
{
    state_ = ModelsTab::rowState(model_, models_.installedIds.get(), models_.progress.get());
    installed_->setVisible(state_ == ModelsTab::RowState::installed);
    downloading_->setVisible(state_ == ModelsTab::RowState::downloading);
    download_->setVisible(state_ == ModelsTab::RowState::download);
    if (state_ == ModelsTab::RowState::downloading) {
        // A missing id reads as 0.0, and a value out of range is pulled in: 1.02 becomes 1.0 and
        // fills the bar at 1000.
        const double p = std::clamp(models_.progress.get().value(model_.id), 0.0, 1.0);
        bar_->setValue(int(p * 1000));
        percent_->setText(ModelsTab::percentText(p));
    }
    // Publishes the state as a number in enum order: 0 download, 1 downloading, 2 installed.
    // Reordering RowState changes these values.
    setProperty("state", int(state_));
}

// ---- the tab ------------------------------------------------------------------------

ModelsSettingsView::ModelsSettingsView(ModelManager& models, QWidget* parent) : QWidget(parent), models_(models)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("models.scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Rows fit the window's width; only the list's height scrolls.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* listWidget = new QWidget(scroll);
    listWidget->setObjectName(QStringLiteral("models.list"));
    list_ = new QVBoxLayout(listWidget);
    list_->setContentsMargins(12, 4, 12, 4);
    // This stretch stays the last item. rebuildRows() inserts in front of it, so a short list is
    // packed at the top.
    list_->addStretch(1);
    // The layout has to be on the widget before this call, or QScrollArea would not show the
    // contents. The scroll area takes ownership.
    scroll->setWidget(listWidget);
    column->addWidget(scroll, 1);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 12, 12, 12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    note_ = SettingsForm::explanation(ModelsTab::footerNote(), QStringLiteral("models.note"), this);
    cloudOnly_ = SettingsForm::explanation(QString(), QStringLiteral("models.cloudOnly"), this);
    texts->addWidget(note_);
    texts->addWidget(cloudOnly_);
    footer->addLayout(texts, 1);
    refreshButton_ = new QPushButton(this);
    WindowLook::name(refreshButton_, QStringLiteral("models.refresh"), tr("Refresh list"));
    refreshButton_->setFont(WindowLook::caption());
    connect(refreshButton_, &QPushButton::clicked, this, [this] { startRefresh(); });
    footer->addWidget(refreshButton_);
    column->addLayout(footer);

    // The handler only queues. Refreshing straight from it could delete the very row whose button
    // click set off the change.
    subscriptions_.push_back(models_.objectWillChange.subscribe([this] { scheduleRefresh(); }));
    refresh();
}

ModelsSettingsView::~ModelsSettingsView() = default;

QList<ModelRow*> ModelsSettingsView::rows() const
{
    // The layout is the one record of the rows, so there is no second list to keep in step. The
    // stretch has no widget, and the cast skips it.
    QList<ModelRow*> result;
    for (int i = 0; i < list_->count(); ++i)
        if (auto* row = qobject_cast<ModelRow*>(list_->itemAt(i)->widget()))
            result << row;
    return result;
}

void ModelsSettingsView::scheduleRefresh()
{
    refreshOnce_.schedule();
}

void ModelsSettingsView::rebuildRows()
{
    // rows() returns a separate list, so taking items out of the layout does not disturb this
    // loop. Rows are deleted at once, so this must not run inside a signal sent by one of them.
    for (ModelRow* row : rows()) {
        list_->removeWidget(row);
        delete row;
    }
    int at = 0;
    for (const ModelDescriptor& model : models_.catalog.get())
        list_->insertWidget(at++, new ModelRow(models_, model, list_->parentWidget()));
    shownCatalog_ = models_.catalog.get();
}

void ModelsSettingsView::refresh()
{
    // Both start empty, so an empty catalogue builds nothing. The count also catches rows that
    // disagree with a catalogue that has not changed.
    if (shownCatalog_ != models_.catalog.get() || rows().size() != models_.catalog.get().size())
        rebuildRows();
    for (ModelRow* row : rows())
        row->refresh();
    const QString cloudOnly = ModelsTab::cloudOnlyNote(models_.catalog.get());
    cloudOnly_->setText(cloudOnly);
    cloudOnly_->setVisible(!cloudOnly.isEmpty());
    // Text and enabled state both follow refreshing_, so startRefresh() needs to set the flag and
    // call refresh() to update the button.
    refreshButton_->setText(refreshing_ ? tr("Refreshing…") : tr("Refresh list"));
    refreshButton_->setEnabled(!refreshing_);
}

namespace {
// Runs on the main thread; the view may be gone when the fetch ends.
QCoro::Task<void> refreshCatalogue(ModelManager& models, QPointer<ModelsSettingsView> view,
                                   std::function<void()> done)
{
    // The parameters live in the coroutine's frame across the wait, but the manager is a reference
    // and must outlast the fetch. The callback holds a bare view pointer, so the QPointer test has
    // to come before it.
    co_await models.refreshManifest();
    if (view)
        done();
}
} // namespace

void ModelsSettingsView::startRefresh()
{
    if (refreshing_)
        return;
    // Set before refresh() so the button is disabled while the fetch runs.
    refreshing_ = true;
    refresh();
    refreshCatalogue(models_, QPointer<ModelsSettingsView>(this), [this] {
        refreshing_ = false;
        refresh();
    });
}

} // namespace talvenor
