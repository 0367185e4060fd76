#pragma once

// Watches the focused field after dictated text landed in it, for a word the user corrects
// by hand. It only reads the field: nothing it sees is kept beyond the watch, logged or sent.
// Main thread, except the accessibility reads, which run on its own worker so that a slow
// application never stalls the main thread.

#include "foundation/Clock.h"
#include "foundation/SerialQueue.h"
#include "platform/TextDesktop.h"
#include "text/ApplicationClasses.h"
#include "text/WordFixFinder.h"

#include <functional>
#include <memory>
#include <optional>

namespace talvenor {

class WordFixWatcher {
public:
    WordFixWatcher();
    ~WordFixWatcher();
    WordFixWatcher(const WordFixWatcher&) = delete;
    WordFixWatcher& operator=(const WordFixWatcher&) = delete;

    // Where a found correction goes; called on the main thread after the watch ended.
    std::function<void(const WordFix&)> onFix;
    // The user's words, read when a value is judged; none means no words.
    std::function<std::vector<CustomWord>()> knownWords;

    // Ends any running watch and starts a new one for `inserted` in `element`.
    void watch(const QString& inserted, std::shared_ptr<AccessibleElement> element);
    // Ends any running watch; safe at any time.
    void stop();
    int generation() const;
    bool isWatching() const;
    // Waits for the worker's reads in flight and hands their results on (tests).
    void finishReads();

    // Whether a word is an ordinary word of the text's language (spell checker), or, with no
    // usable language, whether it does not begin with a capital letter.
    static WordFixFinder::RegularWordTest regularWordCheck(const QString& text);

private:
    struct State;
    std::shared_ptr<State> d;
};

} // namespace talvenor
