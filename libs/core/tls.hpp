#pragma once
// What the process's TLS clients that verify servers (DNS over TLS, secure WebSocket,
// the HTTPS client's libcurl) share: the platform's trusted roots (OpenSSL's default
// paths, which honour SSL_CERT_FILE and SSL_CERT_DIR) and the text of a failed handshake.
//
// Contracts of TrustedRoots:
//  - Loaded once per process, on first use: reading a CA bundle per connection would cost
//    more than the exchange itself. The first call reads files, so it belongs off the I/O
//    threads; later calls only return the store.
//  - The store is shared (callers hand it to their TLS contexts with
//    SSL_CTX_set1_cert_store, which takes a reference) and never freed.
//  - Null when the roots cannot be loaded; OpenSSL's error queue of the calling thread is
//    left empty either way.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include <boost/system/error_code.hpp>

namespace core {

// Initialises OpenSSL's TLS library for this process, without registering every cipher
// under its legacy name. Nothing in this program looks a cipher up by that name (TLS
// fetches its ciphers from the providers), and the table, with the name map OpenSSL then
// builds from it, takes about 0.5 ms of every process that speaks TLS. Digests stay
// registered: certificate checks look the signature's digest up by its legacy name.
// Call it before making a TLS context or loading certificates; it only has this effect
// when it is the process's first initialisation of the TLS library, and later calls do
// nothing. Thread-safe.
void InitOpenSsl();

X509_STORE* TrustedRoots();

// The text of a TLS handshake that failed with `ec` (an error of Asio's SSL category) on
// `ssl`: "tls: failed to verify certificate: <reason>" when the server's certificate was
// refused, "remote error: tls: <alert>" for an alert from the server, else "tls: <reason>".
std::string TlsFailureText(SSL* ssl, const boost::system::error_code& ec);

}  // namespace core
