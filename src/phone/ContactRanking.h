#pragma once

// The people the user may call: the matching key of a phone number, the contacts'
// display order, and the ranking of recent callers into a short list of suggestions.
// Pure functions of their arguments and the user's locale; any thread.

#include "services/APIService.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace talvenor {

// One suggested person, identified by its number.
struct SuggestedPerson {
    QString number;              // the number of this person's most recent call
    std::optional<QString> name; // the matching contact's name, none when empty or unmatched
    int calls = 0;               // recent calls with this person
    QDateTime lastAt;            // this person's most recent call
    QString reason;              // the short line under the name
    bool operator==(const SuggestedPerson&) const = default;
};

namespace ContactRanking {

inline constexpr int maxSuggestions = 6;

// The numeric characters of `number` (any script's digits), the last 8 of them when more.
QString contactKey(const QString& number);

// The first contact (in the given order) whose number has the key of `number`; its name
// when present and not empty. An empty key matches nobody.
std::optional<QString> contactName(const QString& number, const std::vector<APIService::Contact>& contacts);

// Ascending by display name (the name, or the number when the name is empty), without
// regard to case, by the user's locale; equal names keep their order.
void sortContacts(std::vector<APIService::Contact>& contacts);

// `at` told relative to `now` in the locale's abbreviated units ("2 days ago").
QString relativeTime(const QDateTime& at, const QDateTime& now);

// Every person of the recent calls with their score, best first.
struct ScoredPerson {
    double score = 0;
    SuggestedPerson person;
};
std::vector<ScoredPerson> scoreRecentCallers(const std::vector<APIService::RecentCall>& calls,
                                             const std::vector<APIService::Contact>& contacts, const QDateTime& now);

// At most six suggestions, best first.
std::vector<SuggestedPerson> rankSuggested(const std::vector<APIService::RecentCall>& calls,
                                           const std::vector<APIService::Contact>& contacts, const QDateTime& now);

} // namespace ContactRanking

} // namespace talvenor
