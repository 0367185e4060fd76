// Every decision runs on the main thread; the worker only reads the field. Each step
// carries the generation it was started for and does nothing once a newer watch or a stop
// raised it, so no lock guards the watcher's own state. Worker work holds the element and
// plain values, never the watcher, so the watcher is always destroyed on the main thread.

#include "text/WordFixWatcher.h"

#include "foundation/Log.h"
#include "platform/SpellService.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace talvenor {

namespace {

constexpr double locateDelay = 0.8;
constexpr double locateRetryDelay = 0.6;
// Attempts are numbered from 0, so the first look comes after locateDelay and at most two more
// follow, each locateRetryDelay after a miss.
constexpr int locateAttempts = 3;
constexpr double pollInterval = 1.0;
// Longer than one poll interval, so a changed value normally has to be seen unchanged on two
// further polls before it is judged.
constexpr double stableFor = 1.5;
constexpr double watchFor = 120.0;
constexpr int longestValue = 60000;
const QString secureRole = QStringLiteral("AXSecureTextField");

void log(const QString& text)
{
    Log::write(QStringLiteral("WordFix"), text);
}

// Runs `fn` on the main thread from the event loop.
void onMain(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

struct Found {
    QString value;
    Utf16Range range;
};

// Finds the inserted text in the field: just before the caret, one character before it, or
// else its last occurrence. A password field is never read.
std::optional<Found> find(AccessibleElement& element, const QString& inserted)
{
    // Checked before the value is requested, by flag as well as by role and subrole.
    if (element.isSecure() || element.role() == secureRole || element.subrole() == secureRole)
        return std::nullopt;
    const std::optional<QString> value = element.value();
    if (!value || value->size() > longestValue)
        return std::nullopt;
    const int n = int(inserted.size());
    if (const auto selection = element.selectedTextRange()) {
        const int l = selection->location;
        // Selection and value are read separately and may disagree, so the offsets are checked
        // against the value's size before comparing.
        if (l - n >= 0 && value->size() >= l && QStringView(*value).mid(l - n, n) == inserted)
            return Found{*value, {l - n, n}};
        // Covers one character that followed the inserted text, such as a space.
        if (l - 1 - n >= 0 && value->size() >= l - 1 && QStringView(*value).mid(l - 1 - n, n) == inserted)
            return Found{*value, {l - 1 - n, n}};
    }
    const qsizetype at = value->lastIndexOf(inserted);
    if (at < 0)
        return std::nullopt;
    return Found{*value, {int(at), n}};
}

} // namespace

// State of one watch at a time, going from a delayed search to polling to judging. Timers and
// worker results hold it weakly, so queued work does not prolong its life.
struct WordFixWatcher::State : std::enable_shared_from_this<State> {
    SerialQueue queue{QStringLiteral("io.talvenor.wordfix")};
    // Set to null when the watcher is destroyed, so it is tested before each use.
    WordFixWatcher* owner = nullptr;
    int generation = 0;
    TimerToken pending; // the next locate attempt
    TimerToken timer;   // the poll
    // Set only once the text has been found; until then isWatching() is false.
    std::shared_ptr<AccessibleElement> element;
    // The field's value when the text was found; range indexes into this string, so the two must
    // be set together.
    QString before;
    Utf16Range range;
    QString inserted;
    double startedAt = Clock::shared().uptime();
    std::optional<QString> lastValue;
    // Empty until the value first differs from the one found, so an untouched field is never
    // judged.
    std::optional<double> stableSince;
    std::optional<QString> lastJudged;

    // Raising the generation makes results already queued by the worker stale, which cancelling
    // the timers alone would not do.
    void stop()
    {
        ++generation;
        pending.cancel();
        timer.cancel();
        element.reset();
        lastValue.reset();
        stableSince.reset();
        lastJudged.reset();
    }

    void locate(const QString& text, std::shared_ptr<AccessibleElement> target, int g, int attempt)
    {
        std::weak_ptr<State> weak = shared_from_this();
        queue.async([weak, text, target, g, attempt] {
            const std::optional<Found> found = find(*target, text);
            onMain([weak, text, target, g, attempt, found] {
                const auto self = weak.lock();
                if (!self || self->generation != g)
                    return;
                self->located(text, target, g, attempt, found);
            });
        });
    }

    void located(const QString& text, const std::shared_ptr<AccessibleElement>& target, int g, int attempt,
                 const std::optional<Found>& found)
    {
        if (found) {
            element = target;
            before = found->value;
            range = found->range;
            inserted = text;
            // Restarted here so that the watch limit does not include the time spent searching.
            startedAt = Clock::shared().uptime();
            // Seeding this with the found value keeps the first poll from being taken for an edit.
            lastValue = found->value;
            std::weak_ptr<State> weak = shared_from_this();
            timer = Clock::shared().every(pollInterval, nullptr, [weak, g] {
                if (const auto self = weak.lock())
                    self->look(g);
            });
            return;
        }
        if (attempt + 1 < locateAttempts) {
            std::weak_ptr<State> weak = shared_from_this();
            pending = Clock::shared().after(locateRetryDelay, [weak, text, target, g, attempt] {
                if (const auto self = weak.lock(); self && self->generation == g)
                    self->locate(text, target, g, attempt + 1);
            });
            return;
        }
        log(QStringLiteral("The dictated text was not found in the field; not watching"));
    }

