#pragma once

// Changing the microphone from a floater, also while a dictation, a meeting or a call
// runs: the items of the listening strip's microphone menu (the current choice checked)
// and the microphone chip of the meeting and call floaters. Both act only on the shared
// input choice; whoever records follows it. The device list is read afresh each time a
// menu opens, so a device plugged in since shows up. Main thread.

#include "audio/AudioDevices.h"

#include <QList>
#include <QWidget>

#include <optional>

class QMenu;

namespace talvenor {

class AudioInputSelection;
class InfoChip;
class StripButton;

struct MicrophoneMenuItem {
    enum class Kind { button, divider };
    Kind kind = Kind::button;
    QString title;
    std::optional<QString> uid; // what the button chooses; none is the system default
    bool checked = false;       // shown with the "checkmark" symbol
    bool operator==(const MicrophoneMenuItem&) const = default;
};

namespace MicrophoneMenuContent {
// "System default", a divider, then one button per device in the order given. With
// `checks`, the current choice carries the check mark: the default when nothing is
// chosen, else the device whose uid equals the choice exactly.
QList<MicrophoneMenuItem> items(const std::optional<QString>& preferredUID,
                                const std::vector<AudioInputDevice>& devices, bool checks = true);
// Rebuilds `menu` from the devices present now; a button sets the selection's choice.
void populate(QMenu* menu, AudioInputSelection& selection, bool checks = true);
} // namespace MicrophoneMenuContent

// A complete menu whose label is a chip with the short name of the microphone in use.
class MicrophoneChip : public QWidget {
    Q_OBJECT
public:
    explicit MicrophoneChip(AudioInputSelection& selection, QWidget* parent = nullptr);
    ~MicrophoneChip() override;

    QString text() const;
    StripButton* button() const { return button_; }
    QMenu* menu() const { return menu_; }
    void refresh();

private:
    AudioInputSelection& selection_;
    StripButton* button_;
    InfoChip* chip_;
    QMenu* menu_;
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

} // namespace talvenor
