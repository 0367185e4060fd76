/*
 * Pins down which addresses may be opened: http and https with a host, and none of the other kinds
 * listed. Each row goes through the shared check and the simulated workspace, and refused rows
 * also through the Linux one, so the three have to agree.
 */
#include "platform/linux/LinuxDesktop.h"
#include "platform/sim/SimDesktop.h"

#include <QTest>

using namespace talvenor;

class WorkspaceTest : public QObject {
    Q_OBJECT
private slots:
    void onlyWebAddressesOpen_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("web");
        QTest::newRow("https") << "https://example.invalid/download" << true;
        QTest::newRow("http") << "http://example.invalid" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("custom scheme") << "talvenor://callback" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        // The scheme is right but the host is empty, so a test of the scheme alone would let it
        // pass.
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("command text") << "; rm -rf ~" << false;
    }
    void onlyWebAddressesOpen()
    {
        QFETCH(QString, address);
        QFETCH(bool, web);
        const QUrl url(address);
        QCOMPARE(Workspace::isWebAddress(url), web);
        // The real workspace refuses before anything is started for a non-web address.
        if (!web)
            QVERIFY(!LinuxWorkspace().openUrl(url));
        SimWorkspace sim;
        QCOMPARE(sim.openUrl(url), web);
        // A refused address must leave no record either.
        QCOMPARE(sim.opened.size(), web ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(WorkspaceTest)
#include "WorkspaceTest.moc"
