/*
 * Shows one floater at a time inside a root widget that draws the shared sheen and edge behind it.
 * A change announced by the controller queues one refresh; the refresh asks the router which kind
 * fits the state, replaces the child if the kind differs or else updates it, then measures it and
 * reports a new size through onSize_. Painting works from measured_, the size stored by the last
 * refresh. The controller may go first, so its lifetime token is tested before each queued
 * refresh.
 */
#include "ui/floating/FloaterRoot.h"

#include "app/AppState.h"
#include "platform/Platform.h"
#include "platform/Screens.h"
#include "services/AccountServices.h"
#include "ui/floating/CallFloaters.h"
#include "ui/floating/DictationFloater.h"
#include "ui/floating/FloaterControls.h"
#include "ui/floating/FloaterOperations.h"
#include "ui/floating/FloaterView.h"
#include "ui/floating/LoginPromptView.h"
#include "ui/floating/MeetingFloaters.h"
#include "ui/floating/ResultFloater.h"
#include "ui/floating/Theme.h"
#include "ui/floating/WordFixAskCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

namespace talvenor {

namespace {

// Adapts the login prompt to FloaterView. A refresh passes nothing on, but floaterSize() asks the
// prompt each time, so a changed size hint is seen at the root's next refresh.
class LoginPromptFloater : public FloaterView {
public:
    LoginPromptFloater(AppState& appState, FloaterOperations& operations, QWidget* parent) : FloaterView(parent)
    {
        setObjectName(QStringLiteral("floater.login"));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The lambda refers to the operations object itself, not to the constructor's parameter,
        // so that object has to outlive the prompt.
        prompt_ = new LoginPromptView(appState, AuthService::shared(), [&operations] { operations.hideFloatingWindow(); },
                                      this);
        layout->addWidget(prompt_);
    }
    void refresh(bool) override {}
    QSize floaterSize() const override { return prompt_->sizeHint(); }

private:
    LoginPromptView* prompt_;
};

} // namespace

FloaterRoot::FloaterRoot(AppState& appState, FloaterOperations& operations,
                         std::function<void(const QSizeF&)> onSize, QWidget* parent)
    : QWidget(parent), appState_(appState), operations_(operations), onSize_(std::move(onSize))
{
    setObjectName(QStringLiteral("floater.root"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Filled before the first refresh(), so that one finds equal keys and counts as not animated.
    keys_ = Keys{appState.floaterExpanded.get(), appState.isRecording.get(), appState.showSuggestions.get()};
    observer_ = appState.objectWillChange.subscribe([this] { scheduleRefresh(); });
    refresh();
}

FloaterRoot::~FloaterRoot()
{
    // The subscription's callback holds a bare this, so it has to end before the object does.
    observer_.cancel();
}

void FloaterRoot::scheduleRefresh()
{
    // Announced before each change: one refresh per turn of the event loop, after them.
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    // With this as the context object, Qt drops the call if the root is destroyed first. The token
    // is taken now, while the controller exists, and tested when the call runs.
    QMetaObject::invokeMethod(
        this,
        [this, alive = appState_.lifetime()] {
            // Cleared before refresh() runs, so a change announced during it queues another
            // refresh rather than being lost.
            refreshQueued_ = false;
            if (alive) {
                refresh();
            } else if (floater_) {
                // The controller has gone: nothing may read it any more.
                delete floater_;
                floater_ = nullptr;
            }
        },
        Qt::QueuedConnection);
}

FloaterView* FloaterRoot::make(FloaterKind kind)
{
    AppState& s = appState_;
    switch (kind) {
    case FloaterKind::loginPrompt:
        return new LoginPromptFloater(s, operations_, this);
    case FloaterKind::listening:
        return new ListeningFloater(s, operations_, this);
    case FloaterKind::templateBusy: {
        // The texts are read here for the first display and again in the callback, so the same
        // strip can follow later changes. The cast relies on the callback getting the strip built
        // here.
        auto* floater = new StripFloater(new BusyStrip(s.processingLabel.get(), QStringLiteral("One moment")),
                                         [&s](QWidget* strip) {
                                             static_cast<BusyStrip*>(strip)->setTexts(s.processingLabel.get(),
                                                                                      QStringLiteral("One moment"));
                                         },
                                         this);
        floater->setObjectName(QStringLiteral("floater.templateBusy"));
        return floater;
    }
    case FloaterKind::notice: {
        auto* floater = new StripFloater(new NoticeStrip(s.dictationNotice.get().value_or(QString())),
                                         [&s](QWidget* strip) {
                                             static_cast<NoticeStrip*>(strip)->setText(
                                                 s.dictationNotice.get().value_or(QString()));
                                         },
                                         this);
        floater->setObjectName(QStringLiteral("floater.notice"));
        return floater;
    }
    case FloaterKind::wordFixAsk:
        return new WordFixAskCard(s, operations_, this);
    case FloaterKind::result:
        return new ResultFloater(s, operations_, this);
    case FloaterKind::incomingCall:
        return new IncomingCallCard(s, operations_, this);
    case FloaterKind::callPill:
        return new CallPill(s, operations_, this);
    case FloaterKind::callPicker:
        return new CallPicker(s, operations_, this);
    case FloaterKind::callResult:
        return new CallResultCard(s, operations_, this);
    case FloaterKind::meetingPill:
        return new MeetingPill(s, operations_, this);
    case FloaterKind::meetingResult:
        return new MeetingResultCard(s, operations_, this);
    case FloaterKind::meetingAsk:
        return new MeetingAskCard(s, operations_, this);
    case FloaterKind::empty:
        return nullptr;
    }
    return nullptr;
}

void FloaterRoot::refresh()
{
    const Keys keys{appState_.floaterExpanded.get(), appState_.isRecording.get(), appState_.showSuggestions.get()};
    const Screens* screens = Platform::current().screens;
    const bool reduceMotion = screens && screens->reduceMotion();
    // Changes within one turn are judged by their result: isRecording going false, true, false
    // before the refresh leaves the keys equal, so nothing animates.
    lastAnimated_ = !(keys == keys_) && !reduceMotion;
    keys_ = keys;

    const FloaterKind kind = FloaterRouter::route(appState_);
    // The second test makes the first floater even if the router's answer equals the initial
    // kind_.
    if (kind != kind_ || (!floater_ && kind != FloaterKind::empty)) {
        if (floater_) {
            // Hidden at once because deleteLater() waits for the event loop, and the old child
            // would otherwise still show beside the new one.
            floater_->hide();
            floater_->deleteLater();
            floater_ = nullptr;
        }
        kind_ = kind;
        floater_ = make(kind);
        if (floater_) {
            ++made_;
            floater_->show();
        }
    } else if (floater_) {
        floater_->refresh(lastAnimated_);
    }

    setProperty("kind", FloaterRouter::name(kind_));
    setProperty("shape", FloaterRouter::name(FloaterRouter::shape(kind_)));
    const QSizeF size = floater_ ? QSizeF(floater_->floaterSize()) : QSizeF(1, 1);
    if (floater_)
        floater_->setGeometry(QRect(QPoint(0, 0), size.toSize()));
    // A parent's layout sets the size itself, so the root resizes only when there is none.
    if (!parentWidget() || !parentWidget()->layout())
        resize(size.toSize());
    update();
    if (size != measured_) {
        // Stored before onSize_ runs, so a callback that makes the root paint finds the new size.
        // An unchanged size is not reported again.
        measured_ = size;
        updateGeometry();
        if (onSize_)
            onSize_(size);
    }
}

void FloaterRoot::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (floater_)
        floater_->setGeometry(QRect(QPoint(0, 0), measured_.toSize()));
}

void FloaterRoot::changeEvent(QEvent* event)
{
    // New colours are no change of state, so the floater updates without animation, and kind and
    // size are not worked out again.
    if (event->type() == QEvent::PaletteChange && floater_)
        floater_->refresh(false);
    QWidget::changeEvent(event);
}

void FloaterRoot::paintEvent(QPaintEvent* event)
{
    const FloaterShape s = shape();
    if (s == FloaterShape::none || !floater_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Taken from measured_, so the outline follows the floater even if a layout gives the root
    // more room. At 200 by 60 the sheen runs from (0, 0) to (140, 54).
    const QRectF box = QRectF(QPointF(0, 0), measured_);
    const bool dark = Theme::isDark(palette());
    const double radius = FloaterRouter::cornerRadius(s, box.height());
    // A sheen from the top-leading corner fading out towards (0.7, 0.9).
    QLinearGradient sheen(box.topLeft(), QPointF(box.width() * 0.7, box.height() * 0.9));
    sheen.setColorAt(0, Theme::color(Theme::Role::sheen, dark));
    sheen.setColorAt(1, Qt::transparent);
    // Repainted under a small child that animates inside the outline: fill just that.
    if (FloaterRouter::insideOutline(event->rect(), box, radius)) {
        // Returning here skips the rounded path and the edge stroke as well.
        painter.fillRect(event->rect(), sheen);
        return;
    }
    QPainterPath outline;
    outline.addRoundedRect(box, radius, radius);
    painter.fillPath(outline, sheen);
    // The edge: a 1-px inner stroke, lighter at the top.
    QPainterPath edge;
    // A 1-px pen spreads half a pixel to each side of its path, so the path is inset by 0.5 to
    // keep the stroke inside the box. The radius shrinks with it, say from 12 to 11.5, but not
    // below 0.
    const QRectF inner = box.adjusted(0.5, 0.5, -0.5, -0.5);
    edge.addRoundedRect(inner, std::max(radius - 0.5, 0.0), std::max(radius - 0.5, 0.0));
    QLinearGradient edgeColor(0, 0, 0, box.height());
    edgeColor.setColorAt(0, Theme::color(Theme::Role::edgeTop, dark));
    edgeColor.setColorAt(1, Theme::color(Theme::Role::edgeBottom, dark));
    painter.setPen(QPen(QBrush(edgeColor), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(edge);
}

} // namespace talvenor
