/*
 * Checks how keyboard shortcuts for two actions are kept as one JSON object in the process-wide
 * defaults, and how they are read back. The tests put raw bytes under the store's key, or let the
 * store write them, then compare three views: the store's in-memory mapping, the shortcut it
 * answers for an action, and the bytes in the defaults. The mapping holds just what was set; an
 * action without an entry is answered with its default. Because the defaults are shared, they are
 * reset before each test and data row, and stored bytes must be in place before a ShortcutStore is
 * constructed.
 */
#include "app/ShortcutStore.h"
#include "foundation/DefaultsStore.h"
#include "platform/VirtualKeys.h"
#include "support/TestEnv.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace talvenor;

// QTest keeps table cells as meta-typed values, so the optional in the "expected" column of
// conflict_data has to be a known meta type. The macro specialises a global template and must stay
// outside the anonymous namespace below.
Q_DECLARE_METATYPE(std::optional<ShortcutAction>)

namespace {

// The paste default is 49 with this mask, which is 2048; the stream default adds shift, 512,
// giving the 2560 checked below.
constexpr quint32 option = ModifierMask::optionKey;
constexpr quint32 shift = ModifierMask::shiftKey;

// Gives an empty object both when nothing is stored and when the bytes are not a JSON object.
// Tests that must tell "{}" from a missing value therefore compare the raw bytes instead.
QJsonObject storedObject()
{
    const auto data = DefaultsStore::standard().data(ShortcutStore::key);
    if (!data)
        return {};
    return QJsonDocument::fromJson(*data).object();
}

// One stored entry as the store is expected to write it. JSON objects compare by member, so the
// order of the two fields does not matter.
QJsonObject member(int keyCode, int modifiers)
{
    return QJsonObject{{QStringLiteral("keyCode"), keyCode}, {QStringLiteral("carbonModifiers"), modifiers}};
}

} // namespace

class ShortcutStoreTest : public QObject {
    Q_OBJECT
private slots:
    // QTest calls this before each data row as well as each plain test, so no row sees what an
    // earlier one stored.
    void init() { env_.resetDefaults(); }

    void actionsHaveTheirRawValues()
    {
        // The raw values double as the member names in the stored JSON, so changing one would
        // orphan shortcuts already saved. The order of allCases matters too: conflict() answers
        // with the first match.
        QCOMPARE(ShortcutActions::allCases.size(), size_t(2));
        QCOMPARE(ShortcutActions::allCases[0], ShortcutAction::paste);
        QCOMPARE(ShortcutActions::rawValue(ShortcutAction::paste), QStringLiteral("paste"));
        QCOMPARE(ShortcutActions::id(ShortcutAction::stream), QStringLiteral("stream"));
        QCOMPARE(ShortcutActions::fromRawValue(QStringLiteral("stream")), ShortcutAction::stream);
        // Matching is exact: neither a different case nor a trailing space is forgiven.
        QCOMPARE(ShortcutActions::fromRawValue(QStringLiteral("Paste")), std::nullopt);
        QCOMPARE(ShortcutActions::fromRawValue(QStringLiteral("paste ")), std::nullopt);
    }

    void nothingStoredUsesTheDefaults()
    {
        ShortcutStore store;
        // The mapping stays empty although both actions have a shortcut: defaults are filled in on
        // lookup and never copied into the mapping.
        QVERIFY(store.shortcuts.get().empty());
        QCOMPARE(store.shortcut(ShortcutAction::paste), KeyShortcut(49, 2048));
        QCOMPARE(store.shortcut(ShortcutAction::stream), KeyShortcut(49, 2560));
        QCOMPARE(store.shortcut(ShortcutAction::paste).display(), QStringLiteral("Alt+Space"));
        QCOMPARE(store.shortcut(ShortcutAction::stream).display(), QStringLiteral("Alt+Shift+Space"));
        // Loading writes nothing.
        QVERIFY(!DefaultsStore::standard().contains(ShortcutStore::key));
    }

