#include "platform/HotKeyBackend.h"
#include "platform/linux/X11HotKeyBackend.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    talvenor::X11HotKeyBackend hotKeys;
    talvenor::HotKeyBackend::setShared(&hotKeys);
    const int result = 0;
    talvenor::HotKeyBackend::setShared(nullptr);
    return result;
}
