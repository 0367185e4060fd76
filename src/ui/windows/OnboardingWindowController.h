#pragma once

namespace talvenor {

class AppState;

// The first-run guide. Its pages come with the onboarding issue; the check box that
// records "hasSeenOnboarding" is here already.
class OnboardingWindowController {
public:
    static AppState* appState;
    static void show();
    static int timesShown();
};

} // namespace talvenor
