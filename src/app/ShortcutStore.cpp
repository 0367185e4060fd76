/*
 * Loads the user's shortcut choices from the settings, tells which shortcut is in force for an
 * action, and writes the choices back when they change. set() and reset() assign a whole new
 * mapping, and the handler registered in the constructor then persists it. An action missing from
 * the mapping reads as its default.
 */
#include "app/ShortcutStore.h"

#include "foundation/DefaultsStore.h"
#include "platform/VirtualKeys.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace talvenor {

KeyShortcut ShortcutStore::defaultShortcut(ShortcutAction action)
{
    if (action == ShortcutAction::stream)
        return KeyShortcut(49, {ModifierMask::optionKey, ModifierMask::shiftKey});
    return KeyShortcut(49, {ModifierMask::optionKey});
}

ShortcutStore& ShortcutStore::shared()
{
    static ShortcutStore store;
    return store;
}

ShortcutStore::ShortcutStore(DefaultsStore* defaults) : shortcuts(Mapping{}, &objectWillChange), defaults_(defaults)
{
    // What was loaded is not written back; only later assignments are.
    if (const auto data = this->defaults().data(key)) {
        if (auto mapping = decode(*data))
            shortcuts.set(std::move(*mapping));
    }
    // The handler captures this, so the store must stay at one address; the class cannot be
    // copied.
    persistence_ = shortcuts.onSet([this](const Mapping&) { persist(); });
}

DefaultsStore& ShortcutStore::defaults() const
{
    return defaults_ ? *defaults_ : DefaultsStore::standard();
}

KeyShortcut ShortcutStore::shortcut(ShortcutAction action) const
{
    const Mapping& mapping = shortcuts.get();
    if (auto it = mapping.find(action); it != mapping.end())
        return it->second;
    return defaultShortcut(action);
}

std::optional<ShortcutAction> ShortcutStore::conflict(const KeyShortcut& candidate, ShortcutAction excluding) const
{
    for (ShortcutAction action : ShortcutActions::allCases) {
        // Compares the shortcuts in force, defaults included: with nothing stored, code 49 with
        // optionKey offered for stream returns paste.
        if (action != excluding && shortcut(action) == candidate)
            return action;
    }
    return std::nullopt;
}

void ShortcutStore::set(const KeyShortcut& shortcut, ShortcutAction action)
{
    // Edited as a copy, because the assignment to shortcuts is what triggers persist().
    Mapping mapping = shortcuts.get();
    mapping[action] = shortcut;
    shortcuts = std::move(mapping);
}

void ShortcutStore::reset(ShortcutAction action)
{
    Mapping mapping = shortcuts.get();
    // Erased rather than set to the default, so that encode() writes no member for it and
    // shortcut() falls back to the default.
    mapping.erase(action);
    shortcuts = std::move(mapping);
}

QByteArray ShortcutStore::encode(const Mapping& mapping)
{
    QJsonObject object;
    for (const auto& [action, shortcut] : mapping)
        object.insert(ShortcutActions::rawValue(action), shortcut.toJson());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ShortcutStore::Mapping> ShortcutStore::decode(const QByteArray& data)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // An empty object passes and gives an empty mapping, which leaves both defaults in force.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    Mapping mapping;
    // Every member must be a shortcut, also one we then skip: a value that does not
    // decode as a whole is not used at all.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto shortcut = KeyShortcut::fromJson(it.value());
        if (!shortcut)
            return std::nullopt;
        // A valid shortcut under an unknown name is left out of the mapping, so the next persist()
        // drops it from the stored data.
        if (const auto action = ShortcutActions::fromRawValue(it.key()))
            mapping[*action] = *shortcut;
    }
    return mapping;
}

void ShortcutStore::persist()
{
    defaults().setData(key, encode(shortcuts.get()));
}

} // namespace talvenor
