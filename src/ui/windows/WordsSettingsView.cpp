/*
 * Shows the custom words the user has taught dictation and lets them add and remove entries. Typed
 * text goes from the two fields through add() to the store; no row is changed here directly,
 * because the store's change callback schedules refresh(), which brings the texts, the checkbox
 * and the rows in line with the store, the account and the settings. The rows are rebuilt only
 * when the list differs from shown_. The store and the AppState are held by reference, so both
 * must outlive the view.
 */
#include "ui/windows/WordsSettingsView.h"

#include "app/AppState.h"
#include "foundation/Log.h"
#include "services/CustomWordsStore.h"
#include "ui/windows/AppOperations.h"
#include "ui/windows/SettingsForm.h"
#include "ui/windows/WindowLook.h"
#include "ui/windows/WindowSymbols.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>


namespace talvenor {

namespace WordsTab {

namespace {
// Separator_Space covers the no-break space and the wide spaces too. A tab is a control character
// in Unicode, hence its own test; line breaks match neither and so count as text.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}
} // namespace

QString introduction(bool signedIn)
{
    return signedIn ? QCoreApplication::translate("WordsSettingsView",
                                                  "Names and terms dictation gets wrong. Add your spelling and what it comes "
                                                  "out as. Dictation on every device signed in to your account writes your "
                                                  "spelling, and so do the notes of your calls and meetings.")
                    : QCoreApplication::translate("WordsSettingsView",
                                                  "Names and terms dictation gets wrong. Add your spelling and what it comes "
                                                  "out as, and the on-device engine writes your spelling. Signed in, cloud "
                                                  "dictation uses the list kept in your account.");
}

// Narrows a window from both ends. For space, tab, "Anna", line break, space (8 characters) begin
// stops at 2 and end at 7, which leaves "Anna" with its line break. In a text of blanks alone
// begin meets end and the result is empty.
QString trimmedBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// Decides both whether the Add button is enabled and whether add() does anything, so the two
// cannot disagree.
bool canAdd(const QString& word)
{
    return !trimmedBlanks(word).isEmpty();
}

// With "print pass" and "bring best" this gives "instead of print pass, bring best".
QString insteadOf(const WordsEntry& entry)
{
    if (entry.heardAs.isEmpty())
        return QString();
    return QCoreApplication::translate("WordsSettingsView", "instead of %1").arg(entry.heardAs.join(QStringLiteral(", ")));
}

// The caller owns just the adapter, which refers to the shared store. A view built on it keeps a
// reference, so the adapter has to live as long as the view.
std::unique_ptr<WordsTabStore> sharedStore()
{
    return std::make_unique<StoreWordsAdapter<CustomWordsStore>>(CustomWordsStore::shared());
}

} // namespace WordsTab

WordsSettingsView::WordsSettingsView(AppState& appState, WordsTabStore& store, QWidget* parent)
    : QWidget(parent), appState_(appState), store_(store)
{
    using namespace WindowLook;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* form = new QVBoxLayout(content);
    form->setSpacing(10);

    // 1. Input
    QVBoxLayout* input = SettingsForm::section(form, QString(), QStringLiteral("words.input"));
    intro_ = SettingsForm::explanation(QString(), QStringLiteral("words.intro"), content);
    intro_->setFont(WindowLook::font(12));
    input->addWidget(intro_);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // Builds one captioned field and puts it in the row. Both columns get stretch 1 and so share
    // the width left over by the button.
    const auto field = [&](const QString& caption, const QString& accessible, const QString& prompt, const QString& id) {
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        auto* title = new QLabel(caption, content);
        title->setFont(WindowLook::font(11, QFont::Medium));
        column->addWidget(title);
        auto* edit = new QLineEdit(content);
        name(edit, id, accessible);
        edit->setPlaceholderText(prompt);
        column->addWidget(edit);
        row->addLayout(column, 1);
        return edit;
    };
    word_ = field(tr("Spelling"), tr("Spelling"), QStringLiteral("e.g. VozadEdaz"), QStringLiteral("words.spelling"));
    heardAs_ = field(tr("Heard as (optional)"), tr("Heard as"), tr("e.g. print pass, bring best"),
                     QStringLiteral("words.heardAs"));
    addButton_ = new QPushButton(tr("Add"), content);
    name(addButton_, QStringLiteral("words.add"), tr("Add"));
    addButton_->setDefault(true);
    // Aligned to the bottom, so the button stands beside the edits and not beside their captions.
    row->addWidget(addButton_, 0, Qt::AlignBottom);
    input->addLayout(row);
    input->addWidget(SettingsForm::explanation(
        tr("Separate several with commas. Spaces do not matter: \"print pass\" also fixes \"PrintPass\". Without Heard as, "
           "cloud dictation only listens out for the word, which helps less."),
        QStringLiteral("words.hint"), content));
    syncError_ = SettingsForm::problem(QStringLiteral("words.syncError"), content);
    syncError_->setAccessibleName(tr("Words sync problem"));
    input->addWidget(syncError_);

    // Return in the spelling field only moves on; it never adds.
    word_->installEventFilter(this);
    heardAs_->installEventFilter(this);
    connect(word_, &QLineEdit::textChanged, this, [this] { addButton_->setEnabled(WordsTab::canAdd(word_->text())); });
    connect(addButton_, &QPushButton::clicked, this, [this] { add(); });

    // 2. Learning from fixes
    QVBoxLayout* learning = SettingsForm::section(form, QString(), QStringLiteral("words.learning"));
    learn_ = new QCheckBox(tr("Suggest words from my fixes"), content);
    name(learn_, QStringLiteral("words.learn"), learn_->text());
    // refresh() also sets this box, which emits toggled; the comparison keeps that from writing
    // the value straight back and publishing another change.
    connect(learn_, &QCheckBox::toggled, this, [this](bool on) {
        if (appState_.learnWordsFromFixes.get() != on)
            appState_.learnWordsFromFixes = on;
    });
    learning->addWidget(learn_);
    learning->addWidget(SettingsForm::explanation(
        tr("When you fix a name in text Talvenor just typed, it asks to add the name here. It reads only that text, and "
           "keeps nothing unless you click Add."),
        QStringLiteral("words.learnHint"), content));

    // 3. Your words
    QVBoxLayout* words = SettingsForm::section(form, tr("Your words"), QStringLiteral("words.list"));
    none_ = new QLabel(tr("None yet"), content);
    name(none_, QStringLiteral("words.none"), none_->text());
    makeSecondary(none_);
    words->addWidget(none_);
    list_ = new QVBoxLayout;
    list_->setSpacing(4);
    words->addLayout(list_);
    form->addStretch(1);

    // One callback serves the store, the app state and the account, because refresh() reads them
    // all anew and need not know which one changed.
    const auto changed = [this] { scheduleRefresh(); };
    subscriptions_ = store_.observe(changed);
    subscriptions_.push_back(appState_.objectWillChange.subscribe(changed));
    // Signing in or out changes the introduction, so the account is watched as well.
    for (Subscription& s : AccountReadings::observe(changed))
        subscriptions_.push_back(std::move(s));
    addButton_->setEnabled(false);
    // The introduction, the sync message and the rows have no content until this first pass.
    refresh();
}

// Members go in reverse order of declaration, so subscriptions_ is dropped before refreshOnce_,
// which the callbacks reach.
WordsSettingsView::~WordsSettingsView() = default;

// Installed on the two line edits alone. Return in the second field adds the word, the keypad's
// Enter counts as Return, and other keys go on to the edit unchanged.
bool WordsSettingsView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (watched == word_)
                heardAs_->setFocus(Qt::OtherFocusReason);
            else if (watched == heardAs_)
                add();
            // Consumed, so the key does not travel on to a surrounding dialog, where it could
            // press the default button a second time.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void WordsSettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    word_->setFocus(Qt::OtherFocusReason);
}

