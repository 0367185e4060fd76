/*
 * Builds the sign-in row and the provider logos in it, and turns a click into a sign-in, a close,
 * or both. The constructor makes the widgets once; after that refresh shows or hides the Apple
 * button when its availability changes, and applyColors restyles the row when the palette changes.
 * A provider button leads to choose, which starts the sign-in and then calls close; the close
 * button goes to close directly. The logo folder is one process-wide setting, read when a
 * BrandIcon is constructed.
 */
#include "ui/floating/LoginPromptView.h"

#include "app/AppState.h"
#include "services/AccountServices.h"
#include "ui/floating/SymbolView.h"
#include "ui/floating/Theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

namespace talvenor {

namespace {
// The one folder override that all BrandIcons share, returned by reference so that the setter can
// write through it. An empty string means none is set.
QString& resourceFolderOverride()
{
    static QString folder;
    return folder;
}

QFont systemFont(double pointSize, QFont::Weight weight)
{
    QFont font;
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}
} // namespace

// ---- BrandIcon ----------------------------------------------------------------

BrandIcon::BrandIcon(const QString& name, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("brandIcon.") + name);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Three sources are tried in order: the file in the folder, the image built into the program
    // under :/brand/, then a symbol. A file that exists but can't be decoded leaves the image
    // null, so it falls through just as a missing file does.
    const QString path = QDir(resourceFolder()).filePath(name + QStringLiteral(".png"));
    QImage image;
    if (QFile::exists(path))
        image.load(path);
    if (image.isNull())
        image.load(QStringLiteral(":/brand/") + name + QStringLiteral(".png"));
    if (!image.isNull()) {
        view_ = new SymbolView(QString(), 14, this);
        view_->setImage(image);
        view_->setFixedSize(14, 14);
    } else {
        // Only apple is drawn at 13, the others at 12. The fixed size follows, so a symbol takes
        // 13 by 13 or 12 by 12 where an image takes 14 by 14.
        const double size = name == QLatin1String("apple") ? 13 : 12;
        view_ = new SymbolView(fallbackSymbol(name), size, this);
        view_->setFixedSize(int(size), int(size));
    }
    layout->addWidget(view_);
    setProperty("symbol", view_->symbol());
}

QString BrandIcon::symbol() const
{
    return view_->symbol();
}

void BrandIcon::setColor(const QColor& color)
{
    view_->setColor(color);
}

QString BrandIcon::resourceFolder()
{
    const QString& folder = resourceFolderOverride();
    // Worked out on each call, so a changed override applies to icons built afterwards; those
    // already built keep their picture.
    return folder.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/resources") : folder;
}

void BrandIcon::setResourceFolder(const QString& folder)
{
    resourceFolderOverride() = folder;
}

// A name other than apple and github, the empty one included, gives the globe; google gets its
// symbol this way.
QString BrandIcon::fallbackSymbol(const QString& name)
{
    if (name == QLatin1String("apple"))
        return QStringLiteral("apple.logo");
    if (name == QLatin1String("github"))
        return QStringLiteral("chevron.left.forwardslash.chevron.right");
    return QStringLiteral("globe");
}

// ---- LoginPromptView ------------------------------------------------------------

QList<LoginPromptView::Provider> LoginPromptView::providers(bool appleAvailable)
{
    // With Apple the list is Apple, GitHub, Google; without it GitHub, Google.
    QList<Provider> list;
    if (appleAvailable)
        list << Provider{QStringLiteral("Apple"), QStringLiteral("apple")};
    list << Provider{QStringLiteral("GitHub"), QStringLiteral("github")}
         << Provider{QStringLiteral("Google"), QStringLiteral("google")};
    return list;
}

