#pragma once

// The microphone that dictation records from, persisted under "audioInputDeviceUID".
// Absent means: follow the system default input. Main thread.

#include "foundation/Published.h"

#include <QString>

#include <optional>

namespace talvenor {

class DefaultsStore;

class AudioInputSelection {
public:
    static inline const QString defaultsKey = QStringLiteral("audioInputDeviceUID");

    // `store` null: the process's settings store.
    explicit AudioInputSelection(DefaultsStore* store = nullptr);

    // Created on first use, alive for the whole process.
    static AudioInputSelection& shared();

    // Observers hear every assignment (also of an equal value) before it is persisted.
    class PreferredUID {
    public:
        const std::optional<QString>& get() const { return value_.get(); }
        operator const std::optional<QString>&() const { return value_.get(); }
        void set(std::optional<QString> uid);
        PreferredUID& operator=(std::optional<QString> uid)
        {
            set(std::move(uid));
            return *this;
        }
        Subscription subscribe(std::function<void(const std::optional<QString>&)> fn)
        {
            return value_.subscribe(std::move(fn));
        }
        Subscription onSet(std::function<void(const std::optional<QString>&)> fn) { return value_.onSet(std::move(fn)); }

    private:
        friend class AudioInputSelection;
        explicit PreferredUID(AudioInputSelection& owner, std::optional<QString> initial)
            : owner_(owner), value_(std::move(initial))
        {
        }
        AudioInputSelection& owner_;
        Published<std::optional<QString>> value_;
    };
    PreferredUID preferredUID;

    // The name of the device dictation will record from.
    QString currentName() const;
    // currentName() shortened for the microphone chip.
    QString shortName() const;
    static QString shortName(const QString& currentName);

private:
    DefaultsStore& store() const;
    DefaultsStore* store_;
};

} // namespace talvenor
