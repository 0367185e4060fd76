/*
 * Shows the keyboard shortcut guide as a frameless panel that fades in and out. show() builds the
 * panel and its content if none exists, measures it once and gives it the keyboard; dismiss()
 * fades it out, then hides and deletes it, so a later show() starts afresh. Widgets carry "role"
 * and "symbol" properties, and paintSymbols() colours them by these at construction and after a
 * palette change, while refresh() sets what depends on the account and on a refused shortcut. The
 * panel, the running fade and the window to give the keyboard back to are shared static pointers
 * that clear themselves when their object dies.
 */
#include "ui/windows/OnboardingWindowController.h"

#include "app/AppState.h"
#include "app/ShortcutStore.h"
#include "ui/windows/MenuBarPresenter.h"
#include "foundation/DefaultsStore.h"
#include "ui/windows/AppOperations.h"
#include "ui/windows/MenuBarIcon.h"
#include "ui/windows/WindowLook.h"
#include "ui/windows/WindowSymbols.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace talvenor {

// May be null: the content view tests it before use. It has to be set before show() builds the
// content, because the subscription to refused shortcuts is made in the constructor.
AppState* OnboardingWindowController::appState = nullptr;
std::shared_ptr<AppOperations> OnboardingWindowController::operations;

namespace {


// The guide's colours, light or dark after the palette.
struct GuideColours {
    // One base colour, white on dark and black on light, at several opacities, so each tone blends
    // with whatever background the panel has.
    QColor foreground, accent, muted, surface;
    explicit GuideColours(const QPalette& palette)
    {
        const bool dark = WindowLook::isDark(palette);
        const QColor base = dark ? Qt::white : Qt::black;
        foreground = base;
        accent = base;
        accent.setAlphaF(0.85);
        muted = base;
        muted.setAlphaF(0.5);
        surface = base;
        surface.setAlphaF(dark ? 0.09 : 0.06);
    }
};

// Writes the colour for a style sheet with three decimals of opacity: white at half opacity gives
// "rgba(255,255,255,0.500)".
QString css(const QColor& c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

QColor halfSurface(const GuideColours& colours)
{
    // Works on a copy, so the shared colour keeps its opacity: a dark surface of 0.09 becomes
    // 0.045 here.
    QColor c = colours.surface;
    c.setAlphaF(c.alphaF() * 0.5);
    return c;
}

AppOperations& guideOperations()
{
    // Made at the first sign-in click unless something was put there before, and kept from then
    // on. It holds the appState of that moment.
    if (!OnboardingWindowController::operations)
        OnboardingWindowController::operations =
            std::make_shared<AppStateOperations>(OnboardingWindowController::appState);
    return *OnboardingWindowController::operations;
}

// The panel: a rounded, lightly bordered surface that takes the keyboard when shown
// (Tab walks its controls, Enter presses the focused button or "Got it", Escape closes)
// and that the user can drag anywhere by its background.
class OnboardingPanel : public QWidget {
public:
    // The panel has no parent, so nothing deletes it along with another window; dismiss() does
    // that.
    OnboardingPanel() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    {
        setObjectName(QStringLiteral("onboardingPanel"));
        setAccessibleName(tr("Talvenor Keyboard Shortcuts"));
        // Without this the corners outside the rounded shape would be filled instead of
        // transparent.
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool dark = WindowLook::isDark(palette());
        QColor background = palette().color(QPalette::Window);
        background.setAlphaF(0.97);
        QColor border = dark ? Qt::white : Qt::black;
        border.setAlphaF(0.03);
        p.setPen(QPen(border, 1));
        p.setBrush(background);
        // A pen one unit wide is centred on its path, so the path is drawn in by half a unit: on a
        // panel 400 wide it runs from 0.5 to 399.5 and the stroke covers 0 to 400 without being
        // clipped.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        // Keys arrive here when the focused child has not accepted them.
        switch (event->key()) {
        case Qt::Key_Escape:
            OnboardingWindowController::dismiss();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Reached here when the focused control does not take Enter itself.
            if (auto* gotIt = findChild<QAbstractButton*>(QStringLiteral("onboarding.gotIt")))
                gotIt->click();
            return;
        default:
            QWidget::keyPressEvent(event);
        }
    }
    // A press only arms the move: a tap (press and release without moving, as a touchpad
    // gives) must not leave the panel following the pointer.
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            // Global coordinates, because positions relative to the panel would shift as the panel
            // itself moves.
            pressedAt_ = event->globalPosition().toPoint();
            panelAt_ = pos();
            moving_ = Move::armed;
            event->accept();
            return;
        }
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        // Also ends a drag whose release never arrived here, as can happen when the window manager
        // took the move over.
        if (moving_ == Move::none || !(event->buttons() & Qt::LeftButton)) {
            moving_ = Move::none;
            return QWidget::mouseMoveEvent(event);
        }
        // Measured from the press, not from the last event, so rounding or skipped events cannot
        // add up.
        const QPoint delta = event->globalPosition().toPoint() - pressedAt_;
        if (moving_ == Move::armed) {
            // With a drag distance of 10, a shift of 4 across and 5 down counts 9 and the panel
            // stays put.
            if (delta.manhattanLength() < QApplication::startDragDistance())
                return;
            // The window manager moves it where it can; elsewhere the panel follows itself.
            moving_ = windowHandle() && windowHandle()->startSystemMove() ? Move::bySystem : Move::byPanel;
        }
        // A move by the system needs nothing here. Otherwise a panel pressed at (100, 100) and
        // dragged by (30, -5) goes to (130, 95).
        if (moving_ == Move::byPanel)
            move(panelAt_ + delta);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        moving_ = Move::none;
        QWidget::mouseReleaseEvent(event);
    }

private:
    // A press goes from none to armed, passing the drag distance picks bySystem or byPanel for the
    // rest of that drag, and the release returns to none.
    enum class Move { none, armed, bySystem, byPanel };
    Move moving_ = Move::none;
    QPoint pressedAt_;
    QPoint panelAt_;
};

