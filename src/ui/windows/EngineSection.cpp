/*
 * Offers the choice between cloud and on-device recognition and shows what that choice means for
 * the current language. State flows one way: currentState() copies the published values into a
 * plain struct, present() turns the struct into texts and visibility flags without touching a
 * widget, and refresh() writes the result to the widgets. Clicks go the other way, into the
 * application state or to the operations object, and set no text themselves. The constructor calls
 * refresh() once and subscribes to nothing, so a later change shows only when refresh() is called
 * again.
 */
#include "ui/windows/EngineSection.h"

#include "app/AppState.h"
#include "recognition/ModelManager.h"
#include "ui/windows/AppOperations.h"
#include "ui/windows/ByteCountFormat.h"
#include "ui/windows/WindowLook.h"
#include "ui/windows/WindowSymbols.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace talvenor {

namespace EngineSectionPresenter {

namespace {
// Free functions have no QObject::tr, so the translation context is passed by hand.
QString tr(const char* text)
{
    return QCoreApplication::translate("EngineSection", text);
}
} // namespace

// Only an absent value falls back. A present but empty string is returned as it is.
QString languageCode(const std::optional<QString>& preferred)
{
    return preferred ? *preferred : QStringLiteral("eng");
}

QString languageName(const QString& code)
{
    return AppState::displayName(code);
}

int wholePercent(double fraction)
{
    // A hair above the product keeps 0.29 at 29 per cent (0.29 * 100 is 28.999…).
    return int(std::trunc(fraction * 100.0 + 1e-9));
}

// Summed in 64 bits, because the files of one model can pass the 2 GB limit of an int. A model
// without files gives 0.
qint64 modelBytes(const ModelDescriptor& model)
{
    qint64 total = 0;
    for (const ModelDescriptor::File& file : model.files)
        total += file.bytes;
    return total;
}

// The order of the checks is the precedence: cloud, no model, installed, downloading, then the
// download offer. Each branch sets only the fields it needs and returns, so a field it leaves
// alone keeps its default, and the mark, bar and button stay hidden unless asked for.
EngineSectionModel present(const EngineSectionState& s)
{
    EngineSectionModel m;
    if (s.engine == EngineSelection::cloud) {
        m.status = s.signedIn ? EngineStatus::cloudSignedIn : EngineStatus::cloudSignedOut;
        m.text = s.signedIn ? tr("Transcribed by Talvenor, with the language detected as you speak.")
                            : tr("Transcribed by Talvenor. Sign in for language auto-detect, calls and meetings.");
        return m;
    }
    const QString name = languageName(languageCode(s.preferredLanguageCode));
    // Has to come before the lines below, which dereference the model.
    if (!s.model) {
        m.status = EngineStatus::noModel;
        m.text = tr("No on-device model for ") + name + tr(". Pick a downloadable language in Settings.");
        return m;
    }
    const QString size = formatByteCount(modelBytes(*s.model));
    // Checked before the progress table, so an installed model reads as ready even if a progress
    // entry for it is still there.
    if (s.installedIds.contains(s.model->id)) {
        m.status = EngineStatus::installed;
        m.readyMark = true;
        m.text = name + tr(" model ready, ") + size + tr(". Free, works offline.");
        return m;
    }
    // The presence of an entry means a download is running, whatever its value: an entry of 0.0
    // already shows the bar and "0%".
    if (const auto it = s.progress.constFind(s.model->id); it != s.progress.constEnd()) {
        m.status = EngineStatus::downloading;
        m.progressVisible = true;
        m.progress = *it;
        m.text = tr("Downloading the ") + name + tr(" model, ") + QString::number(wholePercent(*it))
            + QLatin1Char('%');
        return m;
    }
    m.status = EngineStatus::notInstalled;
    m.downloadVisible = true;
    m.downloadTitle = tr("Download the ") + name + tr(" model (") + size + QLatin1Char(')');
    m.note = tr("Dictation starts once it is installed. Local mode never falls back to the cloud.");
    // An error appears only beside the download offer, since the branches above have returned by
    // now. An empty text counts as no error, so no blank line is shown.
    if (s.lastError && !s.lastError->isEmpty())
        m.error = *s.lastError;
    return m;
}

} // namespace EngineSectionPresenter

