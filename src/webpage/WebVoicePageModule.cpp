// The voice page as a module the program loads with its first phone page: the web engine,
// Qt Quick beneath it and the graphics stack they bring are mapped only once an account
// with calls needs the page, never at start.

#include "webpage/WebVoicePage.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

extern "C" Q_DECL_EXPORT talvenor::VoicePage* talvenor_make_web_voice_page(int kind,
                                                                           const std::optional<QString>* library,
                                                                           QObject* client)
{
    // The page is a hidden 2×2 window: drawn in software, it needs no OpenGL in this process.
    static const bool software = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    Q_UNUSED(software);
    return new talvenor::WebVoicePage(talvenor::VoicePageKind(kind), library ? *library : std::nullopt, client,
                                      talvenor::WebVoicePage::Sources{});
}
