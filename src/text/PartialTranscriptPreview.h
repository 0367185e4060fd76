#pragma once

// Holds back a cloud guess that revises what is already shown until it has stayed for
// a while. Pure value; main thread. Times are seconds of system uptime.

#include <QString>

#include <optional>

namespace talvenor {

struct PartialTranscriptPreview {
    struct Pending {
        QString text;
        double since = 0;
        double first = 0;
        bool operator==(const Pending&) const = default;
    };
    QString accepted;
    std::optional<Pending> pending;

    // True: show this guess. False: keep what is shown.
    bool accepts(const QString& text, bool confirmed, double now);
};

} // namespace talvenor
