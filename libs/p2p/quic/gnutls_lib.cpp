#include "p2p/quic/gnutls_lib.hpp"

#include <dlfcn.h>

#include <atomic>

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

void* Open(const char* soname, std::string& error) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    error = why ? why : soname;
  }
  return h;
}

template <class F>
bool Bind(void* gnutls, void* crypto, const char* name, F& fn, std::string& error) {
  void* sym = dlsym(name[0] == 'g' ? gnutls : crypto, name);
  if (!sym) {
    error = std::string("no ") + name + " in " + (name[0] == 'g' ? kGnuTls : kNgtcp2Crypto);
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

Loaded Load() {
  Loaded l;
  void* gnutls = Open(kGnuTls, l.error);
  void* crypto = gnutls ? Open(kNgtcp2Crypto, l.error) : nullptr;
  if (!crypto) return l;  // what is loaded stays loaded; nothing of it is used
  GnuTlsLib& t = l.lib;
  bool ok = true;
#define ND_GNUTLS_BIND(name) ok = ok && Bind(gnutls, crypto, #name, t.name, l.error);
  ND_GNUTLS_FUNCTIONS(ND_GNUTLS_BIND)
#undef ND_GNUTLS_BIND
  ok = ok && Bind(gnutls, crypto, "gnutls_free", t.free_memory, l.error);
  if (!ok) return l;
  l.ok = true;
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
