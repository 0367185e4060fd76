// The yardstick for the start-up benchmark: the least a Qt Widgets program with a tray icon
// does before it is ready. It shows its icon and, once its event loop runs, writes
// "[Reference] Tray icon shown" to standard output; it runs until it is stopped.

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::darkBlue);
        painter.drawEllipse(2, 2, 18, 18);
    }
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setToolTip(QStringLiteral("Reference"));
    tray.show();
    QTimer::singleShot(0, &app, [] {
        std::printf("[Reference] Tray icon shown\n");
        std::fflush(stdout);
    });
    return app.exec();
}
