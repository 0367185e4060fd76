#pragma once

// Right-to-left text: whether a text holds right-to-left letters, and how many Delete
// presses remove it (applications delete right-to-left clusters scalar by scalar).

#include <QStringView>

namespace talvenor::RightToLeft {

// True when a right-to-left block holds one of the text's alphabetic scalars.
bool contains(QStringView text);
// Delete presses that remove `text`: a cluster with a right-to-left scalar takes one per
// scalar, any other cluster one.
int backspaces(QStringView toDelete);
// Whether one scalar lies in a right-to-left block.
bool inBlocks(char32_t scalar);

} // namespace talvenor::RightToLeft
