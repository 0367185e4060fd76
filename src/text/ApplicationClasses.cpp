/*
 * Maps the names a Linux desktop gives an application to one logical id, and sorts those ids into
 * terminals and code editors. logicalID() looks names up in a fixed table, and its result is what
 * isTerminalID() and isCodeEditorID() expect, since they compare exact strings. Apart from ids,
 * looksLikeTerminalCanvas() judges a focused element by its role and text abilities, and
 * caretRelativeRange() works out where text just before the caret lies. The tables are built on
 * first use and not changed afterwards.
 */
#include "text/ApplicationClasses.h"

#include <QHash>

namespace talvenor {

// Gives the range of oldText's length that finishes where the selection finishes. A caret at 10
// with a 4-unit oldText gives location 6, length 4; a selection at 10 of length 3 ends at 13 and
// gives location 9. Only the length of oldText is used, so whether that text really stands there
// is for the caller to check.
std::optional<Utf16Range> caretRelativeRange(const std::optional<Utf16Range>& selection, const QString& oldText)
{
    if (!selection)
        return std::nullopt;
    // Added in 64 bits, because location and length can each be valid while their sum exceeds an
    // int.
    const qint64 end = qint64(selection->location) + selection->length;
    const qint64 m = oldText.size();
    // With end < m the text would have to start before position 0. Once this test is passed, 0 <=
    // m <= end <= the int maximum, so both casts below keep their values.
    if (selection->location < 0 || selection->length < 0 || end < m || end > std::numeric_limits<int>::max())
        return std::nullopt;
    return Utf16Range{int(end - m), int(m)};
}

namespace ApplicationClasses {

namespace {

// Shared by the Linux table and the id lists, so that an id produced by the one is found in the
// other. They are set during static initialisation and copied on the first call to the functions
// below, so that call must not come from another global's initialiser.
const QString terminalApp = QStringLiteral("com.apple.Terminal");
const QString wezterm = QStringLiteral("com.github.wez.wezterm");
const QString kitty = QStringLiteral("net.kovidgoyal.kitty");
const QString ghostty = QStringLiteral("com.mitchellh.ghostty");
const QString vscode = QStringLiteral("com.microsoft.VSCode");
const QString cursor = QStringLiteral("com.todesktop.230313mzl4w4u92");

// Linux identities (lower-cased WM_CLASS strings and .desktop ids) to logical ids.
// Terminals without an identity of their own count as the generic terminal.
const QHash<QString, QString>& linuxTable()
{
    // Keys must be written in lower case, because logicalID() lower-cases a name before looking it
    // up; a key with a capital would never match. Values keep their exact case, since the id lists
    // are compared case-sensitively.
    static const QHash<QString, QString> table = {
        {QStringLiteral("gnome-terminal-server"), terminalApp},
        {QStringLiteral("gnome-terminal"), terminalApp},
        {QStringLiteral("org.gnome.terminal"), terminalApp},
        {QStringLiteral("org.gnome.console"), terminalApp},
        {QStringLiteral("kgx"), terminalApp},
        {QStringLiteral("konsole"), terminalApp},
        {QStringLiteral("org.kde.konsole"), terminalApp},
        {QStringLiteral("xterm"), terminalApp},
        {QStringLiteral("uxterm"), terminalApp},
        {QStringLiteral("alacritty"), terminalApp},
        {QStringLiteral("tilix"), terminalApp},
        {QStringLiteral("com.gexperts.tilix"), terminalApp},
        {QStringLiteral("xfce4-terminal"), terminalApp},
        {QStringLiteral("terminator"), terminalApp},
        {QStringLiteral("lxterminal"), terminalApp},
        {QStringLiteral("mate-terminal"), terminalApp},
        {QStringLiteral("sakura"), terminalApp},
        {QStringLiteral("guake"), terminalApp},
        {QStringLiteral("tilda"), terminalApp},
        {QStringLiteral("terminology"), terminalApp},
        {QStringLiteral("qterminal"), terminalApp},
        {QStringLiteral("org.gnome.ptyxis"), terminalApp},
        {QStringLiteral("lxterm"), terminalApp},
        {QStringLiteral("koi8rxterm"), terminalApp},
        {QStringLiteral("urxvt"), terminalApp},
        {QStringLiteral("rxvt"), terminalApp},
        {QStringLiteral("rxvt-unicode"), terminalApp},
        {QStringLiteral("st"), terminalApp},
        {QStringLiteral("st-256color"), terminalApp},
        {QStringLiteral("kitty"), kitty},
        {QStringLiteral("net.kovidgoyal.kitty"), kitty},
        {QStringLiteral("org.wezfurlong.wezterm"), wezterm},
        {QStringLiteral("wezterm"), wezterm},
        {QStringLiteral("ghostty"), ghostty},
        {QStringLiteral("com.mitchellh.ghostty"), ghostty},
        {QStringLiteral("code"), vscode},
        {QStringLiteral("code-oss"), vscode},
        {QStringLiteral("cursor"), cursor},
        // Chromium-based browsers, by their Linux class and desktop names.
        {QStringLiteral("google-chrome"), QStringLiteral("com.google.Chrome")},
        {QStringLiteral("com.google.chrome"), QStringLiteral("com.google.Chrome")},
        {QStringLiteral("google-chrome-beta"), QStringLiteral("com.google.Chrome.beta")},
        {QStringLiteral("google-chrome-unstable"), QStringLiteral("com.google.Chrome.dev")},
        {QStringLiteral("google-chrome-canary"), QStringLiteral("com.google.Chrome.canary")},
        {QStringLiteral("chromium"), QStringLiteral("org.chromium.Chromium")},
        {QStringLiteral("chromium-browser"), QStringLiteral("org.chromium.Chromium")},
        {QStringLiteral("org.chromium.chromium"), QStringLiteral("org.chromium.Chromium")},
        {QStringLiteral("brave-browser"), QStringLiteral("com.brave.Browser")},
        {QStringLiteral("com.brave.browser"), QStringLiteral("com.brave.Browser")},
        {QStringLiteral("microsoft-edge"), QStringLiteral("com.microsoft.edgemac")},
        {QStringLiteral("microsoft-edge-beta"), QStringLiteral("com.microsoft.edgemac")},
        {QStringLiteral("microsoft-edge-dev"), QStringLiteral("com.microsoft.edgemac")},
        {QStringLiteral("vivaldi"), QStringLiteral("com.vivaldi.Vivaldi")},
        {QStringLiteral("vivaldi-stable"), QStringLiteral("com.vivaldi.Vivaldi")},
        {QStringLiteral("opera"), QStringLiteral("com.operasoftware.Opera")},
        // Remote-desktop clients. Remmina and FreeRDP speak RDP, like the RDP client of the list.
        {QStringLiteral("remmina"), QStringLiteral("com.microsoft.rdc.macos")},
        {QStringLiteral("org.remmina.remmina"), QStringLiteral("com.microsoft.rdc.macos")},
        {QStringLiteral("xfreerdp"), QStringLiteral("com.microsoft.rdc.macos")},
        {QStringLiteral("wlfreerdp"), QStringLiteral("com.microsoft.rdc.macos")},
        {QStringLiteral("vncviewer"), QStringLiteral("com.tigervnc.tigervnc")},
        {QStringLiteral("tigervnc"), QStringLiteral("com.tigervnc.tigervnc")},
        {QStringLiteral("org.tigervnc.vncviewer"), QStringLiteral("com.tigervnc.tigervnc")},
        {QStringLiteral("rustdesk"), QStringLiteral("com.carriez.rustdesk")},
        {QStringLiteral("anydesk"), QStringLiteral("com.philandro.anydesk")},
        {QStringLiteral("teamviewer"), QStringLiteral("com.teamviewer.TeamViewer")},
        {QStringLiteral("com.teamviewer.teamviewer"), QStringLiteral("com.teamviewer.TeamViewer")},
        {QStringLiteral("nxplayer"), QStringLiteral("com.nomachine.nxplayer")},
        {QStringLiteral("nxplayer.bin"), QStringLiteral("com.nomachine.nxplayer")},
        {QStringLiteral("moonlight"), QStringLiteral("com.moonlight-stream.Moonlight")},
        {QStringLiteral("com.moonlight_stream.moonlight"), QStringLiteral("com.moonlight-stream.Moonlight")},
    };
    return table;
}

} // namespace

const QStringList& terminalIDs()
{
    // The three ids spelled out here are not values of the Linux table. logicalID() yields them
    // only when the application's own name is already that exact string.
    static const QStringList ids = {terminalApp,
                                    QStringLiteral("com.googlecode.iterm2"),
                                    QStringLiteral("dev.warp.Warp-Stable"),
                                    QStringLiteral("co.zeit.hyper"),
                                    wezterm,
                                    kitty,
                                    ghostty};
    return ids;
}

const QStringList& codeEditorIDs()
{
    // The ids the Linux table gives for "code", "code-oss" and "cursor", so those three names
    // count as code editors once they have passed through logicalID().
    static const QStringList ids = {vscode, cursor};
    return ids;
}

const QStringList& terminalCanvasRoles()
{
    static const QStringList roles = {QStringLiteral("AXGroup"), QStringLiteral("AXWebArea"), QStringLiteral("AXUnknown"),
                                      QStringLiteral("AXStaticText")};
    return roles;
}

bool isTerminalID(const QString& id)
{
    // Expects a logical id: "konsole" itself gives false, while logicalID() turns it into the
    // generic terminal id, which gives true. An empty id gives false.
    return terminalIDs().contains(id);
}

bool isCodeEditorID(const QString& id)
{
    return codeEditorIDs().contains(id);
}

bool looksLikeTerminalCanvas(const FocusedElementMetadata& m)
{
    // The two text roles are refused up front, whatever the other properties say and whatever
    // terminalCanvasRoles() may come to hold.
    if (m.role == QStringLiteral("AXTextField") || m.role == QStringLiteral("AXTextArea"))
        return false;
    // A single sign of text handling is enough to say no. An "AXGroup" that is not editable and
    // has neither a selected range nor an insertion point passes; the same group with an insertion
    // point does not. A role outside the list, an empty one included, fails as well.
    return !m.editable && !m.hasSelectedTextRange && !m.hasInsertionPoint && terminalCanvasRoles().contains(m.role);
}

// Makes two passes over the desktop id, the window class and the window instance. The first looks
// for a name the table knows, the second settles for any name at all, so a known class wins over
// an unknown desktop id.
QString logicalID(const LinuxAppIdentity& identity)
{
    QString desktop = identity.desktopID;
    // ".desktop" has 8 characters, so "org.kde.konsole.desktop" becomes "org.kde.konsole", which
    // is a key of the table. An id consisting of the suffix alone becomes empty and is skipped.
    if (desktop.endsWith(QStringLiteral(".desktop")))
        desktop.chop(8);
    for (const QString& name : {desktop, identity.wmClass, identity.wmInstance}) {
        if (name.isEmpty())
            continue;
        // A miss moves on to the next name: desktop id "foo" with class "XTerm" fails on "foo",
        // then finds "xterm" and gives the generic terminal id.
        const auto it = linuxTable().constFind(name.toLower());
        if (it != linuxTable().constEnd())
            return *it;
    }
    // No name is in the table, so the first non-empty one is returned with its case unchanged:
    // "Firefox" stays "Firefox". The desktop id comes back without its suffix.
    for (const QString& name : {desktop, identity.wmClass, identity.wmInstance}) {
        if (!name.isEmpty())
            return name;
    }
    // Reached when all three names are empty; the empty id belongs to neither the terminals nor
    // the code editors.
    return {};
}

} // namespace ApplicationClasses

} // namespace talvenor
