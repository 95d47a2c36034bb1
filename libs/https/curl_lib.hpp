#pragma once
// libcurl, loaded when the first HTTPS client is made instead of when the process starts.
// libcurl pulls in about 25 shared objects of its own (GnuTLS, LDAP, Kerberos, SSH, ...)
// whose loading, relocation and constructors cost more than the rest of the process's
// start-up together; a process that makes no HTTPS request (the service until a probe
// needs one, every DNS-over-TLS lookup) should not pay for them.
//
// The functions are called through this table only; nothing links against libcurl.
#include <curl/curl.h>

#include <string>

namespace https::detail {

struct CurlLib {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
  decltype(&::curl_version_info) version_info;
};

// libcurl's functions, its global state made (curl_global_init), on the first call of the
// process; thread-safe. Null when the library or one of its functions cannot be loaded;
// LoadError() then says why. The library stays loaded until the process ends.
const CurlLib* Curl();
const std::string& LoadError();

}  // namespace https::detail
