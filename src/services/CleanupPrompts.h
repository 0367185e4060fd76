#pragma once

#include <QString>

namespace talvenor::CleanupPrompts {

// The system prompt of the automatic clean-up: 41 lines, no final line feed.
const QString& cleanupSystemPrompt();

} // namespace talvenor::CleanupPrompts
