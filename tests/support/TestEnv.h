#pragma once

// A private home for one test process: HOME and the XDG folders point into a
// temporary directory, and the settings store starts empty there.

#include <QString>
#include <QTemporaryDir>

namespace talvenor::test {

class TestEnv {
public:
    TestEnv();
    ~TestEnv();

    QString home() const { return dir_.path(); }
    QString path(const QString& relative) const { return dir_.filePath(relative); }

    // A fresh, empty settings store (also the process-wide one).
    void resetDefaults();

private:
    QTemporaryDir dir_;
    QByteArray oldHome_;
};

} // namespace talvenor::test