// A key cap: the keys on a rounded surface, as wide as its text. Where the row cannot
// give it that much (a long shortcut the user chose), it breaks after a "+" onto a second
// line rather than cut a key off.
class KeyCap : public QLabel {
public:
    // Measuring, breaking and painting share these paddings. If one of them used another value,
    // the painted lines could differ from the height the layout reserved.
    static constexpr int padX = 10;
    static constexpr int padY = 5;

    explicit KeyCap(QWidget* parent) : QLabel(parent)
    {
        // Preferred lets the layout squeeze the cap below its one-line width, down to
        // minimumSizeHint(); that is what makes it break.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    void setColours(const QColor& fill, const QColor& ink)
    {
        fill_ = fill;
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, ink);
        setPalette(pal);
        // The fill is a plain member that Qt does not watch, so the repaint is asked for here.
        update();
    }
    QSize sizeHint() const override
    {
        // Logical size, so a pixmap drawn for a high-density screen does not double the cap.
        if (!pixmap().isNull())
            return pixmap().deviceIndependentSize().toSize() + QSize(2 * padX, 2 * padY);
        // The width with all keys on one line: a text 60 wide measures 61 with the slack and asks
        // for 81 with both paddings.
        return QSize(advance(text()), lineHeight()) + QSize(2 * padX, 2 * padY);
    }
    QSize minimumSizeHint() const override
    {
        if (!pixmap().isNull())
            return sizeHint();
        // A line can break between keys but not within one, so the widest single key sets the
        // narrowest width. The height is for one line; heightForWidth() gives the rest.
        int widest = 0;
        for (const QString& key : keys())
            widest = std::max(widest, advance(key));
        return QSize(widest + 2 * padX, lineHeight() + 2 * padY);
    }
    // A symbol cannot break, so a cap with a pixmap keeps a fixed height.
    bool hasHeightForWidth() const override { return pixmap().isNull(); }
    int heightForWidth(int width) const override
    {
        // lines() returns at least one entry, so even an empty cap is one line high.
        return int(lines(width).size()) * lineHeight() + 2 * padY;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        p.drawRoundedRect(QRectF(rect()), 6, 6);
        const QRect inside = rect().adjusted(padX, padY, -padX, -padY);
        if (!pixmap().isNull()) {
            const QSize size = pixmap().deviceIndependentSize().toSize();
            // Shifts the pixmap by the distance between the two centres, which puts it in the
            // middle of the cap.
            p.drawPixmap(QRect(QPoint(0, 0), size).translated(rect().center() - QRect(QPoint(0, 0), size).center()),
                         pixmap());
            return;
        }
        p.setPen(palette().color(QPalette::WindowText));
        p.setFont(font());
        // The same breaking as in heightForWidth(), so the number of lines painted matches the
        // height that was reserved. QLabel's own painting is bypassed because it would not break
        // after a "+".
        const QStringList shown = lines(width());
        // Centres the block of lines vertically: two lines of 15 in a space of 40 start 5 below
        // its top.
        QRect line(inside.left(), inside.top() + (inside.height() - int(shown.size()) * lineHeight()) / 2,
                   inside.width(), lineHeight());
        for (const QString& text : shown) {
            p.drawText(line, Qt::AlignCenter, text);
            line.translate(0, lineHeight());
        }
    }

private:
    // One unit of slack over the whole-number advance, added here so that measuring and breaking
    // agree.
    int advance(const QString& s) const { return fontMetrics().horizontalAdvance(s) + 1; }
    int lineHeight() const { return fontMetrics().height(); }
    // The keys, each with the "+" that follows it: "Ctrl+", "Alt+", "Space".
    QStringList keys() const
    {
        QStringList parts;
        QString part;
        for (const QChar c : text()) {
            part += c;
            // A "+" standing alone at the start of a part is the plus key itself, not a separator:
            // "Ctrl++" gives "Ctrl+" and "+".
            if (c == QLatin1Char('+') && part.size() > 1) {
                parts << part;
                part.clear();
            }
        }
        if (!part.isEmpty())
            parts << part;
        return parts;
    }
    QStringList lines(int width) const
    {
        // Fills lines greedily. With a room of 60, where "Ctrl+Alt+" measures 55 and the whole
        // shortcut 95, "Ctrl+Alt+Space" becomes "Ctrl+Alt+" over "Space". A key wider than the
        // room still gets a line to itself.
        const int room = width - 2 * padX;
        QStringList result;
        for (const QString& key : keys()) {
            if (!result.isEmpty() && advance(result.last() + key) <= room)
                result.last() += key;
            else
                result << key;
        }
        return result.isEmpty() ? QStringList{QString()} : result;
    }

