// Sign-in and the account session: the stored session at start, the web sign-in and its
// callback, the session reply, sign-out, and the Linux browser hand-over of the callback.

#include "fakes/FakeBackend.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/TlsTrust.h"
#include "platform/linux/BrowserWebAuth.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimSecretBackend.h"
#include "platform/sim/SimWebAuth.h"
#include "services/AuthService.h"
#include "services/HttpExchange.h"
#include "services/KeychainService.h"
#include "services/SecretStore.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookieJar>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTest>

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace talvenor;
using test::FakeBackend;
using test::FakeResponse;
using test::FakeService;

namespace {

// Runs `work` on a second thread, as a second process would, while this one serves.
template<typename Work>
bool beside(Work work)
{
    // The loop below polls this flag from the first thread, so it is atomic. "ok" can be a plain
    // bool: it is written before the flag and read only after join().
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread second([&] {
        ok = work();
        done = true;
    });
    QElapsedTimer t;
    t.start();
    // Events must keep running here because the listener that answers the second thread lives in
    // this one; a plain join() would leave both waiting for each other.
    while (!done && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The 30 seconds bound the serving, not the wait: join() still waits for the work, which must
    // come to an end by itself.
    second.join();
    return ok;
}

// A connection from this process that sends nothing; -1 when none could be made.
int idleConnection(const QString& path)
{
    // The zeroed structure supplies the byte that ends the path. The copy below takes the length
    // of the path as it is, so the path must be shorter than sun_path, which is 108 bytes on
    // Linux.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    // Non-blocking, so that connecting returns at once with an error when the listener's queue is
    // full. The listener runs in this same thread, and a blocking call would keep it from emptying
    // that queue.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

} // namespace

// init() builds a fresh fake service, backend, secret store and keychain for each test and data
// row, and cleanup() takes them down. A test makes its AuthService as a local, so that it is gone
// before cleanup() removes what it works with. Whatever is installed process-wide is installed by
// pointer, so the object behind it must outlive its time as the installed one.
class SignInTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    // Holds the recorded requests that the tests count. The backend is built on it and is
    // therefore made after it and released before it.
    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeBackend> backend;
    // The store behind the keychain. Tests look into it directly to see what is really kept, and
    // switch it to failing to play a desktop without a keyring.
    std::unique_ptr<SimSecretBackend> secrets;
    std::unique_ptr<KeychainService> keychain;
    // Stands in for the browser. It lives as long as the test object, so init() empties its list
    // of opened pages; otherwise counts and indexes would run on from the test before.
    SimWebAuth webAuth;
    // Starts at the end of init() and is read by noTokenInLogs() before cleanup() lets it go.
    std::unique_ptr<Log::Capture> log;

    // Making the service already starts its requests: one for the sign-in configuration, and a
    // second one to refresh a stored session. A session the service should find must therefore be
    // saved before this call.
    std::unique_ptr<AuthService> makeService() { return std::make_unique<AuthService>(fake->baseUrl(), *keychain); }
    // Lets the construction's tasks run and answer.
    void settle(int requests)
    {
        // Expects the exact total since init(): 1 without a stored session, 2 with one. A mismatch
        // leaves only this helper, while the failure is still recorded for the test.
        QTRY_COMPARE(fake->requests().size(), requests);
        // A request is recorded when it arrives at the fake, which is before its answer reaches
        // the service. The short wait runs the event loop so that the answer can land.
        QTest::qWait(50);
    }
    // The browser's part: opens the login page and answers where it was sent.
    QUrl visitLoginPage(const QUrl& url)
    {
        // Goes through the shared network manager on purpose: a cookie set by the login page ends
        // up in the jar from which the service's later session request is sent.
        QNetworkRequest page = Http::request(url);
        // The redirect must not be followed: it leads to the program's own callback scheme, which
        // is not something to fetch, and the test needs the address itself.
        page.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(Http::sharedNetwork().get(page));
        // The macro contains a bare return, which does not compile in a function that returns a
        // value, so it sits in a lambda of its own.
        [&] { QTRY_VERIFY(reply->isFinished()); }();
        // A reply that never finished has no status, which reads as 0, so it gives an empty
        // address here just as a wrong status does. Callers notice by comparing the address.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 302)
            return {};
        return reply->header(QNetworkRequest::LocationHeader).toUrl();
    }
    void noTokenInLogs()
    {
        // These are the token of the fake sign-in and the one that tests store beforehand.
        // cleanup() calls this, so the rule that no token is logged is checked after each test and
        // not just in those about logging.
        for (const QString& line : log->lines())
            QVERIFY2(!line.contains("tok-123") && !line.contains("stored-tok"), qPrintable(line));
    }

private slots:
    // The order matters: the fake comes first because the backend and the trust need it, and the
    // secret store is installed before the keychain that uses it is made.
    void init()
    {
        env.resetDefaults();
        fake = std::make_unique<FakeService>();
        backend = std::make_unique<FakeBackend>(*fake);
        TlsTrust::addCaCertificates(fake->caCertificates());
        secrets = std::make_unique<SimSecretBackend>();
        SecretBackend::install(secrets.get());
        keychain = std::make_unique<KeychainService>();
        webAuth.opened.clear();
        WebAuthSession::install(&webAuth);
        // A fresh jar drops the session cookie of an earlier test, which would otherwise answer
        // for this one. The manager takes ownership of the jar.
        Http::sharedNetwork().setCookieJar(new QNetworkCookieJar);
        log = std::make_unique<Log::Capture>();
    }
    void cleanup()
    {
        // Must come first: resetting the capture on the next line would leave nothing to read.
        noTokenInLogs();
        log.reset();
        WebAuthSession::install(nullptr);
        SecretBackend::install(nullptr);
        backend.reset();
        fake.reset();
        TlsTrust::clearAddedCaCertificates();
    }

    void startWithoutASessionAsksOnlyForTheConfiguration()
    {
        auto auth = makeService();
        // Checked before the event loop has run: whether somebody is signed in is known from the
        // keychain alone, without any answer from the server.
        QCOMPARE(auth->isAuthenticated.get(), false);
        settle(1);
        QCOMPARE(fake->requests().first().path, QString("/api/auth-config"));
        QVERIFY(!fake->requests().first().hasHeader("Authorization"));
    }

    // Missing fields are a normal answer meaning "no" and are not logged, while a field of the
    // wrong type or a body that is no JSON is logged as a failure.
    void authConfiguration_data()
    {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<bool>("apple");
        QTest::addColumn<bool>("logged");
        const auto json = [](const char* body, int status = 200) { return FakeResponse::text(body, status, "application/json"); };
        QTest::newRow("apple true") << json(R"({"providers":{"apple":true}})") << true << false;
        QTest::newRow("apple false") << json(R"({"providers":{"apple":false}})") << false << false;
        QTest::newRow("apple absent") << json(R"({"providers":{}})") << false << false;
        QTest::newRow("no providers") << json(R"({"other":1})") << false << false;
        QTest::newRow("apple not a Boolean") << json(R"({"providers":{"apple":"yes"}})") << false << true;
        QTest::newRow("not json") << json("<html>") << false << true;
        // The body would allow Apple sign-in, but it does not count under an error status, and
        // this case is not logged either.
        QTest::newRow("500 with apple") << json(R"({"providers":{"apple":true}})", 500) << false << false;
    }
    void authConfiguration()
    {
        QFETCH(FakeResponse, response);
        QFETCH(bool, apple);
        QFETCH(bool, logged);
        backend->answer("GET", "/api/auth-config", response);
        auto auth = makeService();
        auth->isAppleAuthAvailable = !apple;
        settle(1);
        // Set to the other value above: the answer's effect, whenever it lands.
        QTRY_COMPARE(auth->isAppleAuthAvailable.get(), apple);
        // Expecting 0 succeeds at the first look, so the silent rows depend on the waits above to
        // give an unwanted line time to appear.
        QTRY_COMPARE(log->count("[AuthService] Failed to fetch auth config: "), logged ? 1 : 0);
    }

    // Only a 401 ends the stored session. A server error or an unreadable answer says nothing
    // about the token, so the user stays signed in. An empty logLine means that the log is not
    // checked, not that it must be silent.
    void storedSessionIsCheckedOnce_data()
    {
        QTest::addColumn<FakeResponse>("refresh");
        QTest::addColumn<bool>("staysSignedIn");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("valid") << FakeResponse::json(QJsonDocument(QJsonObject{{"expiresAt", "2030-01-01"}, {"refreshed", false}}))
                               << true << "[AuthService] Session valid until 2030-01-01, refreshed: false";
        QTest::newRow("401 signs out") << FakeResponse::withStatus(401) << false << "[AuthService] Session expired, signing out";
        QTest::newRow("500 keeps") << FakeResponse::withStatus(500) << true << "";
        QTest::newRow("unreadable 200 keeps") << FakeResponse::text("nope") << true << "";
    }
    void storedSessionIsCheckedOnce()
    {
        QFETCH(FakeResponse, refresh);
        QFETCH(bool, staysSignedIn);
        QFETCH(QString, logLine);
        QVERIFY(test::await(keychain->saveSession("stored-tok", "u1", "ada@example.org")));
        backend->answer("POST", "/api/native/refresh", refresh);
        auto auth = makeService();
        // Signed in at once, before any answer.
        QCOMPARE(auth->isAuthenticated.get(), true);
        QCOMPARE(auth->userEmail.get(), std::optional<QString>("ada@example.org"));
        // The configuration request and the refresh.
        settle(2);
        const auto refreshes = fake->requests("/api/native/refresh");
        QCOMPARE(refreshes.size(), 1);
        QCOMPARE(refreshes.first().header("Authorization"), QByteArray("Bearer stored-tok"));
        QCOMPARE(refreshes.first().header("Content-Type"), QByteArray("application/json"));
        // The content type is sent although the body is empty; the session is named by the
        // Authorization header alone.
        QCOMPARE(refreshes.first().body, QByteArray());
        // The request was served; its answer lands when the loaded machine gets to it.
        if (!logLine.isEmpty())
            QTRY_VERIFY2(log->lines().contains(logLine), qPrintable(log->lines().join('\n')));
        // For the rows that stay signed in this holds from the start. The sign-out row needs the
        // retry, because the flag changes only once the 401 has been handled.
        QTRY_COMPARE(auth->isAuthenticated.get(), staysSignedIn);
        QTRY_COMPARE(keychain->getSessionToken().has_value(), staysSignedIn);
        if (!staysSignedIn) {
            // The whole store must be empty, so the user id and the e-mail address have to go
            // along with the token.
            QTRY_VERIFY(secrets->items().empty());
            QCOMPARE(auth->userEmail.get(), std::nullopt);
            QTRY_VERIFY(log->contains("[AuthService] Signed out"));
        }
        // A stored session is renewed with its token; the cookie route belongs to the callback of
        // a web sign-in.
        QCOMPARE(fake->requests("/api/auth/get-session").size(), 0);
    }

    void storedSessionSurvivesNoNetwork()
    {
        QVERIFY(test::await(keychain->saveSession("stored-tok", "u1", "ada@example.org")));
        AuthService auth(QUrl("https://127.0.0.1:9"), *keychain);
        // Waits for the failure to be logged before looking at the session: until then it would
        // count as signed in anyway and the checks below would prove nothing.
        QTRY_VERIFY(log->contains("[AuthService] Failed to refresh session: "));
        QVERIFY(auth.isAuthenticated.get());
        QVERIFY(keychain->getSessionToken());
    }

    void signInOpensTheLoginPage()
    {
        auto auth = makeService();
        // The page is opened and the flag set within the call itself, so the checks need no event
        // loop.
        auth->signInWithGitHub();
        QCOMPARE(auth->isAuthenticating.get(), true);
        QCOMPARE(webAuth.opened.size(), 1);
        const QString expected = fake->baseUrl().toString() + "/api/native/login?scheme=talvenor&provider=github";
        QCOMPARE(webAuth.opened.first().url.toString(), expected);
        QCOMPARE(webAuth.opened.first().callbackScheme, QString("talvenor"));
        QVERIFY(log->lines().contains("[AuthService] Starting github OAuth with URL: " + expected));
        // A sign-in that is still open does not block the next one: each call opens a page of its
        // own, which the list holds at indexes 1 and 2.
        auth->signInWithGoogle();
        auth->signInWithApple();
        QVERIFY(webAuth.opened[1].url.toString().endsWith("provider=google"));
        QVERIFY(webAuth.opened[2].url.toString().endsWith("provider=apple"));
    }

    void callbackWithTheWholeSessionSignsIn()
    {
        auto auth = makeService();
        settle(1);
        auth->signInWithGoogle();
        // The values are percent-encoded: "u%2B1" must come out as "u+1" and "%40" as "@". The
        // token appears twice and the first one counts, so "tok-123" is kept and not "second".
        QVERIFY(webAuth.deliver(QUrl("talvenor://auth?token=tok-123&userId=u%2B1&email=ada%40example.org&token=second")));
        QCOMPARE(auth->isAuthenticating.get(), false);
        // The web session is over as soon as the callback is delivered, but signing in waits until
        // the session has been stored, hence the retry here and not on the line before.
        QTRY_VERIFY(auth->isAuthenticated.get());
        QCOMPARE(auth->userEmail.get(), std::optional<QString>("ada@example.org"));
        QCOMPARE(keychain->getSessionToken(), std::optional<QString>("tok-123"));
        QCOMPARE(secrets->items().at({SecretStore::service, "userId"}), QByteArray("u+1"));
        // The address is logged without its query, because the query carries the token.
        QVERIFY(log->lines().contains("[AuthService] Received callback: talvenor://auth"));
        QVERIFY(log->lines().contains("[AuthService] Successfully signed in as ada@example.org"));
        QTest::qWait(50);
        // The one request is the configuration from the start: a callback with token, user id and
        // e-mail needs nothing more from the server.
        QCOMPARE(fake->requests().size(), 1); // no further request
        // Once per sign-in.
        QVERIFY(!webAuth.deliver(QUrl("talvenor://auth?token=evil&userId=x&email=y")));
        QCOMPARE(keychain->getSessionToken(), std::optional<QString>("tok-123"));
    }

    void incompleteCallbackAsksForTheCookieSession()
    {
        // Makes the login page end with a cookie and a callback without session values, which
        // sends the service down its second way to a session.
        backend->loginEnd = FakeBackend::LoginEnd::cookieSession;
        test::await(keychain->saveSession("stored-tok", "u0", "old@example.org")); // replaced by the new session
        auto auth = makeService();
        settle(2);
        auth->signInWithGoogle();
        // The login page leaves a cookie session and sends the browser to a bare callback.
        const QUrl callback = visitLoginPage(webAuth.opened.first().url);
        QCOMPARE(callback.toString(), QString("talvenor://auth?done=1"));
        QVERIFY(webAuth.deliver(callback));
        // Waits for the log line and not for isAuthenticated, which the older stored session has
        // made true from the start.
        QTRY_VERIFY(log->contains("[AuthService] Successfully signed in as ada@example.org"));
        const auto sessions = fake->requests("/api/auth/get-session");
        QCOMPARE(sessions.size(), 1);
        QVERIFY(sessions.first().header("Cookie").contains(FakeBackend::sessionCookie + "=c-42"));
        // The older token must not go along: the request asks whose cookie this is, and a second
        // identity would blur the answer.
        QVERIFY(!sessions.first().hasHeader("Authorization"));
        QCOMPARE(keychain->getSessionToken(), std::optional<QString>("tok-123"));
        QCOMPARE(auth->userEmail.get(), std::optional<QString>("ada@example.org"));
    }

    // Each callback lacks at least one of token, user id and e-mail, so the service asks for the
    // cookie session. The reply must then hold all three as text, or nobody is signed in.
    void sessionReplyRules_data()
    {
        QTest::addColumn<QString>("callback");
        QTest::addColumn<FakeResponse>("reply");
        QTest::addColumn<QString>("logLine"); // "" for none
        QTest::newRow("no cookie session") << "talvenor://auth?token=t&userId=u" << FakeResponse::withStatus(401)
                                           << "[AuthService] Failed to get session after callback";
        QTest::newRow("lacks e-mail") << "talvenor://auth?email=a"
                                      << FakeResponse::json(QJsonDocument::fromJson(R"({"session":{"token":"t","userId":"u"},"user":{}})"))
                                      << "";
        // A number is refused and not turned into the text "5".
        QTest::newRow("token not text") << "talvenor://auth?x=1"
                                        << FakeResponse::json(QJsonDocument::fromJson(R"({"session":{"token":5,"userId":"u"},"user":{"email":"e"}})"))
                                        << "";
        QTest::newRow("not json") << "talvenor://auth?x=1" << FakeResponse::text("<html>") << "";
    }
    void sessionReplyRules()
    {
        QFETCH(QString, callback);
        QFETCH(FakeResponse, reply);
        QFETCH(QString, logLine);
        // The 401 row sets no answer of its own: no login page was visited, there is no cookie,
        // and the backend refuses by itself.
        if (reply.status != 401)
            backend->answer("GET", "/api/auth/get-session", reply);
        auto auth = makeService();
        settle(1);
        auth->signInWithGoogle();
        QVERIFY(webAuth.deliver(QUrl(callback)));
        QTRY_COMPARE(fake->requests("/api/auth/get-session").size(), 1);
        // A reply that is turned down can leave no visible trace, so there is nothing to wait for.
        // The pause gives a wrong sign-in time to show.
        QTest::qWait(50);
        QCOMPARE(auth->isAuthenticated.get(), false);
        // Token and user id were present in some rows; a session that is not whole must not be
        // stored in part.
        QVERIFY(secrets->items().empty());
        if (logLine.isEmpty())
            QCOMPARE(log->count("[AuthService] Failed") + log->count("[AuthService] Error"), 0);
        else
            QVERIFY(log->lines().contains(logLine));
    }

    void endingsOfTheWebSession_data()
    {
        QTest::addColumn<int>("how"); // 0 cancel, 1 other error, 2 nothing, 3 callback without query
        QTest::addColumn<QString>("logLine");
        QTest::newRow("cancelled") << 0 << "[AuthService] User cancelled login";
        QTest::newRow("error") << 1 << "[AuthService] Auth error: the browser could not be opened";
        QTest::newRow("nothing") << 2 << "[AuthService] No callback URL";
        QTest::newRow("no query") << 3 << "[AuthService] Invalid callback URL";
    }
    void endingsOfTheWebSession()
    {
        QFETCH(int, how);
        QFETCH(QString, logLine);
        auto auth = makeService();
        settle(1);
        auth->signInWithGoogle();
        // Each of the four lines acts only in its own row: with how = 1, the first, third and
        // fourth are true at their left side, and only fail() is called. Its result must be true,
        // meaning that a sign-in was waiting for this ending.
        QVERIFY(how != 0 || webAuth.cancelByUser());
        QVERIFY(how != 1 || webAuth.fail(3, "the browser could not be opened"));
        QVERIFY(how != 2 || webAuth.finishWithNothing());
        QVERIFY(how != 3 || webAuth.deliver(QUrl("talvenor://auth")));
        QCOMPARE(auth->isAuthenticating.get(), false);
        QTRY_VERIFY2(log->lines().contains(logLine), qPrintable(log->lines().join('\n')));
        QCOMPARE(auth->isAuthenticated.get(), false);
        QTest::qWait(30);
        // Also holds for the callback without a query: it is invalid as such and does not lead to
        // the cookie session, unlike a callback whose query is merely incomplete.
        QCOMPARE(fake->requests().size(), 1);
    }

    void aFailedSignInKeepsTheEarlierSession_data()
    {
        QTest::addColumn<QString>("callback");
        QTest::addColumn<bool>("keyringWorks");
        QTest::addColumn<QString>("logLine");
        // "%0D%0A" decodes to CR and LF, so the token would add a header line to later requests.
        // The keyring works in this row; it is the token that gets refused.
        QTest::newRow("control character in the token")
            << "talvenor://auth?token=tok%0D%0AX-Evil:%201&userId=u&email=e" << true
            << "[AuthService] Sign-in not kept: the session could not be stored";
        QTest::newRow("no keyring") << "talvenor://auth?token=tok-123&userId=u&email=e" << false
                                    << "[AuthService] Sign-in not kept: the desktop keyring is not available";
    }
    void aFailedSignInKeepsTheEarlierSession()
    {
        QFETCH(QString, callback);
        QFETCH(bool, keyringWorks);
        QFETCH(QString, logLine);
        QVERIFY(test::await(keychain->saveSession("stored-tok", "u0", "old@example.org")));
        auto auth = makeService();
        settle(2);
        auth->signInWithGoogle();
        // The keyring fails only now, after the earlier session was stored and found, so the
        // failure hits nothing but the new sign-in.
        secrets->setFailAdds(!keyringWorks);
        secrets->setFailUpdates(!keyringWorks);
        if (!keyringWorks)
            secrets->setUnavailable(true);
        QVERIFY(webAuth.deliver(QUrl(callback)));
        QTRY_VERIFY2(log->lines().contains(logLine), qPrintable(log->lines().join('\n')));
        // Tells the two causes apart: the flag is raised for a missing keyring and not for a
        // refused token.
        QCOMPARE(auth->keyringUnavailable.get(), !keyringWorks);
        secrets->setUnavailable(false);
        QCOMPARE(auth->userEmail.get(), std::optional<QString>("old@example.org"));
        // Without a keyring the token must not fall back into the ordinary settings file.
        QVERIFY(!DefaultsStore::standard().contains("sessionToken"));
        if (keyringWorks)
            QCOMPARE(keychain->getSessionToken(), std::optional<QString>("stored-tok"));
    }

    void signOutForgetsTheSession()
    {
        QVERIFY(test::await(keychain->saveSession("stored-tok", "u1", "ada@example.org")));
        auto auth = makeService();
        settle(2);
        auth->signOut();
        // Checked directly after the call and without retries: the state, the keychain and the log
        // are already up to date when signOut() returns.
        QCOMPARE(auth->isAuthenticated.get(), false);
        QCOMPARE(auth->userEmail.get(), std::nullopt);
        QCOMPARE(keychain->getSessionToken(), std::nullopt);
        QVERIFY(secrets->items().empty());
        QVERIFY(log->contains("[AuthService] Signed out"));
        QVERIFY(log->contains("[Storage] Session cleared"));
        QCOMPARE(fake->requests().size(), 2); // nothing sent for the sign-out
    }

    // The Linux hand-over of the callback through the browser and a second process.

    void browserHandOverAcceptsOnlyTheAwaitedCallback()
    {
        SimWorkspace workspace;
        const QString socket = env.path("runtime/signin-test");
        BrowserWebAuth browser(workspace, socket, false);
        WebAuthSession::install(&browser);
        auto auth = makeService();
        settle(1);
        // The second process runs beside the program: forward() waits for its answer.
        const auto forward = [&](const QUrl& url) { return beside([&] { return BrowserWebAuth::forward(url, socket); }); };

        // Only callback addresses are handed over at all.
        QVERIFY(!BrowserWebAuth::forward(QUrl("https://example.org/?token=x"), socket));

        // The awaited one, from the fake login page, signs in.
        auth->signInWithGoogle();
        QCOMPARE(workspace.opened.size(), 1);
        const QUrl callback = visitLoginPage(workspace.opened.first());
        QCOMPARE(callback.scheme(), QString("talvenor"));
        QVERIFY(forward(callback));
        QTRY_VERIFY(auth->isAuthenticated.get());
        QCOMPARE(auth->userEmail.get(), std::optional<QString>("ada@example.org"));
        QCOMPARE(keychain->getSessionToken(), std::optional<QString>("tok-123"));

        // A second one for the same sign-in, or one nobody asked for, is refused, and the
        // second process hears so (its exit status).
        QVERIFY(!forward(QUrl("talvenor://auth?token=evil&userId=u&email=e")));
        // The count is exact, so the accepted callback before it must not have logged a refusal.
        // The later one brings it to 2.
        QCOMPARE(log->count("[AuthService] Refused a sign-in answer that no sign-in was waiting for"), 1);
        QCOMPARE(keychain->getSessionToken(), std::optional<QString>("tok-123"));

        // Cancelling ends the sign-in; a late answer is refused.
        auth->signInWithGoogle();
        QCOMPARE(auth->isAuthenticating.get(), true);
        auth.reset(); // a replaced sign-in object takes its session with it
        QVERIFY(!forward(QUrl("talvenor://auth?token=evil&userId=u&email=e")));
        QCOMPARE(log->count("[AuthService] Refused a sign-in answer that no sign-in was waiting for"), 2);
        QCOMPARE(keychain->getSessionToken(), std::optional<QString>("tok-123"));
        // The browser object is a local that ends with this function, so it must not stay the
        // installed one.
        WebAuthSession::install(&webAuth);
    }

    void signInSurvivesManyIdleConnectionsAtTheDescriptorLimit()
    {
        SimWorkspace workspace;
        const QString socket = env.path("runtime/signin-crowd");
        BrowserWebAuth browser(workspace, socket, false);
        WebAuthSession::install(&browser);
        auto auth = makeService();
        settle(1);
        auth->signInWithGoogle();
        QCOMPARE(workspace.opened.size(), 1);
        // The login page is visited before the limit is lowered, since fetching it needs
        // descriptors too.
        const QUrl callback = visitLoginPage(workspace.opened.first());
        QVERIFY(browser.server().isListening());

        // A low descriptor limit, as a crowded session has: the idle connections of this
        // process use up what is left, so the listener meets "too many open files".
        rlimit old{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
        // Counts the open descriptors by listing them. Most lead to sockets or pipes and not to
        // real files, and QDir lists such entries only with the System filter.
        const int inUse = int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size());
        rlimit low = old;
        // Leaves room for 48 more: with 30 open, the limit becomes 78. Only the soft limit is
        // lowered, so the process may raise it again without special rights.
        low.rlim_cur = rlim_t(inUse + 48);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // Runs on any way out, since a failed check returns early and the low limit would spoil
        // the tests that follow. The guard declared after it runs first, so the idle connections
        // are closed before the limit is raised.
        auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &old); });
        std::vector<int> idle;
        auto closeIdle = qScopeGuard([&] {
            for (int fd : idle)
                ::close(fd);
        });
        // Far more attempts than the limit allows. Both ends of a connection live in this process,
        // so one that the program has taken uses two descriptors; later attempts fail and are
        // skipped.
        for (int i = 0; i < 400; ++i) {
            const int fd = idleConnection(socket);
            if (fd >= 0)
                idle.push_back(fd);
            QCoreApplication::processEvents(); // the program takes them as they come
        }
        // Makes sure that there really was a crowd; with hardly any connections the checks below
        // would pass without meaning.
        QVERIFY(idle.size() > 16);
        QVERIFY2(browser.server().connectionCount() <= LocalRequestServer::Limits{}.maxConnections,
                 qPrintable(QString::number(browser.server().connectionCount())));
        // Room for the second process and the answer; the idle ones stay open.
        for (int i = 0; i < 4 && !idle.empty(); ++i) {
            ::close(idle.back());
            // The second process is only a thread here and shares the low limit, so without these
            // freed places it could not even open its own socket.
            idle.pop_back();
        }
        QVERIFY(QFileInfo::exists(socket)); // the listener lives on
        // The callback must get through while the remaining idle connections are still held open.
        QVERIFY(beside([&] { return BrowserWebAuth::forward(callback, socket); }));
        QTRY_VERIFY(auth->isAuthenticated.get());
        QCOMPARE(keychain->getSessionToken(), std::optional<QString>("tok-123"));
        WebAuthSession::install(&webAuth);
    }

    void idleConnectionsAreEndedAndOverlongLinesRefused()
    {
        // Idle time passes only when the test advances this clock, so nothing below waits for real
        // seconds. The QElapsedTimer further down still measures real time.
        VirtualClock::Installed vc;
        SimWorkspace workspace;
        const QString socket = env.path("runtime/signin-idle");
        BrowserWebAuth browser(workspace, socket, false);
        QVERIFY(browser.listen());
        const int quiet = idleConnection(socket);
        QVERIFY(quiet >= 0);
        // Connecting succeeds as soon as the system has queued the connection. The clock may
        // advance only after the program has taken it and begun to count its idle time.
        QTRY_COMPARE(browser.server().connectionCount(), 1);
        vc.clock.advance(LocalRequestServer::Limits{}.idleSeconds + 0.1);
        // Needs no event loop: the connection is dropped while the clock advances.
        QCOMPARE(browser.server().connectionCount(), 0);
        char byte = 0;
        // A result of 0 means that the other side has closed. While it is still open and silent,
        // the call returns -1 at once and the macro tries again.
        QTRY_COMPARE(::recv(quiet, &byte, 1, MSG_DONTWAIT), ssize_t(0)); // ended by the program
        ::close(quiet);

        // A line without end past the bound ends its connection without an answer.
        const int flood = idleConnection(socket);
        QVERIFY(flood >= 0);
        const QByteArray junk(64 * 1024, 'x');
        qsizetype sent = 0;
        QElapsedTimer t;
        t.start();
        // Sending and reading share this thread, so the junk goes out in pieces with events
        // processed in between; otherwise the buffer would fill up and nobody would empty it.
        while (sent < junk.size() && t.elapsed() < 10000) {
            // The program is expected to close during the flood, and a write after that would
            // raise SIGPIPE and end the test process; with the flag it is just an error.
            const ssize_t n = ::send(flood, junk.constData() + sent, size_t(junk.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A full buffer (EAGAIN) means trying again after the next round of events. Another
            // error means that the program has hung up, which is the awaited end.
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN)
                break;
            QCoreApplication::processEvents();
        }
        // The clock has not moved since the flood began, so it is the length of the line and not
        // the idle limit that ended this connection.
        QTRY_COMPARE(browser.server().connectionCount(), 0);
        ::close(flood);
        QVERIFY(browser.server().isListening());
    }

    void aSecondStartHandsOverToTheRunningProgram()
    {
        SimWorkspace workspace;
        const QString socket = env.path("runtime/signin-handover");
        // Can be called directly, without beside(): nobody listens, so it fails without waiting
        // for an answer.
        QVERIFY(!BrowserWebAuth::handOver(socket)); // nothing runs yet
        int shown = 0;
        {
            // The inner block ends the running program, so that the checks after it see what is
            // left behind.
            BrowserWebAuth running(workspace, socket, false);
            // The callback runs in this thread, while beside() processes events, so a plain int is
            // enough for the count.
            running.onHandOver([&] { ++shown; });
            QVERIFY(running.listen());
            // A second listener on the same path is refused: one program answers.
            BrowserWebAuth second(workspace, socket, false);
            // The refused listener must also leave the socket of the first one in place; the
            // hand-over on the next line still has to reach it.
            QVERIFY(!second.listen());
            QVERIFY(beside([&] { return BrowserWebAuth::handOver(socket); }));
            QCOMPARE(shown, 1);
            QVERIFY(log->contains("[AppState] Another start of Talvenor handed over to this one"));
        }
        // The program that ended took its socket with it; a left-over file does not count.
        QVERIFY(!QFileInfo::exists(socket));
        QVERIFY(!BrowserWebAuth::handOver(socket));
    }
};

QTEST_GUILESS_MAIN(SignInTest)
#include "SignInTest.moc"
