// A small text window for delivery tests: it takes the focus, keeps its accessibility
// on, and prints its whole text on every change ("TEXT " + the text as JSON).

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QPlainTextEdit edit;
    edit.setWindowTitle(QStringLiteral("Talvenor text target"));
    edit.resize(600, 300);
    const auto report = [&edit] {
        const QByteArray json = QJsonDocument(QJsonArray{edit.toPlainText()}).toJson(QJsonDocument::Compact);
        std::printf("TEXT %s\n", json.constData());
        std::fflush(stdout);
    };
    QObject::connect(&edit, &QPlainTextEdit::textChanged, report);
    edit.show();
    QTimer::singleShot(0, [&] {
        edit.activateWindow();
        edit.setFocus();
        std::printf("READY %lld\n", qint64(QCoreApplication::applicationPid()));
        std::fflush(stdout);
    });
    return app.exec();
}
