#pragma once

// One of the program's own libraries, installed beside the executable and opened the first
// time its feature is used: what it links (an encoder, a recogniser, a spell checker) is not
// mapped while the program starts and, for most users, never.
//
// Thread-safe: the first resolve opens the library under a lock; later calls only read.
// The library stays loaded until the process ends (objects it made may outlive any owner).

#include <QFunctionPointer>
#include <QString>

#include <mutex>

namespace talvenor {

class ProgramModule {
public:
    // `path` is the library's file; `besideProgram` makes one from a file name.
    explicit ProgramModule(QString path);
    ProgramModule(const ProgramModule&) = delete;
    ProgramModule& operator=(const ProgramModule&) = delete;

    // The function `symbol` of the library, opening it on the first call. Null when the
    // library is missing, does not load or lacks the symbol; `error` (if given) then says why.
    QFunctionPointer resolve(const char* symbol, QString* error = nullptr);

    const QString& path() const { return path_; }

    // `fileName` in the folder the running executable is in.
    static QString besideProgram(const QString& fileName);

private:
    QString path_;
    std::mutex lock_;
    void* handle_ = nullptr;
    bool tried_ = false;
    QString loadError_;
};

} // namespace talvenor
