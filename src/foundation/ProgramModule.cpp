#include "foundation/ProgramModule.h"

#include <QCoreApplication>
#include <QFile>

#include <dlfcn.h>

namespace talvenor {

ProgramModule::ProgramModule(QString path) : path_(std::move(path)) {}

QFunctionPointer ProgramModule::resolve(const char* symbol, QString* error)
{
    std::lock_guard guard(lock_);
    if (!tried_) {
        tried_ = true;
        // Every symbol at once: a module that cannot be completed fails here, with its
        // reason, rather than ending the process at its first call. Local, so that its
        // libraries never answer for the program's own symbols.
        handle_ = ::dlopen(QFile::encodeName(path_).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            loadError_ = QString::fromLocal8Bit(::dlerror());
    }
    if (!handle_) {
        if (error)
            *error = loadError_;
        return nullptr;
    }
    ::dlerror();
    auto function = reinterpret_cast<QFunctionPointer>(::dlsym(handle_, symbol));
    if (!function && error)
        *error = QStringLiteral("%1: no %2").arg(path_, QString::fromLatin1(symbol));
    return function;
}

QString ProgramModule::besideProgram(const QString& fileName)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + fileName;
}

} // namespace talvenor