    QColor fill_;
};

QLabel* text(const QString& value, qreal size, QFont::Weight weight, QWidget* parent, const QString& objectName)
{
    auto* label = new QLabel(value, parent);
    WindowLook::name(label, objectName, value);
    label->setFont(WindowLook::font(size, weight));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A shortcut or feature cell: a cap over a label over a sublabel, sharing the row.
QWidget* cell(QWidget* parent, const QString& objectName, KeyCap* cap, const QString& label, const QString& sublabel,
              bool wrapSublabel)
{
    auto* box = new QWidget(parent);
    box->setObjectName(objectName);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // The cap arrives as a child of the content view and is moved into its cell. Its name ends in
    // ".keys", by which the constructor finds it again when it fits the row.
    cap->setParent(box);
    cap->setObjectName(objectName + QStringLiteral(".keys"));
    cap->setAlignment(Qt::AlignCenter);
    // paintSymbols() casts any label with this role to KeyCap without a check, so it must not be
    // put on another kind of label.
    cap->setProperty("role", QStringLiteral("cap"));
    // Centring also keeps the cap at its own width; without an alignment the column would stretch
    // it across the cell.
    column->addWidget(cap, 0, Qt::AlignHCenter);
    auto* title = text(label, 11, QFont::Medium, box, objectName + QStringLiteral(".label"));
    title->setAlignment(Qt::AlignHCenter);
    title->setProperty("role", QStringLiteral("foreground"));
    column->addWidget(title);
    auto* sub = text(sublabel, 9, QFont::Normal, box, objectName + QStringLiteral(".sublabel"));
    sub->setAlignment(Qt::AlignHCenter);
    sub->setProperty("role", QStringLiteral("muted"));
    if (wrapSublabel)
        WindowLook::makeWrapping(sub);
    column->addWidget(sub);
    // Takes up spare height at the bottom, so caps and titles line up across cells whose sublabels
    // differ in length.
    column->addStretch(1);
    return box;
}

QWidget* rule(QWidget* parent, const QString& objectName)
{
    auto* line = new QWidget(parent);
    line->setObjectName(objectName);
    line->setFixedHeight(1);
    line->setProperty("role", QStringLiteral("rule"));
    // Has the plain widget paint the style sheet background that paintSymbols() gives it.
    line->setAttribute(Qt::WA_StyledBackground);
    return line;
}

} // namespace

// ---- content --------------------------------------------------------------------

