/*
 * Checks spelling with the hunspell dictionaries found on the machine and guesses a text's
 * language with CLD2. The constructor only records which dictionary path serves each language
 * code; open() loads a dictionary when isCorrect() first asks for it and keeps the result in
 * open_. Words arrive as UTF-16 and are converted to the dictionary's own encoding before hunspell
 * sees them. The loaded handles and converters are shared state, used under lock_.
 */
#include "spelling/HunspellSpellService.h"

#include "foundation/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <cld2/public/compact_lang_det.h>
#include <hunspell/hunspell.h>
#include <iconv.h>

#include <cerrno>

namespace talvenor {

namespace {

const QString kComponent = QStringLiteral("WordFix");

// "en_US" -> "en", "sr-Latn" -> "sr"; empty when the name does not start with a code.
QString languageOf(const QString& dictionaryName)
{
    const QString code = dictionaryName.section(QRegularExpression(QStringLiteral("[_-]")), 0, 0).toLower();
    if (code.size() < 2 || code.size() > 3)
        return {};
    for (const QChar c : code) {
        if (c < QLatin1Char('a') || c > QLatin1Char('z'))
            return {};
    }
    return code;
}

// The region a language is best checked in when several are installed.
bool isHomeRegion(const QString& code, const QString& dictionaryName)
{
    if (code == QLatin1String("en"))
        return dictionaryName == QLatin1String("en_US");
    // Builds names such as "de_DE" from "de". A language whose usual region has another code, such
    // as "sv" with "sv_SE", has no home region here, so its first dictionary found stays.
    return dictionaryName == code + QLatin1Char('_') + code.toUpper();
}

} // namespace

// One opened dictionary and the conversion of words into its encoding.
struct HunspellSpellService::Dictionary {
    Hunhandle* handle = nullptr;
    iconv_t converter = iconv_t(-1); // none: the dictionary is UTF-8

    ~Dictionary()
    {
        // iconv_t(-1) marks the absence of a converter and must not reach iconv_close().
        if (converter != iconv_t(-1))
            iconv_close(converter);
        if (handle)
            Hunspell_destroy(handle);
    }

    // The word in the dictionary's encoding; none when it cannot be written in it.
    std::optional<QByteArray> encode(const QString& word) const
    {
        QByteArray utf8 = word.toUtf8();
        if (converter == iconv_t(-1))
            return utf8;
        // The converter is reused for word after word, so this call first puts it back in its
        // initial state; a word that failed halfway would otherwise affect the next one.
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        // Four output bytes for each input byte, plus four, leave ample room in single-byte
        // encodings and keep the buffer non-empty for an empty word.
        QByteArray out(utf8.size() * 4 + 4, '\0');
        char* in = utf8.data();
        size_t inLeft = size_t(utf8.size());
        char* to = out.data();
        size_t outLeft = size_t(out.size());
        if (iconv(converter, &in, &inLeft, &to, &outLeft) == size_t(-1))
            return std::nullopt;
        // Cuts off the unused tail. "café" is 5 bytes in UTF-8, so the buffer has 24; ISO-8859-1
        // needs 4, which leaves 20 over, and 24 - 20 = 4 bytes remain.
        out.truncate(out.size() - int(outLeft));
        return out;
    }
};

QStringList HunspellSpellService::defaultDirectories()
{
    QStringList dirs;
    const QString dicPath = qEnvironmentVariable("DICPATH");
    // These folders go first, so for a given language their dictionaries win over the system's
    // unless only a later one is the home region.
    if (!dicPath.isEmpty())
        dirs << dicPath.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    dirs << QStringLiteral("/usr/share/hunspell") << QStringLiteral("/usr/share/myspell")
         << QStringLiteral("/usr/share/myspell/dicts");
    return dirs;
}

HunspellSpellService::HunspellSpellService(QStringList directories)
{
    // Tells for each code whether the path chosen so far is the home region. With en_GB found
    // first, a later en_US replaces it; a second en_US further on does not, because the entry is
    // already true.
    QHash<QString, bool> home;
    for (const QString& directory : directories) {
        const QFileInfoList affixes = QDir(directory).entryInfoList({QStringLiteral("*.aff")}, QDir::Files | QDir::Readable,
                                                                    QDir::Name);
        for (const QFileInfo& affix : affixes) {
            const QString base = affix.absolutePath() + QLatin1Char('/') + affix.completeBaseName();
            // An .aff file without a readable .dic beside it is passed over, leaving the language
            // open to a later folder.
            if (!QFileInfo(base + QStringLiteral(".dic")).isReadable())
                continue;
            const QString code = languageOf(affix.completeBaseName());
            if (code.isEmpty())
                continue;
            const bool isHome = isHomeRegion(code, affix.completeBaseName());
            if (!paths_.contains(code)) {
                languages_ << code;
                paths_.insert(code, base);
                home.insert(code, isHome);
            } else if (isHome && !home.value(code)) {
                paths_.insert(code, base);
                home.insert(code, true);
            }
        }
    }
}

HunspellSpellService::~HunspellSpellService() = default;

QStringList HunspellSpellService::languages() const
{
    return languages_;
}

QString HunspellSpellService::dictionaryFor(const QString& language) const
{
    return paths_.value(language);
}

std::optional<QString> HunspellSpellService::dominantLanguage(const QString& text) const
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty())
        return std::nullopt;
    bool reliable = false;
    const CLD2::Language language = CLD2::DetectLanguage(utf8.constData(), int(utf8.size()), true, &reliable);
    if (language == CLD2::UNKNOWN_LANGUAGE)
        return std::nullopt;
    const char* code = CLD2::LanguageCode(language);
    if (!code || !*code)
        return std::nullopt;
    // Codes with a region ("zh-TW") name the language by their first part.
    return QString::fromLatin1(code).section(QLatin1Char('-'), 0, 0);
}

