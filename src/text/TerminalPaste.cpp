#include "text/TerminalPaste.h"

namespace talvenor {

TerminalPaste terminalPaste(const LinuxAppIdentity& identity)
{
    // xterm names itself "xterm"/"XTerm", uxterm "UXTerm", rxvt-unicode "urxvt"/"URxvt",
    // st "st-256color"/"st".
    static const QStringList primaryOnly = {QStringLiteral("xterm"), QStringLiteral("uxterm"), QStringLiteral("lxterm"),
                                            QStringLiteral("koi8rxterm"), QStringLiteral("urxvt"), QStringLiteral("rxvt"),
                                            QStringLiteral("rxvt-unicode"), QStringLiteral("st"),
                                            QStringLiteral("st-256color")};
    for (const QString& name : {identity.wmClass, identity.wmInstance}) {
        if (primaryOnly.contains(name.toLower()))
            return TerminalPaste::primarySelection;
    }
    return TerminalPaste::clipboardChord;
}

} // namespace talvenor
