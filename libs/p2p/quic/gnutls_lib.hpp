#pragma once
// GnuTLS and ngtcp2's GnuTLS crypto helpers, loaded on first use instead of when the
// process starts. GnuTLS and the nine shared objects it pulls in (p11-kit, nettle, gmp,
// libunistring, ...) cost more to map, relocate and initialise than the rest of the
// service's start-up together; a process that makes no QUIC connection (the service
// until a probe dials over QUIC, every command-line tool without QUIC) should not pay
// for them. libngtcp2 itself stays linked: it has no dependencies.
//
// The functions are called through this table only; nothing links against GnuTLS or
// libngtcp2_crypto_gnutls. Members carry the C names, so that a call reads
// `Tls().gnutls_init(...)`.
//
// Contracts:
//  - GnuTls() loads both libraries on its first call in the process (thread-safe, a few
//    milliseconds of file reads and relocations: the owner of the I/O makes that first
//    call off its I/O threads) and returns the table, or null when a library or one of
//    its functions cannot be loaded; GnuTlsLoadError() then says why. The libraries stay
//    loaded until the process ends.
//  - GnuTlsLoaded() never loads: it says whether a call of GnuTls() would return at once.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string>

#include "core/error.hpp"

// Every function of the two libraries that the QUIC code calls.
#define ND_GNUTLS_FUNCTIONS(X)                                                                                    \
  X(gnutls_alpn_get_selected_protocol)                                                                           \
  X(gnutls_alpn_set_protocols)                                                                                   \
  X(gnutls_certificate_allocate_credentials)                                                                     \
  X(gnutls_certificate_free_credentials)                                                                         \
  X(gnutls_certificate_get_peers)                                                                                \
  X(gnutls_certificate_server_set_request)                                                                       \
  X(gnutls_certificate_set_verify_function)                                                                      \
  X(gnutls_certificate_set_x509_key)                                                                             \
  X(gnutls_certificate_set_x509_key_mem2)                                                                        \
  X(gnutls_credentials_set)                                                                                      \
  X(gnutls_deinit)                                                                                               \
  X(gnutls_handshake_set_post_client_hello_function)                                                             \
  X(gnutls_init)                                                                                                 \
  X(gnutls_priority_init)                                                                                        \
  X(gnutls_priority_set)                                                                                         \
  X(gnutls_rnd)                                                                                                  \
  X(gnutls_server_name_set)                                                                                      \
  X(gnutls_session_get_ptr)                                                                                      \
  X(gnutls_session_set_ptr)                                                                                      \
  X(gnutls_strerror)                                                                                             \
  X(gnutls_x509_crt_deinit)                                                                                      \
  X(gnutls_x509_crt_export2)                                                                                     \
  X(gnutls_x509_crt_init)                                                                                        \
  X(gnutls_x509_crt_set_activation_time)                                                                         \
  X(gnutls_x509_crt_set_basic_constraints)                                                                       \
  X(gnutls_x509_crt_set_dn_by_oid)                                                                               \
  X(gnutls_x509_crt_set_expiration_time)                                                                         \
  X(gnutls_x509_crt_set_issuer_dn_by_oid)                                                                        \
  X(gnutls_x509_crt_set_key)                                                                                     \
  X(gnutls_x509_crt_set_key_usage)                                                                               \
  X(gnutls_x509_crt_set_serial)                                                                                  \
  X(gnutls_x509_crt_set_version)                                                                                 \
  X(gnutls_x509_crt_sign2)                                                                                       \
  X(gnutls_x509_privkey_deinit)                                                                                  \
  X(gnutls_x509_privkey_generate)                                                                                \
  X(gnutls_x509_privkey_init)                                                                                    \
  X(ngtcp2_crypto_client_initial_cb)                                                                             \
  X(ngtcp2_crypto_decrypt_cb)                                                                                    \
  X(ngtcp2_crypto_delete_crypto_aead_ctx_cb)                                                                     \
  X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb)                                                                   \
  X(ngtcp2_crypto_encrypt_cb)                                                                                    \
  X(ngtcp2_crypto_generate_stateless_reset_token)                                                                \
  X(ngtcp2_crypto_get_path_challenge_data_cb)                                                                    \
  X(ngtcp2_crypto_gnutls_configure_client_session)                                                               \
  X(ngtcp2_crypto_gnutls_configure_server_session)                                                               \
  X(ngtcp2_crypto_hp_mask_cb)                                                                                    \
  X(ngtcp2_crypto_recv_client_initial_cb)                                                                        \
  X(ngtcp2_crypto_recv_crypto_data_cb)                                                                           \
  X(ngtcp2_crypto_recv_retry_cb)                                                                                 \
  X(ngtcp2_crypto_update_key_cb)                                                                                 \
  X(ngtcp2_crypto_version_negotiation_cb)

namespace p2p::quic::detail {

struct GnuTlsLib {
#define ND_GNUTLS_MEMBER(name) decltype(&::name) name = nullptr;
  ND_GNUTLS_FUNCTIONS(ND_GNUTLS_MEMBER)
#undef ND_GNUTLS_MEMBER
  // GnuTLS's deallocator is a variable (the gnutls_free macro calls through it).
  gnutls_free_function* free_memory = nullptr;
};

const GnuTlsLib* GnuTls();
const std::string& GnuTlsLoadError();
bool GnuTlsLoaded();

// The table, or the load error as "quic: cannot load GnuTLS: ...".
core::Result<const GnuTlsLib*> RequireGnuTls();

}  // namespace p2p::quic::detail