    // Polls once: ends the watch when its time is up, otherwise reads the value on the worker and
    // passes it to judge() on the main thread. A read without a value ends the watch.
    void look(int g)
    {
        if (generation != g || !element)
            return;
        if (Clock::shared().uptime() - startedAt > watchFor) {
            stop();
            return;
        }
        std::weak_ptr<State> weak = shared_from_this();
        queue.async([weak, target = element, g] {
            // A field that turned into a password field is not read any more.
            const std::optional<QString> value = target->isSecure() ? std::nullopt : target->value();
            onMain([weak, g, value] {
                const auto self = weak.lock();
                if (!self || self->generation != g)
                    return;
                if (value)
                    self->judge(*value);
                else
                    self->stop();
            });
        });
    }

    void judge(const QString& value)
    {
        const double now = Clock::shared().uptime();
        // Any change restarts the wait, so half-typed corrections are not judged while the user
        // keeps editing.
        if (!lastValue || *lastValue != value) {
            lastValue = value;
            stableSince = now;
            return;
        }
        // The small tolerance keeps rounding in the subtraction from delaying the judgement by a
        // whole poll.
        if (!stableSince || now - *stableSince < stableFor - 1e-9)
            return;
        // Skips a value that is back to the original, and one already judged, which would
        // otherwise be compared again at every poll.
        if (value == before || lastJudged == value)
            return;
        lastJudged = value;
        const std::optional<QString> edited = WordFixFinder::editedRegion(before, range, value);
        // Text changed outside the inserted range gives no region; the watch goes on, and a later
        // value may still fit.
        if (!edited)
            return;
        std::vector<CustomWord> known;
        // Fetched for each judgement, so words added during the watch count.
        if (owner && owner->knownWords)
            known = owner->knownWords();
        const std::optional<WordFix> fix =
            WordFixFinder::fix(inserted, *edited, known, WordFixWatcher::regularWordCheck(inserted));
        if (!fix)
            return;
        log(QStringLiteral("Fixed by hand: \"") + fix->heardAs + QStringLiteral("\" -> \"") + fix->word
            + QStringLiteral("\""));
        // Ended before the callback, so a new watch started by the handler is not stopped here.
        stop();
        if (owner && owner->onFix)
            owner->onFix(*fix);
    }
};

WordFixWatcher::WordFixWatcher() : d(std::make_shared<State>())
{
    d->owner = this;
}

WordFixWatcher::~WordFixWatcher()
{
    // The state can briefly outlive the watcher when a callback on the stack holds it; with no
    // owner it calls nothing back.
    d->owner = nullptr;
    d->stop();
}

void WordFixWatcher::watch(const QString& inserted, std::shared_ptr<AccessibleElement> element)
{
    stop();
    if (inserted.trimmed().isEmpty() || !element)
        return;
    // Raised again after stop(), and captured by the timer so that a later watch or stop makes
    // this one do nothing.
    const int g = ++d->generation;
    element->setTimeout(0.4);
    std::weak_ptr<State> weak = d;
    d->pending = Clock::shared().after(locateDelay, [weak, inserted, element, g] {
        if (const auto self = weak.lock(); self && self->generation == g)
            self->locate(inserted, element, g, 0);
    });
}

void WordFixWatcher::stop()
{
    d->stop();
}

int WordFixWatcher::generation() const
{
    return d->generation;
}

void WordFixWatcher::finishReads()
{
    // The queue is serial, so an empty synchronous job returns only after the earlier reads have
    // finished. Their results are then waiting as posted calls, which the next line delivers at
    // once. Timers are not advanced.
    d->queue.sync([] {});
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
}

bool WordFixWatcher::isWatching() const
{
    return d->element != nullptr;
}

WordFixFinder::RegularWordTest WordFixWatcher::regularWordCheck(const QString& text)
{
    QStringList used;
    if (SpellService* spell = SpellService::current()) {
        const QStringList offered = spell->languages();
        const std::optional<QString> dominant = spell->dominantLanguage(text);
        if (dominant && offered.contains(*dominant)) {
            used << *dominant;
            // English is accepted beside another dominant language, so English words in such a
            // text do not look unusual.
            if (*dominant != QLatin1String("en") && offered.contains(QStringLiteral("en")))
                used << QStringLiteral("en");
        }
    }
    if (used.isEmpty()) {
        // Without a usable language the first letter decides: "cute" is ordinary, "Qt" is not.
        return [](const QString& word) {
            if (word.isEmpty())
                return true;
            const QList<uint> scalars = QStringView(word).toUcs4();
            return scalars.isEmpty() || !QChar::isUpper(char32_t(scalars.first()));
        };
    }
    return [used](const QString& word) {
        // Looked up on each call instead of being captured; with no service, every word counts as
        // unusual.
        SpellService* spell = SpellService::current();
        if (!spell)
            return false;
        // Lower-cased so that a capital at the start of a sentence does not affect the check.
        const QString lower = word.toLower();
        for (const QString& language : used) {
            if (spell->isCorrect(lower, language))
                return true;
        }
        return false;
    };
}

} // namespace talvenor