EngineSection::EngineSection(AppState& appState, ModelManager& models, AppOperations& operations, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      models_(models),
      operations_(operations),
      cloud_(new QToolButton(this)),
      local_(new QToolButton(this)),
      readyMark_(new QLabel(this)),
      status_(new QLabel(this)),
      progress_(new QProgressBar(this)),
      download_(new QPushButton(this)),
      note_(new QLabel(this)),
      error_(new QLabel(this))
{
    using namespace WindowLook;
    setObjectName(QStringLiteral("engineSection"));

    // The two choices as one segmented control.
    auto* segments = new QWidget(this);
    segments->setObjectName(QStringLiteral("engine.picker"));
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    // A button group is exclusive by default: checking one button unchecks the other, and a click
    // on the checked one does not clear it.
    auto* group = new QButtonGroup(this);
    const std::pair<QToolButton*, EngineSelection> choices[] = {{cloud_, EngineSelection::cloud},
                                                               {local_, EngineSelection::local}};
    for (const auto& [button, value] : choices) {
        const bool isCloud = value == EngineSelection::cloud;
        // Plain texts: product names are not translated.
        button->setText(isCloud ? QStringLiteral("Talvenor cloud") : QStringLiteral("On this computer"));
        name(button, isCloud ? QStringLiteral("engine.cloud") : QStringLiteral("engine.local"), button->text());
        button->setCheckable(true);
        button->setFont(caption());
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button);
        segmentRow->addWidget(button);
        // The init-capture copies the value, as a structured binding cannot be captured by name
        // before C++20.
        connect(button, &QToolButton::clicked, this, [this, value = value] { appState_.engineSelection = value; });
    }
    segments->setAccessibleName(tr("Dictation engine"));

    for (QLabel* label : {status_, note_, error_}) {
        label->setFont(caption2());
        makeWrapping(label);
    }
    makeSecondary(status_);
    makeSecondary(note_);
    name(status_, QStringLiteral("engine.status"), tr("Engine status"));
    name(note_, QStringLiteral("engine.note"), tr("Download note"));
    name(error_, QStringLiteral("engine.error"), tr("Download error"));
    name(readyMark_, QStringLiteral("engine.readyMark"), tr("Model ready"));
    readyMark_->setProperty("symbol", QStringLiteral("checkmark.circle.fill"));
    readyMark_->setFixedSize(12, 12);
    name(progress_, QStringLiteral("engine.progress"), tr("Download progress"));
    // Thousandths, so the bar moves in finer steps than the whole per cent in the text.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    name(download_, QStringLiteral("engine.download"), tr("Download model"));
    // The small control size's smaller text, so the title with the model's size fits the
    // tray window's width.
    download_->setFont(caption2());
    // Passes the stored optional itself and not the "eng" that languageCode() puts in its place
    // for display.
    connect(download_, &QPushButton::clicked, this, [this] {
        // The language at the moment of the press; no language stays no language.
        operations_.selectLanguage(appState_.preferredLanguageCode.get());
    });

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    statusRow->addWidget(readyMark_, 0, Qt::AlignVCenter);
    statusRow->addWidget(status_, 1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 0, 12, 0);
    column->setSpacing(6);
    column->addWidget(segments);
    column->addLayout(statusRow);
    column->addWidget(progress_);
    column->addWidget(download_, 0, Qt::AlignLeft);
    column->addWidget(note_);
    column->addWidget(error_);
    refresh();
}

// A snapshot by value, so present() works on one set of readings. The model is looked up with the
// code read just before it, so those two lines must keep their order.
EngineSectionState EngineSection::currentState() const
{
    EngineSectionState s;
    s.engine = appState_.engineSelection.get();
    s.signedIn = AccountReadings::isAuthenticated();
    s.preferredLanguageCode = appState_.preferredLanguageCode.get();
    s.model = models_.model(s.preferredLanguageCode);
    s.installedIds = models_.installedIds.get();
    s.progress = models_.progress.get();
    s.lastError = models_.lastError.get();
    return s;
}

void EngineSection::refresh()
{
    const EngineSectionModel m = EngineSectionPresenter::present(currentState());
    const QPalette pal = palette();
    // setChecked() does not emit clicked, so this cannot write the engine back into the state.
    cloud_->setChecked(appState_.engineSelection.get() == EngineSelection::cloud);
    local_->setChecked(appState_.engineSelection.get() == EngineSelection::local);
    readyMark_->setVisible(m.readyMark);
    if (m.readyMark)
        readyMark_->setPixmap(WindowSymbols::pixmap(QStringLiteral("checkmark.circle.fill"), WindowLook::green(pal), 12));
    status_->setText(m.text);
    // The download offer leaves m.text empty. The button and its note stand in for the status
    // line.
    status_->setVisible(!m.downloadVisible);
    progress_->setVisible(m.progressVisible);
    // The clamp keeps the bar within its range whatever fraction is reported: 0.29 gives 290, and
    // 1.02 gives 1000.
    progress_->setValue(int(std::lround(std::clamp(m.progress, 0.0, 1.0) * 1000)));
    download_->setVisible(m.downloadVisible);
    download_->setText(m.downloadTitle);
    note_->setVisible(m.downloadVisible);
    note_->setText(m.note);
    error_->setVisible(m.error.has_value());
    error_->setText(m.error.value_or(QString()));
    QPalette errorPalette = error_->palette();
    // The colour is derived from the widget's palette at each refresh, so a changed palette is
    // picked up by the next one.
    errorPalette.setColor(QPalette::WindowText, WindowLook::orange(pal));
    error_->setPalette(errorPalette);
    // Exposes the status as the integer value of EngineStatus, which can be read through the
    // property system without parsing the text.
    setProperty("status", int(m.status));
}

} // namespace talvenor
