#pragma once

// The desktop's spell checker and language guesser, as the correction watcher needs them:
// the languages it can check (codes such as "en"), the dominant language of a text, and
// whether a word holds a misspelling in one language. Thread-safe: the watcher asks from
// its worker.

#include <QString>
#include <QStringList>

#include <optional>

namespace talvenor {

class SpellService {
public:
    virtual ~SpellService() = default;
    virtual QStringList languages() const = 0;
    virtual std::optional<QString> dominantLanguage(const QString& text) const = 0;
    // True when the word holds no misspelling in `language`.
    virtual bool isCorrect(const QString& word, const QString& language) const = 0;

    // The installed service; none means no spell-check language is usable.
    static SpellService* current();
    static void install(SpellService* service);
};

} // namespace talvenor
