#pragma once

#include <QString>

namespace talvenor::SelectionCheck {

// A text's words joined by single spaces, with zero-width characters removed, so two
// texts compare regardless of invisible characters and spacing. Case and punctuation stay.
QString words(const QString& text);

} // namespace talvenor::SelectionCheck
