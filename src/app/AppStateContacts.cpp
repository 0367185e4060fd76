// The account's contacts and the suggested people, as the call picker, the add-to-call
// panel and the meeting line's panel offer them.

#include "app/AppState.h"
#include "foundation/Clock.h"
#include "services/APIService.h"

namespace talvenor {

QString AppState::contactKey(const QString& number)
{
    return ContactRanking::contactKey(number);
}

std::optional<QString> AppState::contactName(const QString& number) const
{
    return ContactRanking::contactName(number, contacts.get());
}

std::vector<AppState::SuggestedPerson> AppState::rankSuggested(const std::vector<APIService::RecentCall>& calls,
                                                               const std::vector<APIService::Contact>& contacts,
                                                               const QDateTime& now)
{
    return ContactRanking::rankSuggested(calls, contacts, now);
}

void AppState::loadContacts()
{
    [](AppState* self, Lifetime::Token alive) -> QCoro::Task<void> {
        if (!alive || !self->apiService)
            co_return;
        APIService& api = *self->apiService;
        // Both requests are under way before either answer is awaited.
        QCoro::Task<std::vector<APIService::Contact>> contactsRequest = api.fetchContacts();
        QCoro::Task<std::vector<APIService::RecentCall>> callsRequest = api.fetchRecentCalls();

        std::optional<std::vector<APIService::Contact>> loaded;
        try {
            loaded = co_await std::move(contactsRequest);
        } catch (...) {
            // The list keeps what it had; a background load shows nothing.
        }
        if (loaded && alive) {
            ContactRanking::sortContacts(*loaded);
            self->contacts = std::move(*loaded);
            if (const std::optional<IncomingCall> call = self->incomingCall.get(); call && !call->name) {
                if (std::optional<QString> name = self->contactName(call->number))
                    self->incomingCall = IncomingCall{call->number, std::move(name)};
            }
        }

        std::optional<std::vector<APIService::RecentCall>> calls;
        try {
            calls = co_await std::move(callsRequest);
        } catch (...) {
        }
        if (calls && alive)
            self->suggestedPeople = rankSuggested(*calls, self->contacts.get(), Clock::shared().date());
    }(this, lifetime());
}

} // namespace talvenor
