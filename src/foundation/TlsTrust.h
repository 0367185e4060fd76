#pragma once

// The one place every outgoing TLS connection takes its configuration from. Peers are
// always verified against the system's authorities, plus the authorities the user names
// the way OpenSSL programs expect (SSL_CERT_FILE, SSL_CERT_DIR: a company's own
// authority, for example), plus any a test adds; nothing can switch verification off.

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <qcoro/qcorotask.h>

namespace talvenor::TlsTrust {

// A configuration that verifies the peer against the system's authorities plus any
// added ones. Thread-safe. Reads the authorities when nothing read them yet, and waits
// for a reading loadInBackground() began: on the main thread, await
// loadedConfiguration() instead.
QSslConfiguration configuration();

// Reads the authorities and readies the TLS library on a worker thread (parsing every
// certificate of a large store takes a while), so that the start of the program never
// waits for them. Once per process; later calls change nothing.
void loadInBackground();
// configuration(), once what loadInBackground() began is done (at once when it is done
// or never began). Main thread.
QCoro::Task<QSslConfiguration> loadedConfiguration();

// Trusts `certificates` as further authorities for every later connection.
void addCaCertificates(const QList<QSslCertificate>& certificates);
// Forgets every authority added through addCaCertificates (not the environment's).
void clearAddedCaCertificates();

// The authorities OpenSSL would take from these variables' values: every PEM certificate
// in the file `certFile`, and in every regular file (hashed names such as "1a2b3c4d.0"
// and plain ones alike) of the folders in the colon-separated `certDirs`. Every file that
// cannot be read or holds no certificate is logged and contributes nothing. Empty values
// name nothing. configuration() reads the process environment through this once.
QList<QSslCertificate> authoritiesFromOpenSslLocations(const QString& certFile, const QString& certDirs);

} // namespace talvenor::TlsTrust