// The caller must hold lock_, because this changes open_. Failures are stored too, as an entry
// with a null handle, so a missing or unusable dictionary is not tried again for each word. The
// returned pointer stays valid when the hash grows, since the hash holds shared pointers and
// entries are not removed.
HunspellSpellService::Dictionary* HunspellSpellService::open(const QString& language) const
{
    if (const auto found = open_.constFind(language); found != open_.constEnd())
        return found->get();
    auto dictionary = std::make_shared<Dictionary>();
    const QString base = paths_.value(language);
    if (!base.isEmpty()) {
        const QByteArray affix = QFile::encodeName(base + QStringLiteral(".aff"));
        const QByteArray words = QFile::encodeName(base + QStringLiteral(".dic"));
        dictionary->handle = Hunspell_create(affix.constData(), words.constData());
        if (dictionary->handle) {
            const QByteArray encoding = QByteArray(Hunspell_get_dic_encoding(dictionary->handle)).trimmed().toUpper();
            if (encoding != "UTF-8" && encoding != "UTF8") {
                dictionary->converter = iconv_open(encoding.constData(), "UTF-8");
                if (dictionary->converter == iconv_t(-1)) {
                    Log::write(kComponent, QStringLiteral("No conversion to the ") + QString::fromLatin1(encoding)
                                               + QStringLiteral(" dictionary of ") + language + QStringLiteral("; not used"));
                    Hunspell_destroy(dictionary->handle);
                    // Cleared so that the destructor does not destroy the handle a second time and
                    // isCorrect() sees the dictionary as unusable.
                    dictionary->handle = nullptr;
                }
            }
        }
    }
    open_.insert(language, dictionary);
    return dictionary.get();
}

bool HunspellSpellService::isCorrect(const QString& word, const QString& language) const
{
    // Held until the answer is ready, because the conversion and the spell call both work on the
    // shared dictionary.
    std::lock_guard guard(lock_);
    const Dictionary* dictionary = open(language);
    // Without a usable dictionary the answer is false for any word, the same as for a misspelling;
    // languages() tells which codes have a dictionary path.
    if (!dictionary || !dictionary->handle)
        return false;
    // A misspelling is looked for in the word's letter runs; punctuation around or between
    // them is never one.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, word);
    int start = 0;
    while (finder.toNextBoundary() != -1) {
        const int end = finder.position();
        const QString piece = word.mid(start, end - start);
        start = end;
        // Only a boundary that closes a word item is of interest; the stretches of spaces and
        // punctuation end without this flag. start has already moved on, so the next piece begins
        // in the right place.
        if (!(finder.boundaryReasons() & QTextBoundaryFinder::EndOfItem))
            continue;
        bool hasLetter = false;
        for (const QChar c : piece)
            hasLetter = hasLetter || c.isLetter();
        // Pieces without a letter, such as "2024", are not looked up. A word made only of such
        // pieces is therefore correct.
        if (!hasLetter)
            continue;
        const std::optional<QByteArray> encoded = dictionary->encode(piece);
        // A piece the dictionary's encoding cannot express counts as misspelled, and the first bad
        // piece settles the whole word.
        if (!encoded || Hunspell_spell(dictionary->handle, encoded->constData()) == 0)
            return false;
    }
    return true;
}

void installHunspellSpellService()
{
    // Static, so the object whose address is handed over lives on after this function returns.
    static HunspellSpellService service;
    SpellService::install(&service);
}

} // namespace talvenor