OnboardingContentView::OnboardingContentView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("onboardingContent"));
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    // 1. Header
    auto* header = new QHBoxLayout;
    auto* keyboard = new QLabel(this);
    keyboard->setObjectName(QStringLiteral("onboarding.symbol"));
    keyboard->setProperty("symbol", QStringLiteral("keyboard"));
    auto* title = text(tr("Talvenor Keyboard Shortcuts"), 14, QFont::DemiBold, this, QStringLiteral("onboarding.title"));
    title->setProperty("role", QStringLiteral("foreground"));
    auto* close = new QPushButton(this);
    WindowLook::name(close, QStringLiteral("onboarding.close"), tr("Close"));
    close->setFixedSize(22, 22);
    close->setFlat(true);
    close->setAutoDefault(true);
    // Just a tag at this point: the button has no picture until paintSymbols() runs at the end of
    // the constructor.
    close->setProperty("symbol", QStringLiteral("xmark"));
    close->setProperty("role", QStringLiteral("close"));
    connect(close, &QPushButton::clicked, this, [] { OnboardingWindowController::dismiss(); });
    keyboard->setFixedSize(18, 18);
    header->setSpacing(8);
    header->addWidget(keyboard);
    // The title takes the free room itself, so it is never left a point short.
    header->addWidget(title, 1);
    header->addWidget(close);
    column->addLayout(header);

    // 2. Shortcuts
    const ShortcutStore& store = ShortcutStore::shared();
    auto* shortcuts = new QHBoxLayout;
    shortcuts->setSpacing(16);
    const auto cap = [this](const QString& keys) {
        auto* label = new KeyCap(this);
        label->setText(keys);
        label->setAccessibleName(keys);
        label->setFont(WindowLook::font(12, QFont::DemiBold));
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    shortcuts->addWidget(cell(this, QStringLiteral("onboarding.shortcut.paste"),
                              cap(store.shortcut(ShortcutAction::paste).display()), tr("Start / Stop"),
                              tr("Auto Paste"), false), 1);
    shortcuts->addWidget(cell(this, QStringLiteral("onboarding.shortcut.stream"),
                              cap(store.shortcut(ShortcutAction::stream).display()), tr("Start / Stop"),
                              tr("Streaming"), false), 1);
    shortcuts->addWidget(cell(this, QStringLiteral("onboarding.shortcut.cancel"), cap(QStringLiteral("Esc")),
                              tr("Cancel"), tr("While recording"), false), 1);
    column->addLayout(shortcuts);
    // Every cap on one line when the row holds them so, the gaps giving up their 16 points
    // (down to 2) before that; otherwise the long caps break after a "+".
    {
        // The width inside the margins, which the cells and the gaps between them have to share.
        const int room = width - column->contentsMargins().left() - column->contentsMargins().right();
        QList<QWidget*> cells;
        QList<int> natural;
        int total = 0;
        for (int i = 0; i < shortcuts->count(); ++i) {
            QWidget* box = shortcuts->itemAt(i)->widget();
            // Relies on the name cell() gave the cap; the pointer is used without a test, so the
            // two must stay in step.
            auto* keys = box->findChild<QLabel*>(box->objectName() + QStringLiteral(".keys"));
            cells << box;
            // The cell's own minimum covers its labels, and the cap's size hint is its one-line
            // width; the larger one is what the cell needs to stay unbroken.
            natural << std::max(box->minimumSizeHint().width(), keys->sizeHint().width());
            total += natural.last();
        }
        const int gaps = int(cells.size()) - 1;
        // With a room of 320 and cells of 110, 100 and 90, 20 are left for two gaps, so each
        // shrinks to 10. Cells adding up to 318 would leave 1 and go to the other branch.
        const int gap = gaps > 0 ? std::min(16, (room - total) / gaps) : 0;
        if (gap >= 2) {
            shortcuts->setSpacing(gap);
            // Pins each cell at its natural width, or the layout could still squeeze a cap and
            // break it while the row has room for all.
            for (int i = 0; i < cells.size(); ++i)
                cells[i]->setMinimumWidth(natural[i]);
        } else if (!cells.isEmpty()) {
            // Only the widest breaks, when the others then fit whole.
            const auto widest = int(std::max_element(natural.begin(), natural.end()) - natural.begin());
            if (total - natural[widest] + cells[widest]->minimumSizeHint().width() + gaps * 16 <= room)
                for (int i = 0; i < cells.size(); ++i)
                    if (i != widest)
                        cells[i]->setMinimumWidth(natural[i]);
        }
    }
    // A shortcut the desktop refused (another program holds it): said where the user first
    // looks for the shortcuts, not only in Settings.
    shortcutRefused_ = new QLabel(this);
    shortcutRefused_->setTextFormat(Qt::PlainText);
    shortcutRefused_->setWordWrap(true);
    shortcutRefused_->setFont(WindowLook::font(11));
    WindowLook::name(shortcutRefused_, QStringLiteral("onboarding.shortcutRefused"), tr("Shortcut refused"));
    shortcutRefused_->setProperty("tone", QStringLiteral("orange"));
    column->addWidget(shortcutRefused_);
    // The subscription is kept in account_ so that it lasts as long as the view. Its callback
    // queues refresh() for the event loop instead of running it inside the setter, and Qt drops
    // the queued call if the view is destroyed first.
    if (AppState* state = OnboardingWindowController::appState)
        account_.push_back(state->shortcutRegistrationError.onSet([this](const auto&) {
            QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
        }));

    // 3. Features
    auto* features = new QHBoxLayout;
    features->setSpacing(16);
    // The text stays empty; the pixmap comes from paintSymbols(), and until then the cap measures
    // as an empty line.
    const auto symbolCap = [this](const char* symbol) {
        auto* label = new KeyCap(this);
        label->setProperty("symbol", QString::fromLatin1(symbol));
        return label;
    };
    features->addWidget(cell(this, QStringLiteral("onboarding.feature.call"), symbolCap("phone.fill"), tr("Call"),
                             tr("Someone by phone, from your Talvenor number. Recorded and written up like the calls "
                                "on your phone."),
                             true),
                         1);
    features->addWidget(cell(this, QStringLiteral("onboarding.feature.meeting"), symbolCap("person.2.wave.2.fill"),
                             tr("Meeting"),
                             tr("The call you are on, from the speakers and the microphone, written up with the "
                                "speakers told apart. No bot joins."),
                             true),
                         1);
    column->addLayout(features);

    // 4. Where the program lives
    auto* trayNote = new QHBoxLayout;
    trayNote->setSpacing(8);
    auto* trayIcon = new QLabel(this);
    trayIcon->setObjectName(QStringLiteral("onboarding.trayIcon"));
    trayIcon->setFixedSize(20, 20);
    trayIcon->setAlignment(Qt::AlignCenter);
    auto* trayText = text(tr("Talvenor lives in your system tray"), 11, QFont::Normal, this,
                          QStringLiteral("onboarding.trayNote"));
    trayText->setProperty("role", QStringLiteral("muted"));
    trayNote->addWidget(trayIcon);
    trayNote->addWidget(trayText);
    trayNote->addStretch(1);
    column->addLayout(trayNote);

    // 5. On-device recognition
    auto* onDevice = text(tr("Recognition runs on this computer for free once you download the model for your "
                             "language in Settings, Models (the tray window shows which). Auto means English on "
                             "this computer; signed in, the Talvenor cloud adds auto detection."),
                          11, QFont::Normal, this, QStringLiteral("onboarding.onDeviceNote"));
    onDevice->setProperty("role", QStringLiteral("muted"));
    WindowLook::makeWrapping(onDevice);
    column->addWidget(onDevice);

    // 6. Sign-in, while signed out
    signInRule_ = rule(this, QStringLiteral("onboarding.signInRule"));
    column->addWidget(signInRule_);
    // Text and buttons share one widget so that refresh() hides them together. The rule above is a
    // separate widget and is switched beside it.
    signInBlock_ = new QWidget(this);
    signInBlock_->setObjectName(QStringLiteral("onboarding.signIn"));
    auto* signInColumn = new QVBoxLayout(signInBlock_);
    signInColumn->setContentsMargins(0, 0, 0, 0);
    signInColumn->setSpacing(10);
    auto* signInText = text(tr("Sign in for the cloud, calls and meetings, or stay free on this computer"), 11,
                            QFont::Normal, signInBlock_, QStringLiteral("onboarding.signInText"));
    signInText->setProperty("role", QStringLiteral("muted"));
    WindowLook::makeWrapping(signInText);
    signInColumn->addWidget(signInText);
    auto* providers = new QHBoxLayout;
    providers->setSpacing(8);
    // Captures by reference, which holds because it is called only within this constructor. The
    // click handler outlives it and therefore copies the id.
    const auto provider = [&](const QString& title, const char* brand, const QString& id) {
        auto* button = new QPushButton(title, signInBlock_);
        WindowLook::name(button, QStringLiteral("onboarding.signIn.") + id, tr("Sign in with ") + title);
        button->setFont(WindowLook::font(11, QFont::DemiBold));
        button->setFlat(true);
        // Outside a dialog this is off by default. With it on, a focused button takes Enter
        // itself; otherwise the key would pass to the panel, which presses "Got it" and closes the
        // guide without signing in.
        button->setAutoDefault(true);
        button->setProperty("symbol", QString::fromLatin1(brand));
        button->setProperty("role", QStringLiteral("pill"));
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(button, &QPushButton::clicked, this, [id] {
            // Availability is asked again at the click, since it may have changed after the button
            // was shown. The guide closes whether or not a sign-in starts.
            if (id != QLatin1String("apple") || AccountReadings::isAppleAuthAvailable())
                guideOperations().signIn(id);
            OnboardingWindowController::dismiss();
        });
        providers->addWidget(button);
        return button;
    };
    // The one provider button that is kept, because refresh() shows or hides it apart from the
    // others.
    appleButton_ = provider(QStringLiteral("Apple"), "apple.logo", QStringLiteral("apple"));
    provider(QStringLiteral("GitHub"), "chevron.left.forwardslash.chevron.right", QStringLiteral("github"));
    provider(QStringLiteral("Google"), "globe", QStringLiteral("google"));
    providers->addStretch(1);
    signInColumn->addLayout(providers);
    column->addWidget(signInBlock_);

    // 7, 8. Rule and footer
    column->addWidget(rule(this, QStringLiteral("onboarding.footerRule")));
    auto* footer = new QHBoxLayout;
    showOnStartup_ = new QCheckBox(tr("Show on startup"), this);
    WindowLook::name(showOnStartup_, QStringLiteral("onboarding.showOnStartup"), showOnStartup_->text());
    showOnStartup_->setFont(WindowLook::font(11));
    showOnStartup_->setProperty("role", QStringLiteral("muted"));
    // The stored flag means "seen", the opposite of the box: false shows it checked. This is set
    // before the handler is connected, so opening the guide does not write the value back.
    showOnStartup_->setChecked(!DefaultsStore::standard().boolValue(OnboardingWindowController::seenKey));
    // Written at once: checked means the guide opens at the next launch.
    connect(showOnStartup_, &QCheckBox::toggled, this, [](bool checked) {
        DefaultsStore::standard().setBool(OnboardingWindowController::seenKey, !checked);
    });
    auto* gotIt = new QPushButton(tr("Got it"), this);
    WindowLook::name(gotIt, QStringLiteral("onboarding.gotIt"), gotIt->text());
    gotIt->setFont(WindowLook::font(12, QFont::DemiBold));
    gotIt->setFlat(true);
    gotIt->setAutoDefault(true);
    gotIt->setProperty("role", QStringLiteral("gotIt"));
    connect(gotIt, &QPushButton::clicked, this, [] { OnboardingWindowController::dismiss(); });
    footer->addWidget(showOnStartup_);
    footer->addStretch(1);
    footer->addWidget(gotIt);
    column->addLayout(footer);

    // The subscriptions are moved into account_, which ties them to the life of the view. As
    // above, the refresh is queued rather than run inside the notification.
    for (Subscription& s : AccountReadings::observe([this] {
             QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
         }))
        account_.push_back(std::move(s));
    // Both calls have to finish before show() measures the content: the symbol caps get their size
    // from their pixmaps, and the blocks hidden by refresh() must not count towards the height.
    paintSymbols();
    refresh();
}

