// What clients take from services/: the host, the TLS trust and the stored token.

#include "fakes/TestAuthority.h"
#include "foundation/ServiceHost.h"
#include "foundation/SessionTokenStore.h"
#include "foundation/TlsTrust.h"

#include <QSslSocket>
#include <QTest>

using namespace talvenor;

// The settings under test are shared by the whole process: an environment variable, the added
// authorities and the installed token store. Tests change them directly, and cleanup() puts them
// back after each test function and data row, also after a failed one.
class ServiceSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        // Back to a closed loopback port: no test may reach the real host.
        qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:1");
        TlsTrust::clearAddedCaCertificates();
        // The installed store can be a local of the test that has just ended, so it must be
        // uninstalled before the next test asks for the shared one.
        SessionTokenStore::install(nullptr);
    }

    // The host is worked out anew on each call, so the three changes of the variable below are
    // seen one after the other. The test only compares addresses and sends nothing, so naming the
    // build default is harmless.
    void hostComesFromTheEnvironmentOverTheBuildDefault()
    {
        qunsetenv("TALVENOR_SERVICE_URL");
        QCOMPARE(ServiceHost::webHost(), QUrl::fromEncoded(TALVENOR_DEFAULT_SERVICE_URL));
        qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:8443");
        QCOMPARE(ServiceHost::webHost(), QUrl("https://127.0.0.1:8443"));
        // A variable that is set but empty counts as not set; it does not give an empty address.
        qputenv("TALVENOR_SERVICE_URL", "");
        QCOMPARE(ServiceHost::webHost(), QUrl::fromEncoded(TALVENOR_DEFAULT_SERVICE_URL));
    }

    void trustAddsAuthoritiesButAlwaysVerifies()
    {
        const QSslCertificate ca = test::TestAuthority::shared().caCertificate();
        QCOMPARE(TlsTrust::configuration().peerVerifyMode(), QSslSocket::VerifyPeer);
        // The starting point: without this check, finding the authority after adding it would
        // prove nothing.
        QVERIFY(!TlsTrust::configuration().caCertificates().contains(ca));

        // The same certificate is passed twice to show that duplicates collapse: it is found once,
        // and the list grows by 1 over the system's, not by 2.
        TlsTrust::addCaCertificates({ca, ca});
        const QSslConfiguration trusted = TlsTrust::configuration();
        QCOMPARE(trusted.peerVerifyMode(), QSslSocket::VerifyPeer);
        QCOMPARE(trusted.caCertificates().count(ca), 1);
        // The system's authorities stay trusted next to the added one.
        QCOMPARE(trusted.caCertificates().size(), QSslConfiguration::systemCaCertificates().size() + 1);

        // Clearing acts on configurations asked for afterwards. The one held in "trusted" is a
        // value of its own, so the test asks for a fresh one.
        TlsTrust::clearAddedCaCertificates();
        QVERIFY(!TlsTrust::configuration().caCertificates().contains(ca));
    }

    void tokenStoreHoldsOneTokenUntilCleared()
    {
        InMemorySessionTokenStore store;
        QCOMPARE(store.sessionToken(), std::nullopt);
        store.saveSession("a");
        // Saved over "a" without clearing first: the store has room for one token and the last one
        // wins.
        store.saveSession("b");
        QCOMPARE(store.sessionToken(), std::optional<QString>("b"));
        store.clearSession();
        QCOMPARE(store.sessionToken(), std::nullopt);

        SessionTokenStore::install(&store);
        // Saved after installing, and through the local object: that it shows up in shared()
        // proves that the store itself was installed and not a copy of its contents.
        store.saveSession("c");
        QCOMPARE(SessionTokenStore::shared().sessionToken(), std::optional<QString>("c"));
        SessionTokenStore::install(nullptr);
        // Compares addresses, not tokens: with nothing installed, shared() still gives a store,
        // but no longer this local one.
        QVERIFY(&SessionTokenStore::shared() != &store);
    }

    // Usable means not empty and free of control characters. Blanks and letters beyond ASCII pass,
    // so the rule is not "printable ASCII".
    void tokenStoreRefusesTokensWithControlCharacters_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("usable");
        QTest::newRow("plain") << "tok-5f2a9c.secret_~+/=" << true;
        QTest::newRow("with a blank and non-ASCII letters") << QString::fromUtf8("tök en") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("CR LF and a header") << "tok\r\nX-Injected: 1" << false;
        QTest::newRow("line feed at the end") << "tok\n" << false;
        // The zero character is appended as a QChar because a string literal would end at it and
        // the row would test plain "tok".
        QTest::newRow("NUL") << QString("tok") + QChar(0) << false;
        QTest::newRow("tab") << "tok\tx" << false;
        // The hex escape ends at "[", which is no hex digit, so the string holds the one character
        // 0x1B followed by "[0m".
        QTest::newRow("escape") << "tok\x1b[0m" << false;
        // DEL (0x7F) and the next row's 0x85 lie above the range below 0x20, so a check for that
        // range alone would let both through.
        QTest::newRow("DEL") << QString("tok") + QChar(0x7f) << false;
        QTest::newRow("C1 next line") << QString("tok") + QChar(0x85) << false;
    }
    void tokenStoreRefusesTokensWithControlCharacters()
    {
        QFETCH(QString, token);
        QFETCH(bool, usable);
        QCOMPARE(SessionTokenStore::isUsable(token), usable);
        // The direct check and saving must agree on each row. A usable token is stored first, so
        // that a refusal which emptied the store would be noticed.
        InMemorySessionTokenStore store;
        QVERIFY(store.saveSession("earlier"));
        QCOMPARE(store.saveSession(token), usable);
        // A refused token leaves the stored one as it was.
        QCOMPARE(store.sessionToken(), std::optional<QString>(usable ? token : QStringLiteral("earlier")));
    }
};

QTEST_GUILESS_MAIN(ServiceSettingsTest)
#include "ServiceSettingsTest.moc"
