#pragma once

// Which kind of application has the focus decides how text is written into it. The
// classes are kept by logical application identities (reverse-DNS ids); Linux window
// identities are mapped onto them by one table.

#include <QString>
#include <QStringList>

#include <optional>

namespace talvenor {

// A range of text in a field, in UTF-16 units.
struct Utf16Range {
    int location = 0;
    int length = 0;
    bool operator==(const Utf16Range&) const = default;
};

// The range of `oldText`'s length that ends at the end of the selection, or none when the
// selection is unknown or too close to the start.
std::optional<Utf16Range> caretRelativeRange(const std::optional<Utf16Range>& selection, const QString& oldText);

// What the focused element says of itself; used to tell an editor's terminal from its text fields.
struct FocusedElementMetadata {
    QString role;
    QString subrole;
    bool editable = false;
    bool hasValue = false;
    bool hasSelectedTextRange = false;
    bool hasInsertionPoint = false;
};

// How a window presents itself on the Linux desktop.
struct LinuxAppIdentity {
    QString wmInstance; // first string of WM_CLASS
    QString wmClass;    // second string of WM_CLASS
    QString desktopID;  // the .desktop file id, with or without ".desktop"
};

namespace ApplicationClasses {

inline const QString screenSharingID = QStringLiteral("com.apple.ScreenSharing");

// The terminals, in order.
const QStringList& terminalIDs();
// Code editors whose integrated terminal counts as a terminal.
const QStringList& codeEditorIDs();
// Roles under which an editor's terminal canvas shows up.
const QStringList& terminalCanvasRoles();

bool isTerminalID(const QString& id);
bool isCodeEditorID(const QString& id);
// An editor's focused element is its terminal: not a text field, not editable, no
// selection and no insertion point, and a canvas role.
bool looksLikeTerminalCanvas(const FocusedElementMetadata& metadata);

// The logical identity of a Linux application; an unknown one keeps its own name (the
// desktop id, else the class, else the instance), which matches no class.
QString logicalID(const LinuxAppIdentity& identity);

} // namespace ApplicationClasses

} // namespace talvenor