void OnboardingContentView::refresh()
{
    const bool signedOut = !AccountReadings::isAuthenticated();
    signInRule_->setVisible(signedOut);
    signInBlock_->setVisible(signedOut);
    // The button sits inside the sign-in block, so it appears only when the block is shown too.
    appleButton_->setVisible(AccountReadings::isAppleAuthAvailable());
    const AppState* state = OnboardingWindowController::appState;
    // No app state and no error look the same here: the warning is hidden and its text cleared.
    const std::optional<QString> refused = state ? state->shortcutRegistrationError.get() : std::nullopt;
    shortcutRefused_->setVisible(refused.has_value());
    shortcutRefused_->setText(refused ? MenuBarPresenter::shortcutWarning(*refused) : QString());
    QPalette warning = shortcutRefused_->palette();
    warning.setColor(QPalette::WindowText, WindowLook::orange(palette()));
    shortcutRefused_->setPalette(warning);
}

void OnboardingContentView::paintSymbols()
{
    // Can be run again at any time, since it derives everything from the current palette and the
    // properties on the widgets and adds no widget.
    const GuideColours colours(palette());
    for (QLabel* label : findChildren<QLabel*>()) {
        const QString role = label->property("role").toString();
        const QString symbol = label->property("symbol").toString();
        // Tested before the plain symbol case below, because a feature cap has both a role and a
        // symbol and needs the small picture on its coloured surface.
        if (role == QLatin1String("cap")) {
            static_cast<KeyCap*>(label)->setColours(colours.surface, colours.accent);
            if (!symbol.isEmpty())
                label->setPixmap(WindowSymbols::pixmap(symbol, colours.accent, 12));
        } else if (role == QLatin1String("foreground")) {
            label->setStyleSheet(QStringLiteral("color:%1;").arg(css(colours.foreground)));
        } else if (role == QLatin1String("muted")) {
            label->setStyleSheet(QStringLiteral("color:%1;").arg(css(colours.muted)));
        } else if (!symbol.isEmpty()) {
            label->setPixmap(WindowSymbols::pixmap(symbol, colours.accent, 18));
        }
    }
    // Found by name because it has neither role nor symbol. It is drawn at twice the logical size
    // so that it stays sharp on dense screens.
    if (auto* tray = findChild<QLabel*>(QStringLiteral("onboarding.trayIcon"))) {
        tray->setPixmap(MenuBarIcon::tinted(MenuBarIcon::image(false, false, false), colours.foreground)
                            .pixmap(QSize(MenuBarIcon::pointSize, MenuBarIcon::pointSize), 2.0));
    }
    for (QWidget* line : findChildren<QWidget*>()) {
        if (line->property("role").toString() == QLatin1String("rule"))
            line->setStyleSheet(QStringLiteral("background:%1;").arg(css(halfSurface(colours))));
    }
    // The keyboard's place shows as a ring in the desktop's highlight colour; the
    // transparent border of the other states keeps the sizes the same.
    const QString focusRing =
        QStringLiteral("QPushButton:focus{border-color:%1;}").arg(css(palette().color(QPalette::Highlight)));
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        const QString role = button->property("role").toString();
        const QString symbol = button->property("symbol").toString();
        if (role == QLatin1String("close")) {
            button->setIcon(WindowSymbols::icon(symbol, colours.muted, 9));
            button->setIconSize(QSize(9, 9));
            // The radius is half the fixed size of 22, which makes the button round.
            button->setStyleSheet(QStringLiteral("QPushButton{background:%1;border:2px solid transparent;"
                                                 "border-radius:11px;}%2")
                                      .arg(css(halfSurface(colours)), focusRing));
        } else if (role == QLatin1String("pill")) {
            button->setIcon(WindowSymbols::icon(symbol, colours.accent, 14));
            button->setIconSize(QSize(14, 14));
            button->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:2px solid transparent;"
                                                 "border-radius:6px;padding:5px 12px;}%3")
                                      .arg(css(colours.surface), css(colours.accent), focusRing));
        } else if (role == QLatin1String("gotIt")) {
            button->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:2px solid transparent;"
                                                 "border-radius:6px;padding:4px 14px;}%3")
                                      .arg(css(colours.surface), css(colours.accent), focusRing));
        } else if (role == QLatin1String("muted")) {
            button->setStyleSheet(QStringLiteral("color:%1;").arg(css(colours.muted)));
        }
    }
}

