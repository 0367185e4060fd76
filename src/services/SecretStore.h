#pragma once

// The program's secrets (the account session, the vendors' API keys) as items of the
// desktop keyring under the service "io.talvenor.app". Stateless; main thread. Every
// operation is a task the caller awaits: the keyring answers when it answers, and the
// event loop keeps turning meanwhile.
// Nothing here logs a secret, and nothing ever falls back to a file.

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace talvenor::SecretStore {

inline const QString service = QStringLiteral("io.talvenor.app");

// The stored text, or none (no item, unreadable bytes, or no keyring).
QCoro::Task<std::optional<QString>> read(QString account);
// Stores the text trimmed of white space; a blank text deletes the item. True on success.
QCoro::Task<bool> write(QString secret, QString account);
// True on success and when there was no such item.
QCoro::Task<bool> remove(QString account);

// False once an operation found no usable keyring (until one succeeds again): the sign-in
// prompt says so. The first such failure is logged once per process. Any thread.
bool keyringUsable();

} // namespace talvenor::SecretStore
