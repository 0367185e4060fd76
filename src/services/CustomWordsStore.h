#pragma once

// The user's custom vocabulary: kept in the settings store, published to the views, replaced
// by the account's list on request, and saved to the account 0.4 s after the last change.
// Main thread.

#include "foundation/Lifetime.h"
#include "foundation/Published.h"
#include "text/StreamingTypes.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace talvenor {

class APIService;

class CustomWordsStore {
public:
    using Normalizer = std::function<std::vector<CustomWord>(const std::vector<CustomWord>&)>;

    static inline const QString defaultsKey = QStringLiteral("customWords");
    static constexpr double saveDelaySeconds = 0.4;
    static inline const QString loadFailedMessage = QStringLiteral("Could not load your words from the account.");
    static inline const QString saveFailedMessage =
        QStringLiteral("Not saved to your account. It will be used on this computer.");

    // The process-wide store: signed in per the account session, saving to the service host.
    static CustomWordsStore& shared();
    // Reads the stored list at once. `isSignedIn` and `serviceHost` are asked at each change.
    CustomWordsStore(std::function<bool()> isSignedIn, std::function<QUrl()> serviceHost);
    ~CustomWordsStore();

    Published<std::vector<CustomWord>> words{{}};
    Published<std::optional<QString>> syncError{std::nullopt};

    // `heardAs`: spellings separated by ",".
    void add(const QString& word, const QString& heardAs);
    // Updates the entry with the same word ignoring case, or adds one.
    void learn(const QString& word, const QString& heardAs);
    void remove(const CustomWord& word);
    // When signed in and given a client: loads the account's list in place of the local one.
    void refreshFromAccount(APIService* api);

    // How lists are cleaned and bounded before they are kept: the text core's rules unless
    // replaced (tests); an empty function restores them.
    static void setNormalizer(Normalizer normalizer);
    static std::vector<CustomWord> normalized(const std::vector<CustomWord>& list);

    // The stored form: [{"word", "heardAs"}]; nothing when any record lacks a key.
    static QByteArray encode(const std::vector<CustomWord>& list);
    static std::optional<std::vector<CustomWord>> decode(const QByteArray& data);

private:
    void update(std::vector<CustomWord> list);
    void persistLocally();

    std::function<bool()> isSignedIn_;
    std::function<QUrl()> serviceHost_;
    std::shared_ptr<bool> pendingSave_; // the pending save's cancel flag
    Lifetime lifetime_;
};

} // namespace talvenor
