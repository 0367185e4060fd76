#pragma once

// A certificate authority made at test time, and a server certificate it issued for
// the loopback address (IP 127.0.0.1 and DNS localhost). Nothing is checked in: each
// test process makes its own with the openssl command-line tool.

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace talvenor::test {

class TestAuthority {
public:
    // A fresh, independent authority (a client that trusts another one refuses it).
    TestAuthority();

    // The authority every FakeService uses unless told otherwise; made once per process.
    static const TestAuthority& shared();

    const QSslCertificate& caCertificate() const { return ca_; }
    const QSslCertificate& serverCertificate() const { return serverCert_; }
    const QSslKey& serverKey() const { return serverKey_; }

private:
    QSslCertificate ca_;
    QSslCertificate serverCert_;
    QSslKey serverKey_;
};

} // namespace talvenor::test
