#include "p2p/upgrade/tls_security.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>

#include "core/tls.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

// Largest read from the stream below at once, and largest plaintext sealed at once (one
// TLS record holds at most 16 KiB).
constexpr std::size_t kWireChunk = 16 * 1024;
// The peer's certificate message may be at most this long: a libp2p certificate with an
// 8192-bit RSA identity key is about 3 KiB; anything far larger is not a libp2p peer.
constexpr long kMaxCertList = 32 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The state of one handshake that OpenSSL's callbacks reach through the SSL object.
struct Handshake {
  bool outbound = false;
  std::optional<multiformats::PeerId> expected;
  std::vector<std::string> muxers;
  std::optional<crypto::PublicKey> remote_key;
  std::optional<core::Error> refused;  // why the peer's certificate was refused
};

// The text of the first error OpenSSL queued on this thread (then cleared). Read before
// any co_await: the queue belongs to the thread, and a coroutine may resume on another.
std::string sslError(int ssl_err) {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : "error " + std::to_string(e);
  } else if (ssl_err == SSL_ERROR_SYSCALL) {
    text = "unexpected end of stream";
  } else {
    text = "failure " + std::to_string(ssl_err);
  }
  ERR_clear_error();
  return text;
}

Bytes drain(BIO* b) {
  Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(b)));
  if (!out.empty()) {
    int n = BIO_read(b, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

// Replaces OpenSSL's chain verification: the libp2p certificate is self-signed and
// trusted for the identity it proves, not for a name.
int verifyPeer(X509_STORE_CTX* store, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* hs = ssl ? static_cast<Handshake*>(SSL_get_app_data(ssl)) : nullptr;
  if (!hs) return 0;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  std::vector<std::vector<std::uint8_t>> ders;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    int n = i2d_X509(c, nullptr);
    if (n <= 0) {
      hs->refused = core::Error("certificate: cannot encode");
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(c, &p);
    ders.push_back(std::move(der));
  }
  auto key = tls::VerifyChain(ders, std::chrono::system_clock::now());
  if (!key) {
    hs->refused = key.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  multiformats::PeerId id = crypto::ToPeerId(*key);
  if (hs->outbound && hs->expected && id != *hs->expected) {
    hs->refused = core::Error("tls: peer id mismatch: expected " + hs->expected->ToBase58() +
                              ", but remote key matches " + id.ToBase58());
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  hs->remote_key = std::move(*key);
  return 1;
}

// The answering side's ALPN choice: the first of our multiplexers that the dialler
// offered, else "libp2p"; neither refuses the handshake.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  auto* hs = static_cast<Handshake*>(SSL_get_app_data(ssl));
  if (!hs) return SSL_TLSEXT_ERR_ALERT_FATAL;
  std::vector<std::pair<const unsigned char*, unsigned char>> offered;
  for (unsigned int i = 0; i < inlen;) {
    unsigned char n = in[i];
    if (n == 0 || i + 1 + n > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;
    offered.emplace_back(in + i + 1, n);
    i += 1 + n;
  }
  auto pick = [&](std::string_view want) {
    for (const auto& o : offered)
      if (std::string_view(reinterpret_cast<const char*>(o.first), o.second) == want) {
        *out = o.first;
        *outlen = o.second;
        return true;
      }
    return false;
  };
  for (const auto& m : hs->muxers)
    if (pick(m)) return SSL_TLSEXT_ERR_OK;
  if (pick(tls::kAlpn)) return SSL_TLSEXT_ERR_OK;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The secured channel: plaintext in, TLS records out (and the reverse). Reads and writes
// may interleave (one of each at a time); OpenSSL's calls never overlap because they
// run on one strand between suspensions. Only writes send: what a read makes OpenSSL
// say (a key update) goes out ahead of the next write's records.
class TlsStream : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> inner, SslPtr ssl) : inner_(std::move(inner)), ssl_(std::move(ssl)) {}

  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override {
    for (;;) {
      Bytes buf(std::min(max, kWireChunk));
      std::size_t n = 0;
      ERR_clear_error();
      int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
      if (r == 1) {
        buf.resize(n);
        co_return buf;
      }
      int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        co_return Bytes{};  // the peer's close_notify
      }
      if (err != SSL_ERROR_WANT_READ) co_return core::Fail("tls: " + sslError(err));
      auto in = co_await inner_->Read(ctx, kWireChunk);
      if (!in) co_return core::Fail(in.error());
      // The end of the stream below, with or without close_notify: the multiplexer's own
      // framing tells a cut-off message from a finished one.
      if (in->empty()) co_return Bytes{};
      BIO_write(SSL_get_rbio(ssl_.get()), in->data(), static_cast<int>(in->size()));
    }
  }

  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t n = std::min(kWireChunk, data.size() - done);
      std::size_t written = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl_.get(), data.data() + done, n, &written);
      if (r != 1) co_return core::Fail("tls: " + sslError(SSL_get_error(ssl_.get(), r)));
      done += written;
      Bytes wire = drain(SSL_get_wbio(ssl_.get()));
      auto st = co_await inner_->Write(ctx, wire);
      if (!st) co_return st;
    }
    co_return core::Status{};
  }

  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  SslPtr ssl_;
};

