/*
 * Builds the microphone rows as plain values, turns them into menu actions and runs the chip that
 * opens such a menu. items decides the rows without touching a widget, and populate fills a QMenu
 * from them. A triggered action writes the selection's preferredUID; the chip subscribes to that
 * value and queues a refresh, which reads both names from the selection again.
 */
#include "ui/floating/MicrophoneMenu.h"

#include "audio/AudioInputSelection.h"
#include "foundation/Published.h"
#include "ui/floating/FloaterControls.h"

#include <QHBoxLayout>
#include <QMenu>

namespace talvenor {

QList<MicrophoneMenuItem> MicrophoneMenuContent::items(const std::optional<QString>& preferredUID,
                                                       const std::vector<AudioInputDevice>& devices, bool checks)
{
    QList<MicrophoneMenuItem> list;
    list << MicrophoneMenuItem{MicrophoneMenuItem::Kind::button, QStringLiteral("System default"), std::nullopt,
                               checks && !preferredUID.has_value()};
    list << MicrophoneMenuItem{MicrophoneMenuItem::Kind::divider, QString(), std::nullopt, false};
    for (const AudioInputDevice& device : devices) {
        // A chosen uid that matches no device in the list leaves every row unchecked, since the
        // default row is marked only when there is no choice at all.
        const bool chosen = checks && preferredUID.has_value() && *preferredUID == device.uid;
        list << MicrophoneMenuItem{MicrophoneMenuItem::Kind::button, device.name, device.uid, chosen};
    }
    return list;
}

void MicrophoneMenuContent::populate(QMenu* menu, AudioInputSelection& selection, bool checks)
{
    // The same menu is filled again on each opening, so without this the rows would pile up.
    menu->clear();
    const QList<MicrophoneMenuItem> list = items(selection.preferredUID.get(), AudioDevices::inputDevices(), checks);
    for (const MicrophoneMenuItem& item : list) {
        if (item.kind == MicrophoneMenuItem::Kind::divider) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.title);
        // Only the chosen row becomes checkable, and that comes before setChecked because a mark
        // shows only on a checkable action.
        action->setCheckable(item.checked);
        action->setChecked(item.checked);
        action->setProperty("symbol", item.checked ? QStringLiteral("checkmark") : QString());
        action->setProperty("uid", item.uid ? QVariant(*item.uid) : QVariant());
        // The uid is copied but the selection is captured by reference, so the selection must
        // outlive the menu's actions. An empty uid returns to the system default.
        QObject::connect(action, &QAction::triggered, menu,
                         [&selection, uid = item.uid] { selection.preferredUID = uid; });
    }
}

struct MicrophoneChip::Watch {
    Subscription choice;
};

MicrophoneChip::MicrophoneChip(AudioInputSelection& selection, QWidget* parent)
    : QWidget(parent), selection_(selection), watch_(std::make_unique<Watch>())
{
    setObjectName(QStringLiteral("microphoneChip"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // A borderless button: the chip is its whole look.
    button_ = new StripButton(false, this);
    button_->setObjectName(QStringLiteral("microphoneChip.button"));
    const QString help = QStringLiteral("Microphone. Switches at once, also while recording or on a call.");
    button_->setToolTip(help);
    button_->setAccessibleDescription(help);
    chip_ = new InfoChip(QStringLiteral("mic"), selection.shortName(), button_);
    // The chip shows the shortened name; a screen reader says the whole one.
    button_->setAccessibleName(QStringLiteral("Microphone: ") + selection.currentName());
    button_->row()->addWidget(chip_);
    button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(button_);
    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("microphoneChip.menu"));
    button_->setPullDownMenu(menu_, [this](QMenu* menu) { MicrophoneMenuContent::populate(menu, selection_, false); });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The name follows the choice wherever it is made, the settings window included.
    watch_->choice = selection.preferredUID.onSet([this](const std::optional<QString>&) {
        // Queued, so the refresh runs from the event loop after the write has finished; Qt drops
        // the call if the chip is destroyed first.
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
    });
}

// Defaulted here, where Watch is complete; the header only declares it, and unique_ptr needs the
// full type to destroy it.
MicrophoneChip::~MicrophoneChip() = default;

QString MicrophoneChip::text() const
{
    return chip_->text();
}

void MicrophoneChip::refresh()
{
    chip_->setText(selection_.shortName());
    button_->setAccessibleName(QStringLiteral("Microphone: ") + selection_.currentName());
    // Sizes go from the inside out: the button fits the new text before the chip fits the button.
    button_->updateGeometry();
    button_->adjustSize();
    adjustSize();
}

} // namespace talvenor
