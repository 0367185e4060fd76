/*
 * Shows the application's name, version and site link above a scrolling list of the recognition
 * models with their licences. The constructor builds the fixed part once; the model rows are
 * thrown away and rebuilt from the catalogue whenever it is set. Colours baked into the symbol's
 * pixmap and the link's style sheet do not follow the palette by themselves, so paintSymbol renews
 * both after a palette change.
 */
#include "ui/windows/AboutSettingsView.h"

#include "foundation/ServiceHost.h"
#include "platform/Platform.h"
#include "platform/Workspace.h"
#include "recognition/ModelManager.h"
#include "ui/floating/FloaterControls.h"
#include "ui/windows/MenuBarPresenter.h"
#include "ui/windows/WindowLook.h"
#include "ui/windows/WindowSymbols.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace talvenor {

// Takes nothing but the host from the web address: a path or port there is dropped. Without a host
// the result has an empty host, which the constructor uses to hide the link.
QUrl AboutSettingsView::siteAddress()
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(ServiceHost::webHost().host());
    return url;
}

AboutSettingsView::AboutSettingsView(ModelManager& models, QWidget* parent)
    : QWidget(parent), models_(models), symbol_(new QLabel(this)), rows_(nullptr)
{
    using namespace WindowLook;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    symbol_->setObjectName(QStringLiteral("about.symbol"));
    // The label receives a finished pixmap, which does not tell which symbol it shows; this
    // property keeps the name readable on the widget.
    symbol_->setProperty("symbol", QStringLiteral("waveform.circle.fill"));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* appName = new QLabel(QStringLiteral("Talvenor"), this);
    name(appName, QStringLiteral("about.name"), appName->text());
    appName->setFont(WindowLook::font(15, QFont::DemiBold));
    auto* version = new QLabel(tr("Version ") + MenuBarPresenter::displayVersion(QStringLiteral(TALVENOR_VERSION)), this);
    name(version, QStringLiteral("about.version"), version->text());
    version->setFont(caption());
    makeSecondary(version);
    titles->addWidget(appName);
    titles->addWidget(version);
    const QUrl site = siteAddress();
    auto* link = new QPushButton(site.host(), this);
    name(link, QStringLiteral("about.site"), tr("Open the Talvenor web site"));
    link->setFont(caption());
    link->setCursor(Qt::PointingHandCursor);
    // A button without a host would have neither text nor target.
    link->setVisible(!site.host().isEmpty());
    // The address is worked out again at the click instead of being captured. On a platform
    // without a workspace the click does nothing.
    connect(link, &QPushButton::clicked, this, [] {
        if (Platform::current().workspace)
            Platform::current().workspace->openUrl(siteAddress());
    });
    // Must come after the link is created and named, because paintSymbol finds it by its object
    // name to style it.
    paintSymbol();
    header->addWidget(symbol_);
    header->addLayout(titles);
    header->addStretch(1);
    header->addWidget(link);
    column->addLayout(header);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    column->addWidget(line);

    auto* heading = new QLabel(tr("On-device models"), this);
    name(heading, QStringLiteral("about.modelsHeading"), heading->text());
    heading->setFont(headline());
    column->addWidget(heading);
    auto* intro = new QLabel(
        tr("Speech recognition on this computer runs on sherpa-onnx (Apache 2.0) with these models:"), this);
    name(intro, QStringLiteral("about.modelsIntro"), intro->text());
    intro->setFont(caption());
    makeSecondary(intro);
    makeWrapping(intro);
    column->addWidget(intro);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("about.models"));
    // The list takes the width of the viewport; with the horizontal bar off, long attributions
    // wrap instead of running out of sight.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("about.modelList"));
    rows_ = new QVBoxLayout(list);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(4);
    // This stretch keeps the rows at the top, and rebuildRows relies on it as the one item that is
    // always last. It has to be in place before the first rebuild.
    rows_->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);

    // The subscription covers later changes and the direct call fills the list now. Both need
    // rows_ and its stretch, so they stand at the end of the constructor.
    catalog_ = models_.catalog.onSet([this](const auto&) { rebuildRows(); });
    rebuildRows();
}

void AboutSettingsView::rebuildRows()
{
    using namespace WindowLook;
    // Everything but the closing stretch is a row.
    while (rows_->count() > 1) {
        // takeAt hands the item to the caller, and a layout item does not own its widget, so both
        // are deleted here. Leaving out the widget would leave the old row visible in the list.
        QLayoutItem* item = rows_->takeAt(0);
        delete item->widget();
        delete item;
    }
    QWidget* list = rows_->parentWidget();
    // Counting up from 0 puts the rows in catalogue order ahead of the stretch; addWidget would
    // place them behind it.
    int at = 0;
    for (const ModelDescriptor& model : models_.catalog.get()) {
        auto* row = new QWidget(list);
        // The model's id makes the row's object name distinct, while the labels inside share their
        // names across rows.
        row->setObjectName(QStringLiteral("about.model.") + model.id);
        auto* rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(0, 2, 0, 2);
        rowColumn->setSpacing(2);
        // One line, ending in "…" when narrower than the text (whole in the tooltip).
        auto* title = new OneLineLabel(model.name + QStringLiteral(", ") + model.license, row);
        title->setObjectName(QStringLiteral("about.model.title"));
        title->setToolTip(title->text());
        title->setFont(WindowLook::font(11, QFont::Medium));
        auto* attribution = new QLabel(model.attribution, row);
        attribution->setObjectName(QStringLiteral("about.model.attribution"));
        // Attributions are shown literally; automatic detection could take angle brackets in them
        // for markup.
        attribution->setTextFormat(Qt::PlainText);
        attribution->setFont(caption2());
        attribution->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        makeSecondary(attribution);
        makeWrapping(attribution);
        rowColumn->addWidget(title);
        rowColumn->addWidget(attribution);
        // The row itself is a bare container, so it borrows the title's text as its name for
        // assistive technology.
        row->setAccessibleName(title->text());
        rows_->insertWidget(at++, row);
    }
}

void AboutSettingsView::paintSymbol()
{
    // The highlight colour is painted into the pixmap, which is why a palette change needs a new
    // one.
    symbol_->setPixmap(WindowSymbols::pixmap(QStringLiteral("waveform.circle.fill"),
                                             palette().color(QPalette::Highlight), 36));
    // The lookup may find nothing, in which case just the symbol is renewed.
    if (auto* link = findChild<QPushButton*>(QStringLiteral("about.site")))
        link->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;color:%1;}")
                                .arg(palette().color(QPalette::Link).name()));
}

void AboutSettingsView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Other change events, such as a font change, leave the pixmap and the style sheet alone.
    if (event->type() == QEvent::PaletteChange)
        paintSymbol();
}

} // namespace talvenor