void OnboardingContentView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The style sheets and pixmaps hold finished colours, which do not follow the palette by
    // themselves; a switch between light and dark has to paint them again.
    if (event->type() == QEvent::PaletteChange)
        paintSymbols();
}

// ---- controller -------------------------------------------------------------------

namespace {
// At most one fade is current. The pointer clears itself when the animation is destroyed along
// with the panel that owns it.
QPointer<QPropertyAnimation>& currentFade()
{
    static QPointer<QPropertyAnimation> animation;
    return animation;
}

void stopFade()
{
    if (QPropertyAnimation* running = currentFade()) {
        // Stopping early does not emit finished, so halting a fade-out also calls off the hiding
        // and deleting that dismiss() attached to it.
        running->stop();
        running->deleteLater();
    }
    currentFade() = nullptr;
}

// The program's window that had the keyboard before the guide took it.
QPointer<QWindow>& previousFocus()
{
    static QPointer<QWindow> window;
    return window;
}

QPropertyAnimation* startFade(QWidget* panel, qreal to, int milliseconds)
{
    stopFade();
    auto* animation = new QPropertyAnimation(panel, "windowOpacity", panel);
    animation->setObjectName(QStringLiteral("onboardingFade"));
    animation->setDuration(milliseconds);
    // Starts from the present opacity, so a fade that interrupts another does not jump: dismissing
    // at 0.4 runs from 0.4 down to 0. The caller connects what it needs and starts the animation.
    animation->setStartValue(panel->windowOpacity());
    animation->setEndValue(to);
    currentFade() = animation;
    return animation;
}
} // namespace

