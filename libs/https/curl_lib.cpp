#include "https/curl_lib.hpp"

#include <dlfcn.h>

namespace https::detail {

namespace {

// The shared object of libcurl's ABI 4 (unchanged since libcurl 7.16).
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLib lib{};
  bool ok = false;
  std::string error;
};

template <class F>
bool Bind(void* handle, const char* name, F& fn, std::string& error) {
  void* sym = dlsym(handle, name);
  if (!sym) {
    error = std::string("cannot load libcurl: no ") + name + " in " + kSoname;
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

Loaded Load() {
  Loaded l;
  void* h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    l.error = std::string("cannot load libcurl: ") + (why ? why : kSoname);
    return l;
  }
  CurlLib& c = l.lib;
  decltype(&::curl_global_init) global_init = nullptr;
  const bool ok = Bind(h, "curl_global_init", global_init, l.error) && Bind(h, "curl_easy_init", c.easy_init, l.error) &&
                  Bind(h, "curl_easy_cleanup", c.easy_cleanup, l.error) &&
                  Bind(h, "curl_easy_reset", c.easy_reset, l.error) &&
                  Bind(h, "curl_easy_setopt", c.easy_setopt, l.error) &&
                  Bind(h, "curl_easy_getinfo", c.easy_getinfo, l.error) &&
                  Bind(h, "curl_easy_strerror", c.easy_strerror, l.error) &&
                  Bind(h, "curl_multi_init", c.multi_init, l.error) &&
                  Bind(h, "curl_multi_cleanup", c.multi_cleanup, l.error) &&
                  Bind(h, "curl_multi_add_handle", c.multi_add_handle, l.error) &&
                  Bind(h, "curl_multi_remove_handle", c.multi_remove_handle, l.error) &&
                  Bind(h, "curl_multi_perform", c.multi_perform, l.error) &&
                  Bind(h, "curl_multi_poll", c.multi_poll, l.error) &&
                  Bind(h, "curl_multi_info_read", c.multi_info_read, l.error) &&
                  Bind(h, "curl_multi_strerror", c.multi_strerror, l.error) &&
                  Bind(h, "curl_share_init", c.share_init, l.error) &&
                  Bind(h, "curl_share_cleanup", c.share_cleanup, l.error) &&
                  Bind(h, "curl_share_setopt", c.share_setopt, l.error) &&
                  Bind(h, "curl_slist_append", c.slist_append, l.error) &&
                  Bind(h, "curl_slist_free_all", c.slist_free_all, l.error) && Bind(h, "curl_url", c.url, l.error) &&
                  Bind(h, "curl_url_cleanup", c.url_cleanup, l.error) && Bind(h, "curl_url_set", c.url_set, l.error) &&
                  Bind(h, "curl_url_get", c.url_get, l.error) && Bind(h, "curl_free", c.free, l.error);
  if (!ok) return l;  // the library stays loaded; nothing of it is used
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = "cannot load libcurl: curl_global_init failed";
    return l;
  }
  l.ok = true;
  return l;
}

const Loaded& Once() {
  static const Loaded l = Load();
  return l;
}

}  // namespace

const CurlLib* Curl() { return Once().ok ? &Once().lib : nullptr; }
const std::string& LoadError() { return Once().error; }

}  // namespace https::detail
