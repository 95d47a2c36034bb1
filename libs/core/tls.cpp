/*
 * Sets up OpenSSL and loads the root store once each, through function-local statics, and words a
 * failed handshake from its verify result or error code.
 */
#include "core/tls.hpp"

#include <openssl/err.h>

#include "core/net.hpp"

namespace core {

void InitOpenSsl() {
  [[maybe_unused]] static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ADD_ALL_CIPHERS, nullptr);
    ERR_clear_error();
    return true;
  }();
}

X509_STORE* TrustedRoots() {
  static X509_STORE* const store = [] {
    InitOpenSsl();
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      // The static keeps this null too, so a failed load is not retried.
      s = nullptr;
    }
    ERR_clear_error();
    return s;
  }();
  return store;
}

std::string TlsFailureText(SSL* ssl, const boost::system::error_code& ec) {
  const long vr = SSL_get_verify_result(ssl);
  // Comes first because the verify result names the exact cause, which the error code lacks.
  if (vr != X509_V_OK) return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(vr);
  const auto code = static_cast<unsigned long>(ec.value());
  const int reason = ERR_GET_REASON(code);
  // A received alert's reason is 1000 plus its number: 1040 gives alert 40.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    return "remote error: tls: " + TlsAlertText(reason - SSL_AD_REASON_OFFSET);
  return "tls: " + ec.message();
}

}  // namespace core
