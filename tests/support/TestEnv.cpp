#include "support/TestEnv.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Paths.h"

#include <QDir>
#include <QFile>

namespace talvenor::test {

TestEnv::TestEnv() : oldHome_(qgetenv("HOME"))
{
    qputenv("HOME", dir_.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
    qputenv("XDG_STATE_HOME", dir_.filePath("state").toUtf8());
    qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
    resetDefaults();
}

TestEnv::~TestEnv()
{
    qputenv("HOME", oldHome_);
}

void TestEnv::resetDefaults()
{
    const QString file = Paths::configDir() + QStringLiteral("/defaults.json");
    QFile::remove(file);
    DefaultsStore::resetStandard(file);
}

} // namespace talvenor::test
