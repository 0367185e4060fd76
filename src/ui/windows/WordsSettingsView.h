#pragma once

// The Words tab: the user's spellings of names and terms dictation gets wrong, each
// with what it comes out as. The list, its clean-up rules and its account sync belong
// to the custom words store; the tab collects input, hands it over as typed, lists the
// store's words and shows the store's sync message. Main thread.

#include "foundation/Published.h"
#include "ui/windows/NextTurnRefresh.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace talvenor {

class AppState;

// One listed word as the tab shows it.
struct WordsEntry {
    QUuid id;
    QString word;
    QStringList heardAs;
    bool operator==(const WordsEntry&) const = default;
};

// What the tab needs of the custom words store.
class WordsTabStore {
public:
    virtual ~WordsTabStore() = default;
    virtual QList<WordsEntry> words() const = 0;
    virtual std::optional<QString> syncError() const = 0;
    // The texts exactly as typed: the store splits, trims and limits them.
    virtual void add(const QString& word, const QString& heardAs) = 0;
    virtual void remove(const WordsEntry& entry) = 0;
    // Calls `changed` after every published change of the list or the message.
    virtual std::vector<Subscription> observe(std::function<void()> changed) = 0;
};

// Reaches a store shaped like the custom words store: published `words` (entries with
// `id`, `word`, `heardAs`) and `syncError`, `add(word, heardAs)`, `remove(entry)`.
template <typename Store>
class StoreWordsAdapter final : public WordsTabStore {
public:
    explicit StoreWordsAdapter(Store& store) : store_(store) {}

    QList<WordsEntry> words() const override
    {
        QList<WordsEntry> result;
        for (const auto& w : store_.words.get())
            result << WordsEntry{w.id, w.word, QStringList(w.heardAs.begin(), w.heardAs.end())};
        return result;
    }
    std::optional<QString> syncError() const override { return store_.syncError.get(); }
    void add(const QString& word, const QString& heardAs) override { store_.add(word, heardAs); }
    void remove(const WordsEntry& entry) override
    {
        for (const auto& w : store_.words.get()) {
            if (w.id == entry.id) {
                store_.remove(w);
                return;
            }
        }
    }
    std::vector<Subscription> observe(std::function<void()> changed) override
    {
        std::vector<Subscription> out;
        out.push_back(store_.words.onSet([changed](const auto&) { changed(); }));
        out.push_back(store_.syncError.onSet([changed](const auto&) { changed(); }));
        return out;
    }

private:
    Store& store_;
};

namespace WordsTab {
QString introduction(bool signedIn);
// The spelling with its spaces and tabs at both ends removed (line breaks stay).
QString trimmedBlanks(const QString& text);
bool canAdd(const QString& word);
// "instead of a, b", or empty without heard-as spellings.
QString insteadOf(const WordsEntry& entry);
// The process's custom words store, or one that holds nothing when this build has none.
std::unique_ptr<WordsTabStore> sharedStore();
} // namespace WordsTab

class WordsSettingsView : public QWidget {
    Q_OBJECT
public:
    WordsSettingsView(AppState& appState, WordsTabStore& store, QWidget* parent = nullptr);
    ~WordsSettingsView() override;

    void add();
    void refresh();
    QLineEdit* spellingField() const { return word_; }
    QLineEdit* heardAsField() const { return heardAs_; }
    QPushButton* addButton() const { return addButton_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rebuildList();
    void scheduleRefresh();

    AppState& appState_;
    WordsTabStore& store_;
    NextTurnRefresh refreshOnce_{this, [this] { refresh(); }};
    QList<WordsEntry> shown_;
    QLabel* intro_;
    QLineEdit* word_;
    QLineEdit* heardAs_;
    QPushButton* addButton_;
    QLabel* syncError_;
    QCheckBox* learn_;
    QLabel* none_;
    QVBoxLayout* list_;
    std::vector<Subscription> subscriptions_;
};

} // namespace talvenor