// Reached from the button and from Return in the second field. Return does not pass through the
// button's enabled state, so the word is checked again here. The texts go to the store untrimmed,
// and clearing word_ disables the button through textChanged. The focus returns to the spelling
// even when nothing was added.
void WordsSettingsView::add()
{
    if (WordsTab::canAdd(word_->text())) {
        store_.add(word_->text(), heardAs_->text());
        word_->clear();
        heardAs_->clear();
    }
    word_->setFocus(Qt::OtherFocusReason);
}

// Not a direct call to refresh(): a change may be published while a row's remove click is still
// being handled, and rebuildList() deletes that very button.
void WordsSettingsView::scheduleRefresh()
{
    refreshOnce_.schedule();
}

void WordsSettingsView::rebuildList()
{
    // takeAt() hands over the layout item but not its widget, so both are deleted; deleting the
    // item alone would leave the old row on screen.
    while (QLayoutItem* item = list_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int index = 0;
    for (const WordsEntry& entry : shown_) {
        auto* row = new QWidget;
        // Numbered from 0 again at each rebuild, so the name gives the position in the list and
        // not the identity of the word.
        row->setObjectName(QStringLiteral("words.row.%1").arg(index++));
        row->setAccessibleName(entry.word);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* word = new QLabel(entry.word, row);
        // Plain text, because a label would otherwise guess the format and could render a typed
        // spelling as rich text.
        word->setTextFormat(Qt::PlainText);
        word->setFont(WindowLook::font(12, QFont::Medium));
        word->setObjectName(QStringLiteral("words.word"));
        texts->addWidget(word);
        if (!entry.heardAs.isEmpty()) {
            auto* instead = new QLabel(WordsTab::insteadOf(entry), row);
            instead->setTextFormat(Qt::PlainText);
            instead->setFont(WindowLook::caption());
            WindowLook::makeSecondary(instead);
            instead->setObjectName(QStringLiteral("words.insteadOf"));
            texts->addWidget(instead);
        }
        line->addLayout(texts, 1);
        auto* remove = new QToolButton(row);
        WindowLook::name(remove, QStringLiteral("words.remove"), tr("Remove %1").arg(entry.word));
        remove->setToolTip(tr("Remove"));
        remove->setAutoRaise(true);
        remove->setIcon(WindowSymbols::icon(QStringLiteral("trash"), WindowLook::red(palette()), 14));
        remove->setProperty("symbol", QStringLiteral("trash"));
        // Captures a copy of the entry, since shown_ may be replaced while the button exists. The
        // row stays until the store reports the change.
        connect(remove, &QToolButton::clicked, this, [this, entry] { store_.remove(entry); });
        line->addWidget(remove);
        list_->addWidget(row);
    }
}

void WordsSettingsView::refresh()
{
    intro_->setText(WordsTab::introduction(AccountReadings::isAuthenticated()));
    const std::optional<QString> error = store_.syncError();
    syncError_->setVisible(error.has_value());
    syncError_->setText(error.value_or(QString()));
    learn_->setChecked(appState_.learnWordsFromFixes.get());
    const QList<WordsEntry> words = store_.words();
    // Changes that leave the words alone, such as a setting or a sign-in, keep the existing rows
    // and their focus. The count also catches rows that are out of step with an unchanged list.
    if (words != shown_ || list_->count() != words.size()) {
        shown_ = words;
        rebuildList();
    }
    none_->setVisible(shown_.isEmpty());
    addButton_->setEnabled(WordsTab::canAdd(word_->text()));
}

} // namespace talvenor
