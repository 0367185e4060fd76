#pragma once

#include <QString>

#include <optional>

namespace talvenor {

// The text shown while a rewrite style runs, for the result floater and the result anchor.
QString busyLabel(const std::optional<QString>& style);

} // namespace talvenor
