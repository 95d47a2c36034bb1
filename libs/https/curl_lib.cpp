/*
 * Opens libcurl at run time and fills a table of its functions, so that callers reach the library
 * through pointers. Curl() and LoadError() both go through Once(), which runs Load() on the first
 * call of either and keeps its outcome, good or bad, for the rest of the process.
 */
#include "https/curl_lib.hpp"

#include "core/shared_lib.hpp"

namespace https::detail {

namespace {

// The shared object of libcurl's ABI 4 (unchanged since libcurl 7.16).
constexpr const char* kSoname = "libcurl.so.4";

// `ok` turns true only as Load's last step, so a table filled in part is never handed out.
struct Loaded {
  CurlLib lib{};
  bool ok = false;
  std::string error;
};

Loaded Load() {
  Loaded l;
  auto opened = core::OpenSharedLibrary(kSoname);
  if (!opened) {
    l.error = "cannot load libcurl: " + opened.error().Text();
    return l;
  }
  void* h = *opened;
  // Passes `l.error` to BindSymbol, then puts the same prefix before it that a failed open gets.
  auto Bind = [&](const char* name, auto& fn) {
    if (core::BindSymbol(h, kSoname, name, fn, l.error)) return true;
    l.error = "cannot load libcurl: " + l.error;
    return false;
  };
  CurlLib& c = l.lib;
  // Needed only here, so it stays out of the table.
  decltype(&::curl_global_init) global_init = nullptr;
  // The && chain stops at the first function that fails to bind, so `error` is about that one and
  // the later pointers stay null.
  const bool ok = Bind("curl_global_init", global_init) && Bind("curl_easy_init", c.easy_init) &&
                  Bind("curl_easy_cleanup", c.easy_cleanup) &&
                  Bind("curl_easy_reset", c.easy_reset) &&
                  Bind("curl_easy_setopt", c.easy_setopt) &&
                  Bind("curl_easy_getinfo", c.easy_getinfo) &&
                  Bind("curl_easy_strerror", c.easy_strerror) &&
                  Bind("curl_multi_init", c.multi_init) &&
                  Bind("curl_multi_cleanup", c.multi_cleanup) &&
                  Bind("curl_multi_add_handle", c.multi_add_handle) &&
                  Bind("curl_multi_remove_handle", c.multi_remove_handle) &&
                  Bind("curl_multi_perform", c.multi_perform) &&
                  Bind("curl_multi_poll", c.multi_poll) &&
                  Bind("curl_multi_info_read", c.multi_info_read) &&
                  Bind("curl_multi_strerror", c.multi_strerror) &&
                  Bind("curl_share_init", c.share_init) &&
                  Bind("curl_share_cleanup", c.share_cleanup) &&
                  Bind("curl_share_setopt", c.share_setopt) &&
                  Bind("curl_slist_append", c.slist_append) &&
                  Bind("curl_slist_free_all", c.slist_free_all) && Bind("curl_url", c.url) &&
                  Bind("curl_url_cleanup", c.url_cleanup) && Bind("curl_url_set", c.url_set) &&
                  Bind("curl_url_get", c.url_get) && Bind("curl_free", c.free) &&
                  Bind("curl_version_info", c.version_info);
  if (!ok) return l;  // the library stays loaded; nothing of it is used
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = "cannot load libcurl: curl_global_init failed";
    return l;
  }
  l.ok = true;
  return l;
}

// Initialising a function-local static is thread-safe: callers arriving together wait for one
// Load(). A failure is not retried.
const Loaded& Once() {
  static const Loaded l = Load();
  return l;
}

}  // namespace

const CurlLib* Curl() { return Once().ok ? &Once().lib : nullptr; }
const std::string& LoadError() { return Once().error; }

}  // namespace https::detail