QPointer<QWidget>& OnboardingWindowController::shared()
{
    static QPointer<QWidget> panel;
    return panel;
}

QWidget* OnboardingWindowController::panel()
{
    // Null while there is no guide. During a fade-out it still returns the panel, which is let go
    // when the fade ends.
    return shared();
}

QPropertyAnimation* OnboardingWindowController::fade()
{
    return currentFade();
}

void OnboardingWindowController::show()
{
    // A panel that is still fading out is used again; startFade() below stops that fade, and with
    // it the pending deletion.
    if (!shared()) {
        auto* panel = new OnboardingPanel;
        auto* content = new OnboardingContentView(panel);
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
        // Measured once with the content of this moment, never below the minimum.
        content->adjustSize();
        // Wrapped texts make the height depend on the width, so the layout is asked for the height
        // at the guide's fixed width; the plain size hint could assume a different one.
        const int fitting = content->layout()->hasHeightForWidth()
            ? content->layout()->totalHeightForWidth(OnboardingContentView::width)
            : content->sizeHint().height();
        panel->setFixedSize(OnboardingContentView::width, fitting <= minimumHeight ? minimumHeight : fitting);
        shared() = panel;
    }
    QWidget* panel = shared();
    // Centred in the area left free by panels and docks. Without a screen the position is left as
    // it is.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        panel->move(screen->availableGeometry().center() - panel->rect().center());
    // Set before show() so the panel does not flash up at full opacity, and so the fade below
    // begins at zero.
    panel->setWindowOpacity(0.0);
    // Taken before the panel is shown and activated, since afterwards the focus window would be
    // the panel. Calling show() again while the guide has the keyboard keeps the window remembered
    // earlier.
    if (QWindow* before = QGuiApplication::focusWindow(); before && before != panel->windowHandle())
        previousFocus() = before;
    panel->show();
    panel->raise();
    // Key, so that Tab and Enter work at once; Enter first reaches "Got it".
    panel->activateWindow();
    if (auto* gotIt = panel->findChild<QAbstractButton*>(QStringLiteral("onboarding.gotIt")))
        gotIt->setFocus(Qt::ActiveWindowFocusReason);
    QPropertyAnimation* in = startFade(panel, 1.0, fadeInMs);
    in->start();
}

