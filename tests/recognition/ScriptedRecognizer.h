#pragma once

// A stand-in for the recogniser library that follows a script: every decoding step takes the
// next scripted state (the stream's whole text since its last reset, and whether it is at an
// endpoint). It records what the engine does to it, including the misuse the real library
// does not forgive (feeding a finished stream, releasing a recogniser before its stream).

#include "recognition/StreamingRecognizer.h"

#include <QSet>
#include <QStringList>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace talvenor::test {

struct ScriptStep {
    QString text;
    bool endpoint = false;
};

class ScriptedWorld {
public:
    // Loading any encoder path in this set fails.
    QSet<QString> failingEncoders;

    void script(std::initializer_list<ScriptStep> steps);

    RecognizerLoader loader();

    // Inspection (thread-safe).
    QStringList loadedEncoders() const;
    int streamsCreated() const;
    int streamsAlive() const;
    int recognizersAlive() const;
    std::vector<float> fed() const;             // every sample fed, in order
    std::vector<int> blocks() const;            // sizes of the fed blocks
    QStringList events() const;                 // "feed 3", "finish", "reset", "decode", …
    int misuse() const;                         // feeding after finish, release order, …
    int remainingSteps() const;

private:
    friend class ScriptedRecognizer;
    friend class ScriptedStream;
    mutable std::mutex lock_;
    std::deque<ScriptStep> steps_;
    QStringList loaded_;
    int created_ = 0;
    int streamsAlive_ = 0;
    int recognizersAlive_ = 0;
    std::vector<float> fed_;
    std::vector<int> blocks_;
    QStringList events_;
    int misuse_ = 0;
};

} // namespace talvenor::test
