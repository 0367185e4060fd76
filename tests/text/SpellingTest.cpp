// The desktop's spell checker: hunspell over the dictionaries installed by scripts/setup,
// CLD2's guess of a text's language, and the word test the correction watcher builds on
// them, including the rule used when no dictionary fits.

#include "spelling/HunspellSpellService.h"
#include "text/WordFixWatcher.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;

class SpellingTest : public QObject {
    Q_OBJECT
private slots:
    // QTest runs this after each data row too. regularWordCheck() installs a pointer to a service
    // on its own stack, so the pointer has to be cleared before a later test can reach for the
    // process-wide service.
    void cleanup() { SpellService::install(nullptr); }

    void installedEnglishDictionary()
    {
        HunspellSpellService spell;
        QVERIFY(spell.languages().contains("en"));
        // The answer is the path without its ending, which stands for the .aff and the .dic file
        // together. The test needs the system's en_US dictionary in this place.
        QCOMPARE(spell.dictionaryFor("en"), QStringLiteral("/usr/share/hunspell/en_US"));
    }

    void words_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("correct");
        QTest::newRow("an ordinary word") << "phone" << "en" << true;
        QTest::newRow("a misspelling") << "cubernetis" << "en" << false;
        QTest::newRow("a made-up word") << "xqzt" << "en" << false;
        QTest::newRow("trailing punctuation is no misspelling") << "noon." << "en" << true;
        QTest::newRow("an apostrophe inside") << "don't" << "en" << true;
        QTest::newRow("a hyphenated pair") << "well-known" << "en" << true;
        QTest::newRow("a misspelt half of a pair") << "well-knwon" << "en" << false;
        // Without a dictionary the answer is false, the same as for a misspelling, so a caller has
        // to ask dictionaryFor() to tell the two apart.
        QTest::newRow("no dictionary for the language") << "haus" << "de" << false;
        QTest::newRow("digits only") << "2024" << "en" << true;
    }
    void words()
    {
        QFETCH(QString, word);
        QFETCH(QString, language);
        QFETCH(bool, correct);
        HunspellSpellService spell;
        QCOMPARE(spell.isCorrect(word, language), correct);
    }

    void dominantLanguage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language"); // empty: none
        QTest::newRow("English") << "Please send the quarterly report to the whole team before the meeting tomorrow."
                                 << "en";
        QTest::newRow("German") << "Bitte schicken Sie den Bericht vor der Besprechung morgen an das ganze Team."
                                << "de";
        QTest::newRow("French") << "Veuillez envoyer le rapport à toute l'équipe avant la réunion de demain." << "fr";
        QTest::newRow("nothing") << "" << "";
    }
    void dominantLanguage()
    {
        QFETCH(QString, text);
        QFETCH(QString, language);
        HunspellSpellService spell;
        // value_or() turns "no language" into an empty string, which is what the row with the
        // empty text expects.
        QCOMPARE(spell.dominantLanguage(text).value_or(QString()), language);
    }

    void dictionariesFromTheFolders()
    {
        QTemporaryDir first, second;
        // Writes a minimal pair that Hunspell can load: the .aff names the encoding, and the .dic
        // starts with its word count, here 2, before the words.
        auto make = [](const QTemporaryDir& dir, const QString& name) {
            QFile aff(dir.filePath(name + ".aff"));
            QVERIFY(aff.open(QIODevice::WriteOnly));
            aff.write("SET UTF-8\n");
            aff.close();
            QFile dic(dir.filePath(name + ".dic"));
            QVERIFY(dic.open(QIODevice::WriteOnly));
            dic.write("2\nhund\nkatze\n");
        };
        // The first folder holds only the Austrian dictionary, so a search that simply took the
        // first match would answer de_AT for "de".
        make(first, "de_AT");
        make(second, "de_DE");
        make(second, "nl_NL");
        // An affix file without its word list is no dictionary.
        QFile lone(second.filePath("fr_FR.aff"));
        QVERIFY(lone.open(QIODevice::WriteOnly));
        lone.close();
        HunspellSpellService spell({first.path(), second.path()});
        // "de" is listed once although both folders have a German dictionary, and "fr" is absent
        // because its .aff stands alone.
        QCOMPARE(spell.languages(), (QStringList{"de", "nl"}));
        // The language's own region wins over one found earlier.
        QCOMPARE(spell.dictionaryFor("de"), second.filePath("de_DE"));
        QVERIFY(spell.isCorrect("katze", "de"));
        // "maus" is a real German word, so its refusal shows that the two-word list written above
        // is in use and not an installed dictionary.
        QVERIFY(!spell.isCorrect("maus", "de"));
        QVERIFY(spell.dictionaryFor("fr").isEmpty());
    }

    // The word test the watcher uses, with the dictionary and with none that fits.
    void regularWordCheck_data()
    {
        QTest::addColumn<bool>("dictionaries");
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("regular");
        QTest::newRow("English dictionary: a known word") << true << "Bill" << true;
        QTest::newRow("English dictionary: an unknown word") << true << "Kubernetes" << false;
        QTest::newRow("English dictionary: lower-case unknown") << true << "cubernetis" << false;
        QTest::newRow("no dictionary: a capitalised word is distinctive") << false << "Bill" << false;
        // The fallback goes by the capital: "Bill" is regular with the dictionary and not here,
        // while the misspelt "cubernetis" is the other way round.
        QTest::newRow("no dictionary: a lower-case word is ordinary") << false << "cubernetis" << true;
    }
    void regularWordCheck()
    {
        QFETCH(bool, dictionaries);
        QFETCH(QString, word);
        QFETCH(bool, regular);
        QTemporaryDir empty;
        // An empty folder gives a service without languages, whatever the machine has installed.
        HunspellSpellService spell(dictionaries ? HunspellSpellService::defaultDirectories() : QStringList{empty.path()});
        // regularWordCheck() is given only a text, so it can find this service only through the
        // process-wide one, which must be installed first.
        SpellService::install(&spell);
        const auto isRegular = WordFixWatcher::regularWordCheck(
            QStringLiteral("please deploy the new build to the cluster before the meeting today"));
        QCOMPARE(isRegular(word), regular);
    }
};

QTEST_GUILESS_MAIN(SpellingTest)
#include "SpellingTest.moc"