LoginPromptView::LoginPromptView(AppState& appState, AuthService& authService,
                                 std::function<void()> hideFloatingWindow, QWidget* parent)
    : QWidget(parent), appState_(appState), authService_(authService),
      hideFloatingWindow_(std::move(hideFloatingWindow))
{
    setObjectName(QStringLiteral("floater.loginPrompt"));
    setAttribute(Qt::WA_TranslucentBackground);
    // The 10 px margins above and below leave 32 px for the content.
    setFixedHeight(52);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);

    auto* icon = new SymbolView(QStringLiteral("person.crop.circle.badge.exclamationmark"), 20, this);
    icon->setObjectName(QStringLiteral("loginPrompt.icon"));
    icon->setFixedSize(20, 20);
    row->addWidget(icon);
    auto* title = new QLabel(tr("Sign in"), this);
    title->setObjectName(QStringLiteral("loginPrompt.title"));
    title->setFont(systemFont(13, QFont::Medium));
    title->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(title);
    row->addStretch(1);

    // Every provider has its button; those not offered are hidden, so the order holds
    // when one becomes available while the prompt shows.
    for (const Provider& provider : providers(true)) {
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("loginPrompt.") + provider.id);
        button->setAccessibleName(tr("Sign in with %1").arg(provider.title));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("provider", provider.id);
        auto* label = new QHBoxLayout(button);
        label->setContentsMargins(10, 6, 10, 6);
        label->setSpacing(5);
        label->addWidget(new BrandIcon(provider.id, button));
        auto* text = new QLabel(provider.title, button);
        text->setFont(systemFont(11, QFont::DemiBold));
        // Mouse events pass through the word to the button beneath, so a click on it counts as a
        // click on the button.
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->addWidget(text);
        // QPushButton works out its size hint from its own text and icon, both empty here, and not
        // from the layout inside it. Without this minimum the row could squeeze the logo and the
        // word.
        button->setMinimumSize(label->sizeHint());
        // The id is copied into the lambda because the provider belongs to a temporary list that
        // is gone after the loop.
        connect(button, &QPushButton::clicked, this, [this, id = provider.id] { choose(id); });
        providerButtons_ << button;
        row->addWidget(button);
    }

    closeButton_ = new QPushButton(this);
    closeButton_->setObjectName(QStringLiteral("loginPrompt.close"));
    closeButton_->setAccessibleName(tr("Close"));
    closeButton_->setFlat(true);
    closeButton_->setFixedSize(22, 22);
    auto* closeLayout = new QHBoxLayout(closeButton_);
    closeLayout->setContentsMargins(0, 0, 0, 0);
    auto* xmark = new SymbolView(QStringLiteral("xmark"), 9, closeButton_);
    xmark->setFixedSize(9, 9);
    closeLayout->addWidget(xmark, 0, Qt::AlignCenter);
    closeButton_->setProperty("symbol", QStringLiteral("xmark"));
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
    row->addWidget(closeButton_);

    // Comes after the loop because refresh walks providerButtons_. The value passed in is ignored,
    // as refresh reads it again itself.
    appleAvailability_ = authService_.isAppleAuthAvailable.subscribe([this](const bool&) { refresh(); });
    applyColors();
}

QSize LoginPromptView::sizeHint() const
{
    return QSize(layout()->sizeHint().width(), 52);
}

void LoginPromptView::refresh()
{
    const bool apple = authService_.isAppleAuthAvailable.get();
    // A hidden button takes no room in the row, so the width wanted changes and the parent has to
    // hear of it through updateGeometry.
    for (QPushButton* button : providerButtons_)
        button->setVisible(apple || button->property("provider").toString() != QLatin1String("apple"));
    updateGeometry();
}

void LoginPromptView::choose(const QString& provider)
{
    // Apple's sign-in may have gone away since the button was drawn: then it only closes.
    if (provider != QLatin1String("apple") || authService_.isAppleAuthAvailable.get())
        authService_.signIn(provider);
    close();
}

// Hides QWidget::close inside this class: it lowers the flag and leaves hiding the window to the
// callback. The flag goes first, so the callback already finds it false. An empty callback is
// skipped, since calling an empty std::function throws.
void LoginPromptView::close()
{
    appState_.showLoginPrompt = false;
    if (hideFloatingWindow_)
        hideFloatingWindow_();
}

void LoginPromptView::applyColors()
{
    const bool dark = Theme::isDark(palette());
    const QColor accent = Theme::color(Theme::Role::accent, dark);
    const QColor surface = Theme::color(Theme::Role::surface, dark);
    QColor closeSurface = surface;
    closeSurface.setAlphaF(surface.alphaF() * 0.5f);
    // HexArgb writes the alpha too, as #AARRGGBB, which Qt style sheets read; a plain name() would
    // drop it and make the half-transparent close surface opaque.
    auto css = [](const QColor& c) { return c.name(QColor::HexArgb); };
    for (QPushButton* button : providerButtons_) {
        button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 5px; }"
                                             " QLabel { color: %2; }")
                                  .arg(css(surface), css(accent)));
        // The QLabel rule above colours the provider's word; the logo takes its colour through
        // setColor instead.
        for (BrandIcon* icon : button->findChildren<BrandIcon*>())
            icon->setColor(accent);
    }
    // A radius of 11 is half the button's 22 px, which makes it a circle.
    closeButton_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; border: none; border-radius: 11px; }").arg(css(closeSurface)));
    for (SymbolView* symbol : closeButton_->findChildren<SymbolView*>())
        symbol->setColor(Theme::color(Theme::Role::muted, dark));
    if (auto* icon = findChild<SymbolView*>(QStringLiteral("loginPrompt.icon")))
        icon->setColor(accent);
    if (auto* title = findChild<QLabel*>(QStringLiteral("loginPrompt.title")))
        title->setStyleSheet(QStringLiteral("color: %1;").arg(css(Theme::color(Theme::Role::foreground, dark))));
}

void LoginPromptView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The style sheets hold fixed colour values, so they would keep the light colours after a
    // switch to dark unless they are written again.
    if (event->type() == QEvent::PaletteChange)
        applyColors();
}

void LoginPromptView::paintEvent(QPaintEvent*)
{
    // The prompt sits on a rounded card of its own.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The widget background is translucent, so the corners outside this path stay see-through.
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(card, Theme::color(Theme::Role::surface, Theme::isDark(palette())));
}

} // namespace talvenor
