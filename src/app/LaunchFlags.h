#pragma once

#include <QStringList>

namespace talvenor {

// Test launches that run without a user: no hot keys, update checks, meeting
// detector, first-run guide or permission prompts.
struct LaunchFlags {
    bool isFloaterPreview = false;
    bool isMeetingMicTest = false;
    bool isMeetingFileTest = false;
    bool isHeadless = false;

    // Only an argument equal to a flag counts ("--floaterPreview" or "-floaterPreview=1" do not).
    static LaunchFlags fromArguments(const QStringList& arguments);
    // The process's flags, read once from its arguments on first use.
    static const LaunchFlags& process();
    // Replaces the process's flags (tests).
    static void overrideForTesting(const LaunchFlags& flags);
};

} // namespace talvenor
