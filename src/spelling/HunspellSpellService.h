#pragma once

// The spell checker of this desktop: hunspell over the dictionaries installed on the
// machine (one language code per dictionary family, "en" for en_US.aff/en_US.dic), and
// CLD2 for the dominant language of a text. It lives in its own library so that only the
// program and the tests that spell-check link hunspell and CLD2.
//
// Thread-safe: the correction watcher asks from its worker while the main thread may ask
// too; each dictionary is opened on first use and kept, behind one lock.

#include "platform/SpellService.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace talvenor {

class HunspellSpellService final : public SpellService {
public:
    // Searches `directories` in order for dictionaries (an .aff beside a .dic); the first
    // dictionary found for a language is the one used, except that the language's own
    // region ("en_US" for "en") wins over other regions.
    explicit HunspellSpellService(QStringList directories = defaultDirectories());
    ~HunspellSpellService() override;

    QStringList languages() const override;
    std::optional<QString> dominantLanguage(const QString& text) const override;
    bool isCorrect(const QString& word, const QString& language) const override;

    // $DICPATH's folders, then the places Debian installs hunspell and myspell dictionaries.
    static QStringList defaultDirectories();
    // The dictionary used for `language`, as the path without its extension; empty when none.
    QString dictionaryFor(const QString& language) const;

private:
    struct Dictionary;
    Dictionary* open(const QString& language) const;

    QHash<QString, QString> paths_; // language code -> path without extension
    QStringList languages_;
    mutable std::mutex lock_;
    mutable QHash<QString, std::shared_ptr<Dictionary>> open_;
};

// Installs one for the process (main() calls it once).
void installHunspellSpellService();

} // namespace talvenor
