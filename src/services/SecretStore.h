#pragma once

// The program's secrets (the account session, the vendors' API keys) as items of the
// desktop keyring under the service "io.talvenor.app". Stateless; any thread.
// Nothing here logs a secret, and nothing ever falls back to a file.

#include <QString>

#include <optional>

namespace talvenor::SecretStore {

inline const QString service = QStringLiteral("io.talvenor.app");

// The stored text, or none (no item, unreadable bytes, or no keyring).
std::optional<QString> read(const QString& account);
// Stores the text trimmed of white space; a blank text deletes the item. True on success.
bool write(const QString& secret, const QString& account);
// True on success and when there was no such item.
bool remove(const QString& account);

// False once an operation found no usable keyring (until one succeeds again): the sign-in
// prompt says so. The first such failure is logged once per process.
bool keyringUsable();

} // namespace talvenor::SecretStore
