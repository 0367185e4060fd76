#pragma once

// The one place every outgoing TLS connection takes its configuration from. Peers are
// always verified against the system's authorities; tests may add the authority they
// make at run time, but nothing can switch verification off.

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace talvenor::TlsTrust {

// A configuration that verifies the peer against the system's authorities plus any
// added ones. Thread-safe.
QSslConfiguration configuration();

// Trusts `certificates` as further authorities for every later connection.
void addCaCertificates(const QList<QSslCertificate>& certificates);
// Forgets every added authority.
void clearAddedCaCertificates();

} // namespace talvenor::TlsTrust
