// DNS over HTTPS (RFC 8484) as a one-exchange stream connection, through libcurl.
#include <curl/curl.h>

#include <array>
#include <cstdlib>

#include "dnsaddr/dnsaddr.hpp"
#include "dnsaddr/internal.hpp"
#include "dnsaddr/message.hpp"

namespace asio = boost::asio;

namespace dnsaddr::detail {

namespace {

// Process-wide libcurl set-up: global init once, and a share object so that DNS answers
// and TLS sessions are reused between requests. (libcurl's connection cache is not
// shared: sharing it between threads is not safe in this libcurl.)
struct CurlGlobal {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<CurlGlobal*>(u)->locks[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* u) {
    static_cast<CurlGlobal*>(u)->locks[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].unlock();
  }
  static CurlGlobal& Get() {
    static CurlGlobal* g = new CurlGlobal;  // never destroyed: requests may outlive main
    return *g;
  }
};

// At start-up, on the main thread: curl_global_init is not thread-safe, and OpenSSL's
// per-thread state of the initialising thread is then released at exit.
[[maybe_unused]] const CurlGlobal& g_curl = CurlGlobal::Get();

struct Body {
  std::string data;
  bool too_long = false;
};

size_t OnData(char* p, size_t size, size_t n, void* u) {
  auto* b = static_cast<Body*>(u);
  // An answer must fit the two-byte length of the stream framing.
  if (b->data.size() + size * n > 0xFFFF) {
    b->too_long = true;
    return 0;
  }
  b->data.append(p, size * n);
  return size * n;
}

// One blocking POST; runs in the blocking pool.
core::Result<std::string> Post(const std::string& url, const std::string& body) {
  auto& g = CurlGlobal::Get();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return core::Fail("Post \"" + url + "\": cannot make an HTTP request");
  curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, "Content-Type: application/dns-message");
  hdrs = curl_slist_append(hdrs, "Accept: application/dns-message");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdr_guard(hdrs, &curl_slist_free_all);
  Body out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, g.share);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // The default HTTPS client's budgets: 30 s to connect; the whole request is capped by
  // kDohRequestLimit, since nothing else bounds it.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kDohRequestLimit).count()));
  // Trusted roots as platform TLS stacks take them: SSL_CERT_FILE / SSL_CERT_DIR replace
  // the built-in bundle when set. Proxies come from the environment (libcurl reads
  // http_proxy, https_proxy, no_proxy itself).
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  CURLcode rc = curl_easy_perform(c);
  if (out.too_long) return core::Fail("Post \"" + url + "\": dns message too long");
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return core::Fail("Post \"" + url + "\": " + cause);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return core::Fail("expect code 200, but got " + std::to_string(code));
  return std::move(out.data);
}

// Deadlines and the lookup's context do not reach the request; kDohRequestLimit bounds it.
class DohConn : public Conn {
 public:
  explicit DohConn(std::string entry) : url_(MakeUrl(entry)) {}

  asio::awaitable<core::Status> Write(core::Context, std::string_view data) override {
    if (closed_) co_return core::Fail("use of closed network connection");
    wbuf_.append(data);
    co_return core::Status{};
  }

  asio::awaitable<core::Result<std::string>> ReadSome(core::Context) override {
    if (closed_) co_return core::Fail("use of closed network connection");
    if (!sent_) {
      sent_ = true;
      std::string body = wbuf_.size() >= 2 ? wbuf_.substr(2) : std::string();
      std::function<core::Result<std::string>()> post = [url = url_, body] { return Post(url, body); };
      auto r = co_await core::RunBlocking(std::move(post));
      if (!r) {
        err_ = r.error();
      } else if (auto framed = Frame(*r)) {
        rbuf_ = std::move(*framed);
      } else {
        err_ = framed.error();
      }
    }
    if (err_) co_return std::unexpected(*err_);
    co_return std::exchange(rbuf_, std::string());
  }

  void Close() override { closed_ = true; }

  static std::string MakeUrl(const std::string& entry) {
    if (entry.starts_with("https://") || entry.starts_with("http://")) return entry;
    return "https://" + entry + "/dns-query";
  }

 private:
  std::string url_;
  std::string wbuf_;
  std::string rbuf_;
  bool sent_ = false;
  bool closed_ = false;
  std::optional<core::Error> err_;
};

}  // namespace

std::unique_ptr<Conn> NewDohConn(std::string entry) { return std::make_unique<DohConn>(std::move(entry)); }

}  // namespace dnsaddr::detail