void OnboardingWindowController::dismiss()
{
    QWidget* panel = shared();
    // With no guide open this does nothing. A second call during the fade-out replaces the first
    // fade, so the clean-up runs once, after the new one ends.
    if (!panel)
        return;
    QPropertyAnimation* out = startFade(panel, 0.0, fadeOutMs);
    QObject::connect(out, &QPropertyAnimation::finished, panel, [panel = QPointer<QWidget>(panel)] {
        if (!panel)
            return;
        // Read before hide(), because a hidden panel is no longer the active window. If the user
        // has moved on to another window, the keyboard is not pulled back.
        const bool hadKeyboard = panel->isActiveWindow();
        panel->hide();
        // Cleared now and not at the deferred deletion, so a show() arriving in between builds a
        // new panel instead of reusing one about to be deleted.
        if (shared() == panel)
            shared() = nullptr;
        // The keyboard goes back to the program's window that had it before.
        if (QWindow* before = previousFocus(); hadKeyboard && before && before->isVisible())
            before->requestActivate();
        previousFocus() = nullptr;
        currentFade() = nullptr;
        // Deferred because the animation that is emitting this signal is a child of the panel;
        // deleting at once would destroy the sender in the middle of its signal.
        panel->deleteLater();
    });
    out->start();
}

} // namespace talvenor