    void conflict_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<ShortcutAction>("excluding");
        QTest::addColumn<std::optional<ShortcutAction>>("expected");
        const std::optional<ShortcutAction> none;
        // Empty bytes in the first column mean that nothing is stored, so these rows run against
        // the defaults.
        QTest::newRow("paste default, excluding stream") << QByteArray() << 49u << option << ShortcutAction::stream
                                                         << std::optional(ShortcutAction::paste);
        // An action never conflicts with itself, so choosing its present shortcut again is
        // allowed.
        QTest::newRow("paste default, excluding paste") << QByteArray() << 49u << option << ShortcutAction::paste << none;
        QTest::newRow("stream default, excluding paste") << QByteArray() << 49u << (option | shift)
                                                         << ShortcutAction::paste << std::optional(ShortcutAction::stream);
        QTest::newRow("unused combination") << QByteArray() << 49u << 0u << ShortcutAction::stream << none;
        // Masks are compared whole: 2048 | 1 is 2049, which differs from the default's 2048 even
        // though the option bit is set in both.
        QTest::newRow("same key, other mask") << QByteArray() << 49u << (option | 0x1u) << ShortcutAction::stream << none;
        // With paste moved to key 96, its default combination is free again; a replaced default no
        // longer takes part.
        QTest::newRow("stored entry replaces the default")
            << QByteArray(R"({"paste":{"keyCode":96,"carbonModifiers":0}})") << 49u << option << ShortcutAction::stream
            << none;
        QTest::newRow("stored entry conflicts")
            << QByteArray(R"({"paste":{"keyCode":96,"carbonModifiers":0}})") << 96u << 0u << ShortcutAction::stream
            << std::optional(ShortcutAction::paste);
        // Both actions hold key 1 with mask 256 and stream is excluded, so paste is the answer;
        // the next row swaps the exclusion and gets stream.
        QTest::newRow("both equal: first in order wins")
            << QByteArray(R"({"paste":{"keyCode":1,"carbonModifiers":256},"stream":{"keyCode":1,"carbonModifiers":256}})")
            << 1u << 256u << ShortcutAction::stream << std::optional(ShortcutAction::paste);
        QTest::newRow("both equal, paste excluded")
            << QByteArray(R"({"paste":{"keyCode":1,"carbonModifiers":256},"stream":{"keyCode":1,"carbonModifiers":256}})")
            << 1u << 256u << ShortcutAction::paste << std::optional(ShortcutAction::stream);
    }
    void conflict()
    {
        QFETCH(QByteArray, stored);
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(ShortcutAction, excluding);
        QFETCH(std::optional<ShortcutAction>, expected);
        // The bytes go in before the store is constructed below, so that it comes up with them.
        if (!stored.isEmpty())
            DefaultsStore::standard().setData(ShortcutStore::key, stored);
        ShortcutStore store;
        QCOMPARE(store.conflict(KeyShortcut(keyCode, modifiers), excluding), expected);
    }

    void setPersistsTheWholeMapping()
    {
        ShortcutStore store;
        store.set(KeyShortcut(96, 0), ShortcutAction::paste);
        const QByteArray bytes = *DefaultsStore::standard().data(ShortcutStore::key);
        QVERIFY(!bytes.contains(' ') && !bytes.contains('\n'));
        // The action that was set is the sole member: stream's default is not written out along
        // with it.
        QCOMPARE(QJsonDocument::fromJson(bytes).object(), (QJsonObject{{QStringLiteral("paste"), member(96, 0)}}));
        QCOMPARE(store.shortcut(ShortcutAction::paste).display(), QStringLiteral("F5"));
        QVERIFY(store.shortcut(ShortcutAction::paste).isFunctionKey());
        QCOMPARE(store.shortcut(ShortcutAction::stream), KeyShortcut(49, 2560));

        // The store checks nothing: the other action's shortcut and no modifier are kept.
        store.set(KeyShortcut(96, 0), ShortcutAction::stream);
        QCOMPARE(storedObject(), (QJsonObject{{QStringLiteral("paste"), member(96, 0)},
                                              {QStringLiteral("stream"), member(96, 0)}}));
        // A later set replaces the entry; other mask bits are stored unchanged.
        store.set(KeyShortcut(40, 0x300 | 0x10000), ShortcutAction::stream);
        // 0x300 | 0x10000 is 0x10300; the store neither masks off nor normalises bits it has no
        // use for.
        QCOMPARE(storedObject().value(QStringLiteral("stream")).toObject(), member(40, 0x10300));

        // And a new store reads back what was written.
        ShortcutStore reloaded;
        QCOMPARE(reloaded.shortcuts.get(), store.shortcuts.get());
    }

    // A reset writes and notifies even if there was no entry to remove. The five writes at the end
    // are reset, set, set, reset, reset.
    void resetWritesEvenWithoutAnEntry()
    {
        ShortcutStore store;
        int writes = 0;
        auto watch = DefaultsStore::standard().changed().subscribe([&](const QString& key) {
            if (key == ShortcutStore::key)
                ++writes;
        });
        store.reset(ShortcutAction::stream);
        QCOMPARE(writes, 1);
        // Raw bytes, because storedObject() would also be empty if nothing had been written.
        QCOMPARE(*DefaultsStore::standard().data(ShortcutStore::key), QByteArray("{}"));

        store.set(KeyShortcut(1, 256), ShortcutAction::paste);
        store.set(KeyShortcut(2, 256), ShortcutAction::stream);
        store.reset(ShortcutAction::paste);
        QCOMPARE(storedObject(), (QJsonObject{{QStringLiteral("stream"), member(2, 256)}}));
        QCOMPARE(store.shortcut(ShortcutAction::paste), ShortcutStore::defaultShortcut(ShortcutAction::paste));
        store.reset(ShortcutAction::stream);
        QCOMPARE(*DefaultsStore::standard().data(ShortcutStore::key), QByteArray("{}"));
        QVERIFY(store.shortcuts.get().empty());
        QCOMPARE(writes, 5);
    }

    // Loading is all or nothing: one malformed member drops the valid ones beside it. Key code 49
    // stands for the default in both columns, since the two defaults differ in their modifiers
    // alone.
    void loading_data()
    {
        QTest::addColumn<QString>("kind"); // data, text, none
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<quint32>("pasteCode");
        QTest::addColumn<quint32>("streamCode");
        QTest::newRow("missing") << "none" << QByteArray() << false << 49u << 49u;
        // The same JSON would load as data; stored as a string it is treated as absent.
        QTest::newRow("not data but text")
            << "text" << QByteArray(R"({"paste":{"keyCode":96,"carbonModifiers":0}})") << false << 49u << 49u;
        QTest::newRow("not JSON") << "data" << QByteArray("{\"paste\":") << false << 49u << 49u;
        QTest::newRow("empty data") << "data" << QByteArray() << false << 49u << 49u;
        QTest::newRow("JSON array") << "data" << QByteArray("[]") << false << 49u << 49u;
        // The paste entry is valid here, yet it falls back to 49 because stream's mask is
        // negative.
        QTest::newRow("negative modifier")
            << "data"
            << QByteArray(R"({"paste":{"keyCode":96,"carbonModifiers":0},"stream":{"keyCode":1,"carbonModifiers":-1}})")
            << false << 49u << 49u;
        // 4294967296 is 2 to the power of 32, one past the largest value of an unsigned 32-bit
        // mask.
        QTest::newRow("too large modifier")
            << "data" << QByteArray(R"({"paste":{"keyCode":96,"carbonModifiers":4294967296}})") << false << 49u << 49u;
        QTest::newRow("missing field") << "data" << QByteArray(R"({"paste":{"keyCode":96}})") << false << 49u << 49u;
        QTest::newRow("member not an object") << "data" << QByteArray(R"({"paste":96})") << false << 49u << 49u;
        // Members are checked before unknown names are skipped: a broken one spoils the load even
        // under a name no action has, while a well-formed one, as in "extra member ignored", does
        // no harm.
        QTest::newRow("bad member under another name")
            << "data" << QByteArray(R"({"paste":{"keyCode":96,"carbonModifiers":0},"other":{"keyCode":-1}})") << false
            << 49u << 49u;
        QTest::newRow("extra field ignored")
            << "data" << QByteArray(R"({"paste":{"keyCode":96,"carbonModifiers":0,"label":"F5"}})") << true << 96u
            << 49u;
        QTest::newRow("extra member ignored")
            << "data"
            << QByteArray(R"({"paste":{"keyCode":96,"carbonModifiers":0},"stream":{"keyCode":97,"carbonModifiers":0},)"
                          R"("dictate":{"keyCode":98,"carbonModifiers":0}})")
            << true << 96u << 97u;
        QTest::newRow("names are case-sensitive")
            << "data" << QByteArray(R"({"Paste":{"keyCode":96,"carbonModifiers":0}})") << true << 49u << 49u;
        QTest::newRow("empty object") << "data" << QByteArray("{}") << true << 49u << 49u;
    }
    void loading()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, stored);
        QFETCH(bool, loads);
        QFETCH(quint32, pasteCode);
        QFETCH(quint32, streamCode);
        DefaultsStore& defaults = DefaultsStore::standard();
        if (kind == QLatin1String("data"))
            defaults.setData(ShortcutStore::key, stored);
        else if (kind == QLatin1String("text"))
            defaults.setString(ShortcutStore::key, QString::fromUtf8(stored));
        // Taken before the store exists and compared at the end, to show that unreadable data is
        // not overwritten or removed.
        const auto before = defaults.object(ShortcutStore::key);

        ShortcutStore store;
        QCOMPARE(store.shortcut(ShortcutAction::paste).keyCode, pasteCode);
        QCOMPARE(store.shortcut(ShortcutAction::stream).keyCode, streamCode);
        // Not checked the other way round, because a successful load can be empty too, as with
        // "{}".
        if (!loads)
            QVERIFY(store.shortcuts.get().empty());
        // The stored value is left exactly as it was, readable or not.
        QCOMPARE(defaults.object(ShortcutStore::key), before);
    }

    void observersHearEveryAssignmentAfterItIsStored()
    {
        ShortcutStore store;
        QList<size_t> sizes;
        QList<QByteArray> storedWhenHeard;
        // Subscribing delivers the current mapping at once, before any change. A failing QCOMPARE
        // in here leaves just the lambda, but QTest still records the failure.
        auto observer = store.shortcuts.subscribe([&](const ShortcutStore::Mapping& mapping) {
            sizes << mapping.size();
            storedWhenHeard << DefaultsStore::standard().data(ShortcutStore::key).value_or(QByteArray());
            // Reading the store from the observer sees the new mapping.
            QCOMPARE(store.shortcuts.get().size(), mapping.size());
        });
        int willChange = 0;
        auto early = store.objectWillChange.subscribe([&] { ++willChange; });
        store.set(KeyShortcut(96, 0), ShortcutAction::paste);
        store.reset(ShortcutAction::stream);
        store.reset(ShortcutAction::paste);
        // One delivery on subscribing and one for each of three assignments. Resetting stream
        // changes nothing, so the size stays 1, but it is announced all the same.
        QCOMPARE(sizes, (QList<size_t>{0, 1, 1, 0}));
        // Unlike the mapping, this signal is silent on subscribing, hence three and not four.
        QCOMPARE(willChange, 3);
        QCOMPARE(storedWhenHeard.size(), 4);
        QCOMPARE(storedWhenHeard[0], QByteArray());
        // The bytes were already in the defaults when the observer ran, so an observer may read
        // them there.
        QCOMPARE(QJsonDocument::fromJson(storedWhenHeard[1]).object(),
                 (QJsonObject{{QStringLiteral("paste"), member(96, 0)}}));
        QCOMPARE(storedWhenHeard[3], QByteArray("{}"));
    }

    void sharedIsOneStore() { QCOMPARE(&ShortcutStore::shared(), &ShortcutStore::shared()); }

private:
    test::TestEnv env_;
};

// A QCoreApplication is enough, as nothing here opens a window.
QTEST_GUILESS_MAIN(ShortcutStoreTest)
#include "ShortcutStoreTest.moc"
