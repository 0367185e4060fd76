/*
 * Keeps a list of words and the spellings they are heard as in memory, in the settings store and
 * in the signed-in account. Edits meet in update(), which publishes the list, writes it locally
 * and, when signed in, starts a delayed save that a later signed-in edit cancels.
 * refreshFromAccount() goes the other way and puts the account's list over the local one without
 * sending it back. Both run as detached coroutines, so they test the lifetime token after a wait
 * before touching the store, and compare the session number taken at their start.
 */
#include "services/CustomWordsStore.h"

#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/ServiceHost.h"
#include "foundation/SessionTokenStore.h"
#include "services/APIService.h"
#include "services/AuthService.h"
#include "services/HttpExchange.h"
#include "text/CustomWordReplacer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <coroutine>


namespace talvenor {

namespace {

CustomWordsStore::Normalizer defaultNormalizer()
{
    return [](const std::vector<CustomWord>& list) { return CustomWordReplacer::normalized(list); };
}

// Returned by reference so that setNormalizer() can replace the function in place; the change
// reaches every store in the process.
CustomWordsStore::Normalizer& normalizer()
{
    static CustomWordsStore::Normalizer fn = defaultNormalizer();
    return fn;
}

void log(const QString& text)
{
    Log::write(QStringLiteral("[CustomWords] ") + text);
}

// Builds the text for the log: a status of 503 becomes "The service answered 503.", and an
// exception of another type falls back to its own what().
QString describe(const std::exception& e)
{
    if (auto api = dynamic_cast<const APIServiceError*>(&e)) {
        switch (api->kind) {
        case APIServiceError::Kind::httpError: return QStringLiteral("The service answered %1.").arg(api->status);
        case APIServiceError::Kind::graphqlError: return api->message;
        case APIServiceError::Kind::invalidURL: return QStringLiteral("The service address is not valid.");
        case APIServiceError::Kind::invalidResponse: return QStringLiteral("The service gave no HTTP answer.");
        case APIServiceError::Kind::parseError: return QStringLiteral("The service's answer could not be read.");
        }
    }
    return QString::fromUtf8(e.what());
}

// Lets a coroutine wait on the shared clock. Zero or negative seconds continue at once without
// suspending; otherwise the clock's callback resumes the coroutine, whose frame must still exist
// then.
struct ClockWait {
    double seconds;
    bool await_ready() const noexcept { return seconds <= 0; }
    void await_suspend(std::coroutine_handle<> waiting) const
    {
        Clock::shared().after(seconds, [waiting] { waiting.resume(); });
    }
    void await_resume() const noexcept {}
};

} // namespace

void CustomWordsStore::setNormalizer(Normalizer fn)
{
    // Calling an empty std::function throws, so the default takes its place here and normalized()
    // can call without a test.
    normalizer() = fn ? std::move(fn) : defaultNormalizer();
}

std::vector<CustomWord> CustomWordsStore::normalized(const std::vector<CustomWord>& list)
{
    return normalizer()(list);
}

QByteArray CustomWordsStore::encode(const std::vector<CustomWord>& list)
{
    QJsonArray array;
    for (const CustomWord& w : list) {
        QJsonObject o;
        o.insert(QStringLiteral("word"), w.word);
        o.insert(QStringLiteral("heardAs"), QJsonArray::fromStringList(w.heardAs));
        array.append(o);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// One malformed entry rejects the whole list rather than being skipped, which lets the constructor
// set the stored form aside intact. An empty array is valid and gives an empty list.
std::optional<std::vector<CustomWord>> CustomWordsStore::decode(const QByteArray& data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isArray())
        return std::nullopt;
    std::vector<CustomWord> list;
    for (const QJsonValue& item : document.array()) {
        const QJsonObject o = item.toObject();
        const QJsonValue word = o.value(QLatin1String("word"));
        const QJsonValue heardAs = o.value(QLatin1String("heardAs"));
        if (!item.isObject() || !word.isString() || !heardAs.isArray())
            return std::nullopt;
        QStringList spellings;
        for (const QJsonValue& s : heardAs.toArray()) {
            if (!s.isString())
                return std::nullopt;
            spellings << s.toString();
        }
        // Ids are not in the stored form, so each decode hands out new ones and an id held from an
        // earlier load matches nothing.
        list.push_back(CustomWord{QUuid::createUuid(), word.toString(), spellings});
    }
    return list;
}

CustomWordsStore& CustomWordsStore::shared()
{
    static CustomWordsStore store([] { return AuthService::shared().isAuthenticated.get(); },
                                  [] { return ServiceHost::webHost(); });
    return store;
}

CustomWordsStore::CustomWordsStore(std::function<bool()> isSignedIn, std::function<QUrl()> serviceHost)
    : isSignedIn_(std::move(isSignedIn)), serviceHost_(std::move(serviceHost))
{
    DefaultsStore& defaults = DefaultsStore::standard();
    // An absent value is a normal first start; only a value that is present but unreadable reaches
    // the copy below.
    if (!defaults.contains(defaultsKey))
        return;
    if (const auto data = defaults.data(defaultsKey)) {
        if (auto list = decode(*data)) {
            words = std::move(*list);
            return;
        }
    }
    // The list starts empty and the next change or account load writes over the stored
    // form: keep it where the user can find it.
    const QString copy = defaults.keepAside(defaultsKey);
    log(copy.isEmpty() ? QStringLiteral("The stored words could not be read; starting with none")
                       : QStringLiteral("The stored words could not be read; kept them as %1 and started with none")
                             .arg(copy));
}

CustomWordsStore::~CustomWordsStore()
{
    // Ends the token first, so a coroutine that wakes later sees the store is gone; the flag also
    // stops a save still in its delay.
    lifetime_.end();
    if (pendingSave_)
        *pendingSave_ = true;
}

void CustomWordsStore::add(const QString& word, const QString& heardAs)
{
    std::vector<CustomWord> list = words.get();
    // Empty parts are dropped but spaces stay: "a,, b" gives "a" and " b", which then go through
    // normalized().
    list.push_back(CustomWord{QUuid::createUuid(), word, heardAs.split(QLatin1Char(','), Qt::SkipEmptyParts)});
    update(normalized(list));
}

// Unlike add(), takes the heard text as one spelling and does not split it at commas when the word
// already exists.
void CustomWordsStore::learn(const QString& word, const QString& heardAs)
{
    std::vector<CustomWord> list = words.get();
    auto entry = std::find_if(list.begin(), list.end(),
                              [&](const CustomWord& w) { return w.word.toLower() == word.toLower(); });
    if (entry == list.end()) {
        add(word, heardAs);
        return;
    }
    // The newest capitalisation wins, even when the spelling is already known.
    entry->word = word;
    if (!heardAs.isEmpty()
        && std::none_of(entry->heardAs.begin(), entry->heardAs.end(),
                        [&](const QString& s) { return s.compare(heardAs, Qt::CaseInsensitive) == 0; })) {
        entry->heardAs << heardAs;
        // New spellings go to the end, so the oldest leave first: a, b, c, d, e plus f becomes b,
        // c, d, e, f.
        while (entry->heardAs.size() > 5)
            entry->heardAs.removeFirst();
    }
    update(normalized(list));
}

// Matches by id, not by text; an unknown id removes nothing, yet the list is still written and
// saved again.
void CustomWordsStore::remove(const CustomWord& word)
{
    std::vector<CustomWord> list;
    for (const CustomWord& w : words.get()) {
        if (w.id != word.id)
            list.push_back(w);
    }
    update(std::move(list));
}

void CustomWordsStore::persistLocally()
{
    DefaultsStore::standard().setData(defaultsKey, encode(words.get()));
}

void CustomWordsStore::update(std::vector<CustomWord> list)
{
    // Must come before persistLocally(), which encodes the published list and not the argument.
    words = list;
    persistLocally();
    if (!isSignedIn_())
        return;
    if (pendingSave_)
        *pendingSave_ = true;
    // Each save owns its flag, shared with the store. With edits at 0.0 s and 0.3 s, the first
    // wakes at 0.4 s, finds its flag set and stops; the second sends at 0.7 s.
    auto cancelled = std::make_shared<bool>(false);
    pendingSave_ = cancelled;
    // The lambda captures nothing and takes all it needs as parameters, because those are kept in
    // the coroutine frame while captures would go with the temporary lambda.
    [](CustomWordsStore* self, Lifetime::Token alive, std::shared_ptr<bool> cancelled, std::vector<CustomWord> list,
       QUrl host, quint64 session) -> QCoro::Task<void> {
        co_await ClockWait{saveDelaySeconds};
        // A change made for one account is never saved to the next one, nor sent signed out.
        if (*cancelled || !alive || SessionTokenStore::session() != session)
            co_return;
        // The list as it was when the change was made.
        APIService api(host);
        try {
            co_await api.saveCustomWords(list);
        } catch (const std::exception& e) {
            // The store may have been destroyed during the request, so the token is tested again
            // before self is used.
            if (!alive)
                co_return;
            self->syncError = saveFailedMessage;
            log(QStringLiteral("Save failed: ") + describe(e));
            co_return;
        }
        if (!alive)
            co_return;
        self->syncError = std::nullopt;
        log(QStringLiteral("Saved %1 to the account").arg(list.size()));
    }(this, lifetime_.token(), cancelled, std::move(list), serviceHost_(), SessionTokenStore::session());
}

// The client is borrowed, not owned: it has to outlive the load.
void CustomWordsStore::refreshFromAccount(APIService* api)
{
    if (!api || !isSignedIn_())
        return;
    [](CustomWordsStore* self, Lifetime::Token alive, APIService* api, quint64 session) -> QCoro::Task<void> {
        std::vector<CustomWord> fetched;
        // The account's list belongs to the session that asked for it: after a sign-out, or
        // under another account, it is not written into this computer's list.
        const auto sessionEnded = [&] {
            if (SessionTokenStore::session() == session && self->isSignedIn_())
                return false;
            log(QStringLiteral("Dropped the account's words: the session ended while they loaded"));
            return true;
        };
        try {
            fetched = co_await api->fetchCustomWords();
        } catch (const std::exception& e) {
            // The token is tested first because sessionEnded() reads the store through self. A
            // failure after a sign-out therefore shows no message.
            if (!alive || sessionEnded())
                co_return;
            self->syncError = loadFailedMessage;
            log(QStringLiteral("Load failed: ") + describe(e));
            co_return;
        }
        if (!alive || sessionEnded())
            co_return;
        self->words = fetched;
        // Writes directly instead of through update(), which would schedule a save of the list
        // just loaded.
        self->persistLocally();
        self->syncError = std::nullopt;
        log(QStringLiteral("Loaded %1 from the account").arg(fetched.size()));
    }(this, lifetime_.token(), api, SessionTokenStore::session());
}

} // namespace talvenor
