#pragma once

// The account's stored session token, as saved at sign-in and forgotten at sign-out.
// Readers take it afresh each time they need it and never keep or log it.
// The program installs the keyring-backed session store (services/KeychainService);
// tests install their own or use the in-memory holder.

#include <QMutex>
#include <QString>

#include <optional>

namespace talvenor {

class SessionTokenStore {
public:
    virtual ~SessionTokenStore() = default;

    // The stored token, or none before any sign-in and after sign-out.
    virtual std::optional<QString> sessionToken() const = 0;

    // The process-wide store.
    static SessionTokenStore& shared();
    // Installs `store` as the process-wide one (not owned); nullptr restores the default.
    static void install(SessionTokenStore* store);

    // Whether `token` may be used at all: not empty and without control characters. A token
    // travels in request headers, where a line break would start a header of its own; one
    // that fails is refused wherever it is read or stored.
    static bool isUsable(const QString& token);

    // A number that changes at every sign-in and sign-out, in whichever store. Work for the
    // account notes it when it starts and drops its answer when it changed meanwhile: an
    // answer for the session that ended never lands in the next one, nor with nobody.
    static quint64 session();
    // Stores call it after every save and clear.
    static void sessionChanged();
};

// Keeps the token in memory only. Thread-safe.
class InMemorySessionTokenStore final : public SessionTokenStore {
public:
    std::optional<QString> sessionToken() const override;
    // Refuses (returns false, keeps what was stored) a token that is not usable.
    bool saveSession(const QString& token);
    void clearSession();

private:
    mutable QMutex lock_;
    std::optional<QString> token_;
};

} // namespace talvenor
