/*
 * Turns the command line into launch flags and caches one set for the process. An override made
 * before the first process() call keeps the arguments from being read.
 */
#include "app/LaunchFlags.h"

#include <QCoreApplication>

#include <optional>

namespace talvenor {

namespace {
std::optional<LaunchFlags>& cached()
{
    static std::optional<LaunchFlags> flags;
    return flags;
}
} // namespace

LaunchFlags LaunchFlags::fromArguments(const QStringList& arguments)
{
    LaunchFlags f;
    f.isFloaterPreview = arguments.contains(QStringLiteral("-floaterPreview"));
    f.isMeetingMicTest = arguments.contains(QStringLiteral("-meetingMicTest"));
    f.isMeetingFileTest = arguments.contains(QStringLiteral("-meetingFileTest"));
    f.isHeadless = f.isFloaterPreview || f.isMeetingMicTest || f.isMeetingFileTest;
    return f;
}

const LaunchFlags& LaunchFlags::process()
{
    auto& flags = cached();
    // Without a QCoreApplication the argument list is empty, and a first call then fixes every
    // flag at false.
    if (!flags)
        flags = fromArguments(QCoreApplication::arguments());
    return *flags;
}

void LaunchFlags::overrideForTesting(const LaunchFlags& flags)
{
    cached() = flags;
}

} // namespace talvenor
