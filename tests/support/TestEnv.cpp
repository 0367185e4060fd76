/*
 * Gives a test process a throwaway home: the environment is pointed into a temporary directory
 * first, and the settings store is then rebuilt on a file there. Service addresses that are
 * already set are left alone, so a test can announce a fake server before construction.
 * resetDefaults() can be called again to go back to an empty store.
 */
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
    qputenv("XDG_RUNTIME_DIR", dir_.filePath("runtime").toUtf8());
    QDir().mkpath(dir_.filePath("runtime"));
    // The XDG rules ask for a runtime folder that only its owner can use.
    QFile::setPermissions(dir_.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Nothing a test does may reach a real host: without a fake, the service is a closed
    // loopback port.
    if (qEnvironmentVariableIsEmpty("TALVENOR_SERVICE_URL"))
        qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
    for (const char* vendor : {"TALVENOR_ANTHROPIC_URL", "TALVENOR_OPENAI_URL", "TALVENOR_XAI_URL", "TALVENOR_GEMINI_URL"}) {
        if (qEnvironmentVariableIsEmpty(vendor))
            qputenv(vendor, "https://127.0.0.1:9");
    }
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
