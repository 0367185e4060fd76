#pragma once

#include <QString>

#include <array>
#include <optional>

namespace talvenor {

// How a dictation's text reaches the focused application.
enum class InputMode { clipboard, streaming };

namespace InputModes {
inline constexpr std::array<InputMode, 2> allCases{InputMode::clipboard, InputMode::streaming};
QString rawValue(InputMode mode);
// Exactly "Auto Paste" or "Streaming" (case matters); anything else is none.
std::optional<InputMode> fromRawValue(const QString& raw);
} // namespace InputModes

// The dictation mode written into history entries.
enum class Mode { talve, voice };

namespace Modes {
inline constexpr std::array<Mode, 2> allCases{Mode::talve, Mode::voice};
QString rawValue(Mode mode);
inline QString id(Mode mode) { return rawValue(mode); }
std::optional<Mode> fromRawValue(const QString& raw);
} // namespace Modes

struct TranscriptionLanguage {
    QString code; // ISO 639-3
    QString name;
    const QString& id() const { return code; }
    bool operator==(const TranscriptionLanguage&) const = default;
};

// The spoken languages that can be chosen; no choice means automatic detection.
extern const std::array<TranscriptionLanguage, 18> transcriptionLanguages;

// Where the clean-up of a dictation runs.
enum class CleanupRoute { none, account, ownProvider };

} // namespace talvenor
