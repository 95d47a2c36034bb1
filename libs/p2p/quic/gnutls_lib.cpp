#include "p2p/quic/gnutls_lib.hpp"

#include <atomic>

#include "core/shared_lib.hpp"

namespace p2p::quic::detail {

namespace {

// The shared objects of the ABIs the headers describe: GnuTLS 3.x and the GnuTLS crypto
// helpers of ngtcp2 0.12 (which themselves use the linked libngtcp2.so.9).
constexpr const char* kGnuTls = "libgnutls.so.30";
constexpr const char* kNgtcp2Crypto = "libngtcp2_crypto_gnutls.so.2";

struct Loaded {
  GnuTlsLib lib{};
  bool ok = false;
  std::string error;
};

std::atomic<bool> g_loaded{false};

Loaded Load() {
  Loaded l;
  auto gnutls = core::OpenSharedLibrary(kGnuTls);
  auto crypto = gnutls ? core::OpenSharedLibrary(kNgtcp2Crypto) : gnutls;
  if (!crypto) {  // what is loaded stays loaded; nothing of it is used
    l.error = crypto.error().Text();
    return l;
  }
  // gnutls_* from GnuTLS, ngtcp2_crypto_* from ngtcp2's helpers.
  auto Bind = [&](const char* name, auto& fn) {
    const bool in_gnutls = name[0] == 'g';
    return core::BindSymbol(in_gnutls ? *gnutls : *crypto, in_gnutls ? kGnuTls : kNgtcp2Crypto, name, fn, l.error);
  };
  GnuTlsLib& t = l.lib;
  bool ok = true;
#define ND_GNUTLS_BIND(name) ok = ok && Bind(#name, t.name);
  ND_GNUTLS_FUNCTIONS(ND_GNUTLS_BIND)
#undef ND_GNUTLS_BIND
  ok = ok && Bind("gnutls_free", t.free_memory);
  l.ok = ok;
  return l;
}

const Loaded& Once() {
  static const Loaded l = [] {
    Loaded out = Load();
    g_loaded.store(true, std::memory_order_release);
    return out;
  }();
  return l;
}

}  // namespace

const GnuTlsLib* GnuTls() { return Once().ok ? &Once().lib : nullptr; }
const std::string& GnuTlsLoadError() { return Once().error; }
bool GnuTlsLoaded() { return g_loaded.load(std::memory_order_acquire); }

core::Result<const GnuTlsLib*> RequireGnuTls() {
  if (const GnuTlsLib* t = GnuTls()) return t;
  return core::Fail("quic: cannot load GnuTLS: " + GnuTlsLoadError());
}

}  // namespace p2p::quic::detail