// Runs the handshake to its end, sending what OpenSSL says (an alert too, on failure).
asio::awaitable<core::Status> runHandshake(core::Context ctx, ByteStream& stream, SSL* ssl, const Handshake& hs) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    std::string failure;
    if (r != 1 && err != SSL_ERROR_WANT_READ) failure = sslError(err);
    Bytes out = drain(SSL_get_wbio(ssl));
    if (!out.empty()) {
      auto st = co_await stream.Write(ctx, out);
      if (!st && failure.empty()) co_return st;
    }
    if (r == 1) co_return core::Status{};
    if (!failure.empty()) {
      if (hs.refused) co_return core::Fail(*hs.refused);
      co_return core::Fail("tls: " + failure);
    }
    auto in = co_await stream.Read(ctx, kWireChunk);
    if (!in) co_return core::Fail(in.error());
    if (in->empty()) co_return core::Fail("tls: connection closed during the handshake");
    BIO_write(SSL_get_rbio(ssl), in->data(), static_cast<int>(in->size()));
  }
}

}  // namespace

struct TlsSecurity::Impl {
  crypto::KeyPair identity;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

TlsSecurity::TlsSecurity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSecurity::~TlsSecurity() = default;

core::Result<std::shared_ptr<TlsSecurity>> TlsSecurity::Create(crypto::KeyPair identity) {
  auto cert = tls::Generate(identity, std::chrono::system_clock::now());
  if (!cert) return std::unexpected(cert.error());
  return Create(std::move(identity), *cert);
}

core::Result<std::shared_ptr<TlsSecurity>> TlsSecurity::Create(crypto::KeyPair identity, const tls::Certificate& cert,
                                                               const std::vector<std::vector<std::uint8_t>>& chain) {
  core::InitOpenSsl();
  auto impl = std::make_unique<Impl>(Impl{std::move(identity), nullptr});
  impl->ctx.reset(SSL_CTX_new(TLS_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (!ctx) return core::Fail("tls: cannot create context");
  const unsigned char* p = cert.cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.cert_der.size()));
  p = cert.key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(cert.key_der.size()));
  bool ok = x && key && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(x);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) return core::Fail("tls: cannot use the certificate");
  for (const auto& der : chain) {
    p = der.data();
    X509* extra = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ok = extra && SSL_CTX_add1_chain_cert(ctx, extra) == 1;
    X509_free(extra);
    if (!ok) return core::Fail("tls: cannot use the certificate chain");
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Both sides present a certificate; ours is checked by verifyPeer, not by a trust store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  // No session tickets and no resumption: every connection proves its identity anew.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_max_cert_list(ctx, kMaxCertList);
  return std::shared_ptr<TlsSecurity>(new TlsSecurity(std::move(impl)));
}

asio::awaitable<core::Result<SecureConn>> TlsSecurity::Secure(core::Context ctx, std::unique_ptr<ByteStream> stream,
                                                              bool outbound,
                                                              std::optional<multiformats::PeerId> expected,
                                                              std::vector<std::string> muxers) {
  auto hs = std::make_unique<Handshake>();
  hs->outbound = outbound;
  hs->expected = std::move(expected);
  hs->muxers = std::move(muxers);

  SslPtr ssl(SSL_new(impl_->ctx.get()));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!ssl || !rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    stream->Close();
    co_return core::Fail("tls: out of memory");
  }
  // An empty input buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_app_data(ssl.get(), hs.get());
  if (outbound) {
    Bytes alpn;
    std::vector<std::string> offer = hs->muxers;
    offer.emplace_back(tls::kAlpn);
    for (const auto& id : offer) {
      if (id.empty() || id.size() > 255) continue;
      alpn.push_back(static_cast<std::uint8_t>(id.size()));
      alpn.insert(alpn.end(), id.begin(), id.end());
    }
    // SSL_set_alpn_protos returns 0 on success.
    if (SSL_set_alpn_protos(ssl.get(), alpn.data(), static_cast<unsigned>(alpn.size())) != 0) {
      stream->Close();
      co_return core::Fail("tls: cannot set ALPN");
    }
    SSL_set_connect_state(ssl.get());
  } else {
    SSL_set_accept_state(ssl.get());
  }

  auto st = co_await runHandshake(ctx, *stream, ssl.get(), *hs);
  SSL_set_app_data(ssl.get(), nullptr);
  if (st && !hs->remote_key) st = core::Fail("tls: peer presented no certificate");
  if (!st) {
    stream->Close();
    co_return core::Fail(st.error());
  }

  SecureConn conn;
  conn.remote_peer = crypto::ToPeerId(*hs->remote_key);
  conn.remote_key = std::move(hs->remote_key);
  const unsigned char* sel = nullptr;
  unsigned int sel_len = 0;
  SSL_get0_alpn_selected(ssl.get(), &sel, &sel_len);
  std::string selected(reinterpret_cast<const char*>(sel ? sel : reinterpret_cast<const unsigned char*>("")), sel_len);
  // A multiplexer agreed in ALPN is the early choice; "libp2p" (or no ALPN from an older
  // peer) leaves it to multistream-select.
  if (!selected.empty() && selected != tls::kAlpn) {
    if (std::find(hs->muxers.begin(), hs->muxers.end(), selected) == hs->muxers.end()) {
      stream->Close();
      co_return core::Fail("tls: peer chose ALPN protocol " + selected + ", which we did not offer");
    }
    conn.remote_muxers = {selected};
  }
  conn.stream = std::make_unique<TlsStream>(std::move(stream), std::move(ssl));
  co_return std::move(conn);
}

}  // namespace p2p
