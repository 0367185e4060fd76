// The voice page as a module the program loads with its first phone page: the web engine,
// Qt Quick beneath it and the graphics stack they bring are mapped only once an account
// with calls needs the page, never at start.

#include "webpage/WebVoicePage.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>

// Qt's own setter of the context every OpenGL context of the process shares with; the
// application sets it at its start only when asked to, which would load the graphics stack
// for every user.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

extern "C" Q_DECL_EXPORT talvenor::VoicePage* talvenor_make_web_voice_page(int kind,
                                                                           const std::optional<QString>* library,
                                                                           QObject* client)
{
    // The page is a hidden 2×2 window: drawn in software, it needs no OpenGL in this process.
    static const bool software = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // The web engine reads the shared context as it starts, and arriving after the
        // application it finds none and crashes: give it one now, with the first page.
        if (!QOpenGLContext::globalShareContext()) {
            auto* shared = new QOpenGLContext(qApp);
            shared->create();
            qt_gl_set_global_share_context(shared);
            QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        }
        return true;
    }();
    Q_UNUSED(software);
    return new talvenor::WebVoicePage(talvenor::VoicePageKind(kind), library ? *library : std::nullopt, client,
                                      talvenor::WebVoicePage::Sources{});
}
