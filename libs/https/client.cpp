// HTTPS requests through libcurl, each driven by a small multi loop so that the connect,
// TLS and total limits are checked every kTick, with causes reworded from libcurl's codes
// into the forms a Go client would show, and with a pool of idle transfer slots for
// clients that keep connections.
//
// Why a blocking loop on the blocking pool rather than curl multi driven from Asio: the
// phase limits below need a look at the sockets between polls anyway, a request is a
// rare event (one relay list per probe run, one DNS-over-HTTPS exchange per fallback
// lookup), and the loop keeps every libcurl call on one thread per request, so no
// callback of libcurl ever runs on an I/O thread.
#include "https/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/blocking.hpp"
#include "core/syserr.hpp"
#include "core/tls.hpp"
#include "https/curl_lib.hpp"

namespace https {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the transfer loop wakes up to check the limits when nothing happens on the
// sockets: the precision of the connect and handshake limits.
constexpr milliseconds kTick{100};

// libcurl's functions. The library and its global state are loaded on the first request
// of the process, on the thread that runs it (never an I/O thread): a process that makes
// no HTTPS request (most service start-ups until the first probe runs) does not pay for
// them. Called only once Client::Do has seen the library loaded.
const detail::CurlLib& Lib() { return *detail::Curl(); }

// Whether libcurl's TLS is this process's OpenSSL 3 (the libssl.so.3 already loaded here),
// so that the TLS context it hands to CURLOPT_SSL_CTX_FUNCTION is an SSL_CTX of ours.
bool CurlSharesOpenSsl() {
  static const bool shares = [] {
    const curl_version_info_data* v = Lib().version_info(CURLVERSION_NOW);
    return v && v->ssl_version && std::string_view(v->ssl_version).starts_with("OpenSSL/3.");
  }();
  return shares;
}

// CURLOPT_SSL_CTX_FUNCTION: the connection verifies its server against the process's one
// root store (core::TrustedRoots, the same anchors libcurl would read: SSL_CERT_FILE and
// SSL_CERT_DIR, else the system's bundle and directory). libcurl keeps its own copy only
// while no CA directory is configured, and Debian's libcurl always configures one: left
// to itself it re-reads the whole bundle (about 150 certificates, some 50 ms) for every
// new connection. Runs on the transfer's thread, never an I/O thread: until the store's
// first load has finished, it waits for it (or does it).
CURLcode UseTrustedRoots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* roots = core::TrustedRoots();
  if (!roots) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

// For the process's first HTTPS request: starts loading the root store on another thread
// of the pool, where it overlaps the loading of libcurl and the name lookup and connection
// that follow (libcurl on its own overlaps its reading of the roots with the server's
// first answer); the handshake waits for it if need be. True when it started the load:
// the request then makes sure of the store before it returns (core::TrustedRoots waits
// for a load in progress, or does it), so that the load never outlives the request. A
// process that ends right after its request must not end under a load (OpenSSL's
// exit-time clean-up would free what the load is using), and a saturated pool must not
// leave the load queued behind other work.
bool LoadRootsAside(const std::string& url) {
  if (url.size() < 8 || strncasecmp(url.c_str(), "https://", 8) != 0) return false;
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return false;
  // A full pool refuses the load: the handshake then loads the store itself.
  return core::BlockingPool().Submit([] { (void)core::TrustedRoots(); }).has_value();
}

std::string Env(const char* upper, const char* lower) {
  // Upper case first, as Go's proxy settings read them.
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return {};
}

std::string Seconds(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// "Get", "Post": the method as Go's url.Error names it.
std::string MethodWord(const std::string& method) {
  std::string out;
  for (char c : method) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string UrlHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(Lib().url(), Lib().url_cleanup);
  if (!u) return {};
  if (Lib().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  char* host = nullptr;
  if (Lib().url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
  std::string h = host;
  Lib().free(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Whether NO_PROXY exempts `host`, by libcurl's rules (used only to word errors; libcurl
// makes the actual choice): "*" exempts all; each entry, without a leading dot, matches
// the host itself and every name under it.
bool NoProxyMatches(const std::string& no_proxy, const std::string& host) {
  std::size_t pos = 0;
  while (pos <= no_proxy.size()) {
    std::size_t end = no_proxy.find(',', pos);
    if (end == std::string::npos) end = no_proxy.size();
    std::string e = no_proxy.substr(pos, end - pos);
    pos = end + 1;
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.erase(e.begin());
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.pop_back();
    if (e == "*") return true;
    while (!e.empty() && e.front() == '.') e.erase(e.begin());
    if (e.empty()) continue;
    if (strcasecmp(e.c_str(), host.c_str()) == 0) return true;
    if (host.size() > e.size() && host[host.size() - e.size() - 1] == '.' &&
        strcasecmp(host.c_str() + host.size() - e.size(), e.c_str()) == 0)
      return true;
  }
  return false;
}

// What a transfer keeps while it runs.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t max_body = 0;
  const std::function<bool(std::string_view)>* sink = nullptr;  // Request::on_body, when set
  std::string body;
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;         // the sink asked for no more
  bool not_read = false;        // a non-200 final answer: the body was left alone
  bool headers_done = false;    // a final (not followed) answer's headers arrived
  std::string status_line;      // the last status line seen (also a proxy's CONNECT answer)
  std::string location;         // the Location of the last answer, as sent
};

std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* u) {
  auto* t = static_cast<Transfer*>(u);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    t->status_line = std::string(line);
    while (!t->status_line.empty() && (t->status_line.back() == '\r' || t->status_line.back() == '\n'))
      t->status_line.pop_back();
    t->location.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The end of a header block. A proxy's CONNECT answer leaves the response code at 0;
    // informational answers and redirects that will be followed are not final.
    long code = 0;
    Lib().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool followed = code >= 300 && code < 400 && !t->location.empty();
    if (code >= 200 && !followed) t->headers_done = true;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    t->location = std::string(v);
  }
  return size * n;
}

std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* u) {
  auto* t = static_cast<Transfer*>(u);
  const std::size_t len = size * n;
  long code = 0;
  Lib().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  t->headers_done = true;
  if (code != 200) {
    // The body of a redirect that is being followed is skipped; any other answer's body
    // is not wanted at all.
    char* next = nullptr;
    Lib().easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &next);
    if (code >= 300 && code < 400 && next) return len;
    t->not_read = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->received == 0) {
    curl_off_t announced = -1;
    Lib().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > static_cast<curl_off_t>(t->max_body)) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // What fits under the limit is delivered first: a reader that needs no more than that
  // stops the transfer before the limit counts.
  const std::size_t take = std::min(len, t->max_body - t->received);
  t->received += take;
  if (t->sink) {
    if (take > 0 && !(*t->sink)(std::string_view(p, take))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->body.append(p, take);
  }
  if (take < len) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// "ip:port", with IPv6 addresses in brackets, of the connection curl last used.
std::string PeerAddr(CURL* c) {
  char* ip = nullptr;
  long port = 0;
  Lib().easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip);
  Lib().easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port);
  if (!ip || !*ip) return {};
  std::string a = ip;
  if (a.find(':') != std::string::npos) a = "[" + a + "]";
  return a + ":" + std::to_string(port);
}

// The socket error in the socket layer's wording ("connection refused"), from the errno
// curl saw.
std::string Errno(CURL* c, const char* fallback) {
  long err = 0;
  Lib().easy_getinfo(c, CURLINFO_OS_ERRNO, &err);
  if (err == 0) return fallback;
  return core::ErrnoText(static_cast<int>(err));
}

// The sockets libcurl opens for a slot, so that the loop can see when a TCP connection
// of the current transfer is up (libcurl's own connect timer is set only once TLS is up
// too) and name the address a failed connect went to. Lives as long as the slot's
// handles: libcurl closes pooled connections through it after their transfer ended.
struct Sockets {
  std::vector<curl_socket_t> open;   // every socket of the slot
  std::vector<curl_socket_t> fresh;  // those opened by the current transfer
  std::string last_addr;             // "ip:port" of the current transfer's last connect attempt

  void StartTransfer() {
    fresh.clear();
    last_addr.clear();
  }
  static curl_socket_t Open(void* u, curlsocktype, curl_sockaddr* a) {
    auto* self = static_cast<Sockets*>(u);
    char ip[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (a->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      port = ntohs(in->sin_port);
      self->last_addr = std::string(ip) + ":" + std::to_string(port);
    } else if (a->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      port = ntohs(in6->sin6_port);
      self->last_addr = "[" + std::string(ip) + "]:" + std::to_string(port);
    }
    const curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (s < 0) return CURL_SOCKET_BAD;
    self->open.push_back(s);
    self->fresh.push_back(s);
    return s;
  }
  static int Close(void* u, curl_socket_t s) {
    auto* self = static_cast<Sockets*>(u);
    std::erase(self->open, s);
    std::erase(self->fresh, s);
    return ::close(s);
  }
  bool AnyEstablished() const {
    for (curl_socket_t s : fresh) {
      tcp_info ti{};
      socklen_t len = sizeof ti;
      if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_state == TCP_ESTABLISHED) return true;
    }
    return false;
  }
};

// Phase limits. libcurl has one connect timeout covering name lookup, TCP connect,
// proxy CONNECT and TLS handshake together, and no handshake limit of its own. So the
// loop watches the phases between polls: until a TCP connection is up, the connect limit
// runs from the start of the request (each request of a redirect chain starts anew);
// once one is up, the handshake limit runs from the moment the loop saw it, at most
// kTick late. Through a proxy that is the TCP connection to the proxy, so the CONNECT
// exchange counts towards the handshake limit too. The phases end when libcurl starts
// the request proper (its pretransfer timer), at once on a reused connection.
struct Phases {
  long redirects = -1;
  Clock::time_point start;
  curl_off_t base_pre = 0;  // the pretransfer timer of the previous request
  std::optional<Clock::time_point> tcp_up;

  enum class Expired { kNone, kConnect, kHandshake };

  Expired Check(CURL* c, const Sockets& socks, const Limits& lim, Clock::time_point now) {
    long rc = 0;
    curl_off_t tp = 0;
    Lib().easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &rc);
    Lib().easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &tp);
    if (rc != redirects) {
      // A new request; the timer keeps the previous request's value until it is set
      // anew, so only a change counts.
      base_pre = redirects < 0 ? 0 : tp;
      redirects = rc;
      start = now;
      tcp_up.reset();
    }
    if (tp != 0 && tp != base_pre) return Expired::kNone;
    if (!tcp_up && socks.AnyEstablished()) tcp_up = now;
    if (tcp_up) return now - *tcp_up > lim.tls_handshake ? Expired::kHandshake : Expired::kNone;
    return now - start > lim.connect ? Expired::kConnect : Expired::kNone;
  }
};

// The cause of a failed transfer, worded like Go's net/http client where a counterpart
// exists, else libcurl's own message.
std::string Cause(CURL* c, CURLcode rc, const char* errbuf, const Transfer& t, const Sockets& socks, bool via_proxy,
                  const std::string& proxy, const std::string& url) {
  const std::string curl_msg = errbuf[0] ? std::string(errbuf) : std::string(Lib().easy_strerror(rc));
  const std::string pfx = via_proxy ? "proxyconnect tcp: " : "";
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "dial tcp: lookup " + UrlHost(url) + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxyconnect tcp: dial tcp: lookup " + UrlHost(proxy) + ": no such host";
    case CURLE_COULDNT_CONNECT: {
      long connect_code = 0;
      Lib().easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      if (connect_code != 0 && connect_code != 200) {
        // The proxy refused the tunnel: Go shows the proxy's status text.
        const auto sp = t.status_line.find(' ');
        const auto sp2 = sp == std::string::npos ? sp : t.status_line.find(' ', sp + 1);
        if (sp2 != std::string::npos && sp2 + 1 < t.status_line.size()) return t.status_line.substr(sp2 + 1);
        return "proxy answered CONNECT with status " + std::to_string(connect_code);
      }
      std::string addr = PeerAddr(c);
      if (addr.empty() || addr.ends_with(":0")) addr = socks.last_addr;
      return pfx + "dial tcp " + (addr.empty() ? UrlHost(via_proxy ? proxy : url) : addr) +
             ": connect: " + Errno(c, "connection refused");
    }
    case CURLE_TOO_MANY_REDIRECTS: return "stopped after " + std::to_string(kMaxRequests) + " redirects";
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      Lib().easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
      std::string why;
      switch (verify) {
        case 2: case 18: case 19: case 20: case 21: case 27: why = "x509: certificate signed by unknown authority"; break;
        case 9: case 10: why = "x509: certificate has expired or is not yet valid"; break;
        case 0: why = "x509: certificate is not valid for " + UrlHost(url); break;
        default: why = "x509: " + curl_msg; break;
      }
      return "tls: failed to verify certificate: " + why;
    }
    case CURLE_SSL_CONNECT_ERROR: return "tls: handshake failed: " + curl_msg;
    case CURLE_SSL_CACERT_BADFILE: return "tls: cannot load the system's trusted roots";
    case CURLE_GOT_NOTHING: return "EOF";
    case CURLE_RECV_ERROR: return "read tcp " + PeerAddr(c) + ": read: " + Errno(c, "connection reset by peer");
    case CURLE_SEND_ERROR: return "write tcp " + PeerAddr(c) + ": write: " + Errno(c, "broken pipe");
    case CURLE_UNSUPPORTED_PROTOCOL: {
      const auto colon = url.find(':');
      return "unsupported protocol scheme \"" + (colon == std::string::npos ? std::string() : url.substr(0, colon)) + "\"";
    }
    default: return curl_msg;
  }
}

// One transfer slot: a multi handle (which holds the connection cache) with its one easy
// handle. Used by one request at a time.
struct Slot {
  Sockets socks;  // declared first: libcurl closes its sockets through it until the handles go
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() : multi(Lib().multi_init()), easy(Lib().easy_init()) {}
  ~Slot() {
    if (easy) Lib().easy_cleanup(easy);
    if (multi) Lib().multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// DNS answers and TLS sessions shared between the slots of a pooling client. (libcurl's
// connection cache is not shared: sharing it between threads is not safe in this
// libcurl; each slot keeps its own.)
struct Share {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() : share(Lib().share_init()) {
    Lib().share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    Lib().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    Lib().share_setopt(share, CURLSHOPT_USERDATA, this);
    Lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    Lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { Lib().share_cleanup(share); }
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Share*>(u)->locks[static_cast<std::size_t>(d) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* u) {
    static_cast<Share*>(u)->locks[static_cast<std::size_t>(d) % CURL_LOCK_DATA_LAST].unlock();
  }
};

}  // namespace

struct Client::Impl {
  explicit Impl(std::size_t n) : max_idle(n) {}

  // Makes the share on the first request, once libcurl is loaded.
  void Start() {
    std::call_once(started, [this] {
      if (max_idle > 0) share.emplace();
    });
  }
  ~Impl() {
    // Slots use the share: they go first.
    idle.clear();
  }

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void Give(std::unique_ptr<Slot> s) {
    if (max_idle == 0) return;
    std::lock_guard lk(mu);
    if (idle.size() < max_idle) idle.push_back(std::move(s));
  }

  core::Result<Response> Do(const Request& req, Slot& slot);

  const std::size_t max_idle;
  std::once_flag started;
  std::optional<Share> share;  // set by Start, read after it
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Slot>> idle;
};

core::Result<Response> Client::Impl::Do(const Request& req, Slot& slot) {
  const std::string& url = req.url;
  const Limits& limits = req.limits;
  auto fail = [&](const std::string& u, const std::string& cause) {
    return core::Fail(MethodWord(req.method) + " \"" + u + "\": " + cause);
  };
  if (!slot.easy || !slot.multi) return fail(url, "cannot set up an HTTP request");
  if (limits.total.count() <= 0) return fail(url, "no time limit set for the request");

  CURL* c = slot.easy;
  Lib().easy_reset(c);
  slot.socks.StartTransfer();
  Transfer t;
  t.easy = c;
  t.max_body = limits.max_body;
  t.sink = req.on_body ? &req.on_body : nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& h : req.headers) hdrs = Lib().slist_append(hdrs, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdr_guard(hdrs, Lib().slist_free_all);

  Lib().easy_setopt(c, CURLOPT_URL, url.c_str());
  if (req.method == "POST") {
    Lib().easy_setopt(c, CURLOPT_POST, 1L);
    Lib().easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    Lib().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    Lib().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (hdrs) Lib().easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  Lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  Lib().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  Lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  Lib().easy_setopt(c, CURLOPT_HEADERDATA, &t);
  Lib().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  Lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (share) Lib().easy_setopt(c, CURLOPT_SHARE, share->share);
  // A transfer given up during a slow name lookup must not wait for the lookup thread
  // to return: it is left to finish on its own (bounded by the resolver configuration).
  Lib().easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  Lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  Lib().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.protocols.c_str());
  Lib().easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  Lib().easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // gzip and friends when offered, as Go asks for gzip
  Lib().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // Go's client gives up when the 10th answer in a row is a redirect (10 requests in
  // all): libcurl counts the redirects it follows, so 9.
  Lib().easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRequests - 1));
  Lib().easy_setopt(c, CURLOPT_AUTOREFERER, 1L);
  // Backstops; the loop below enforces the limits itself and words the errors.
  Lib().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.tls_handshake).count()));
  Lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count() + 5 * kTick.count()));
  // TLS: libcurl's defaults (peer and host verified, its protocol versions and ciphers);
  // only the trust anchors may be replaced, the way platform TLS stacks do: the process's
  // shared root store, or, with a libcurl on another TLS library, the same files by name.
  Lib().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  Lib().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (CurlSharesOpenSsl() && Lib().easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &UseTrustedRoots) == CURLE_OK) {
    Lib().easy_setopt(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    Lib().easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) Lib().easy_setopt(c, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) Lib().easy_setopt(c, CURLOPT_CAPATH, d);
  }
  // Proxy: HTTPS_PROXY / https_proxy and NO_PROXY / no_proxy, set explicitly so that no
  // other variable (ALL_PROXY) applies and upper case wins as in Go. An empty proxy
  // turns proxying off. libcurl applies the exceptions per request, redirects included.
  const std::string proxy = Env("HTTPS_PROXY", "https_proxy");
  const std::string no_proxy = Env("NO_PROXY", "no_proxy");
  Lib().easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  Lib().easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());

  Lib().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Sockets::Open);
  Lib().easy_setopt(c, CURLOPT_OPENSOCKETDATA, &slot.socks);
  Lib().easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Sockets::Close);
  Lib().easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &slot.socks);

  if (Lib().multi_add_handle(slot.multi, c) != CURLM_OK) return fail(url, "cannot set up an HTTP request");
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { Lib().multi_remove_handle(m, e); }
  } remove{slot.multi, c};

  const auto start = Clock::now();
  Phases phases;
  std::optional<std::string> limit_cause;
  std::optional<CURLcode> done;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = Lib().multi_perform(slot.multi, &running); mc != CURLM_OK) {
      return fail(url, Lib().multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = Lib().multi_info_read(slot.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) done = msg->data.result;
    }
    if (done || running == 0) break;
    if (auto err = req.ctx.Err()) {
      limit_cause = err->Text();  // the caller has gone: the transfer ends within a tick
      break;
    }
    const auto now = Clock::now();
    if (now - start >= limits.total) {
      limit_cause = "request timed out after " + Seconds(limits.total) +
                    (t.headers_done ? " reading the response body" : " awaiting response headers");
      break;
    }
    switch (phases.Check(c, slot.socks, limits, now)) {
      case Phases::Expired::kNone: break;
      case Phases::Expired::kConnect: {
        char* eff = nullptr;
        Lib().easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
        const std::string cur = eff ? eff : url;
        const bool via = !proxy.empty() && !NoProxyMatches(no_proxy, UrlHost(cur));
        // No socket yet: the name lookup is what took so long.
        const std::string addr = slot.socks.last_addr;
        limit_cause = (via ? "proxyconnect tcp: " : "") +
                      (addr.empty() ? "dial tcp: lookup " + UrlHost(via ? proxy : cur) : "dial tcp " + addr) +
                      ": i/o timeout";
        break;
      }
      case Phases::Expired::kHandshake: limit_cause = "net/http: TLS handshake timeout"; break;
    }
    if (limit_cause) break;
    const auto left_ms = std::chrono::duration_cast<milliseconds>(limits.total - (now - start)).count();
    Lib().multi_poll(slot.multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left_ms, 1, kTick.count())),
                    nullptr);
  }

  char* eff = nullptr;
  Lib().easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  const std::string current = eff ? eff : url;
  if (limit_cause) return fail(current, *limit_cause);
  const CURLcode rc = done.value_or(CURLE_OK);

  long status = 0;
  Lib().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (t.too_large) return fail(current, "response body larger than " + std::to_string(limits.max_body) + " bytes");
  if (t.not_read || (rc == CURLE_OK && status != 200)) return Response{status, {}, 0, false, false};
  if (t.stopped) return Response{status, {}, t.received, true, false};
  if (rc == CURLE_PARTIAL_FILE && status == 200) return Response{status, std::move(t.body), t.received, false, true};
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The backstop fired before the loop saw the limit (it should not): same wording.
    return fail(current, "request timed out after " + Seconds(limits.total) +
                             (t.headers_done ? " reading the response body" : " awaiting response headers"));
  }
  if (rc != CURLE_OK) {
    const bool via = !proxy.empty() && !NoProxyMatches(no_proxy, UrlHost(current));
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      // Go names the location it refused to follow, as the server sent it.
      return fail(t.location.empty() ? current : t.location, Cause(c, rc, errbuf, t, slot.socks, via, proxy, current));
    }
    return fail(current, Cause(c, rc, errbuf, t, slot.socks, via, proxy, current));
  }
  return Response{status, std::move(t.body), t.received, false, false};
}

Client::Client(std::size_t max_idle) : impl_(std::make_unique<Impl>(max_idle)) {}
Client::~Client() = default;

core::Result<Response> Client::Do(const Request& req) {
  struct RootsLoaded {
    bool wait;
    ~RootsLoaded() {
      if (wait) (void)core::TrustedRoots();
    }
  } roots{LoadRootsAside(req.url)};
  if (!detail::Curl()) return core::Fail(MethodWord(req.method) + " \"" + req.url + "\": " + detail::LoadError());
  impl_->Start();
  std::unique_ptr<Slot> slot = impl_->Take();
  auto r = impl_->Do(req, *slot);
  impl_->Give(std::move(slot));
  return r;
}

namespace {
struct DoCall {
  Client* client;
  Request req;
  core::Result<Response> operator()() const { return client->Do(req); }
};
}  // namespace

// Not a coroutine: the request moves straight into the call the pool runs.
boost::asio::awaitable<core::Result<Response>> Run(Client& client, Request req) {
  return core::RunBlocking(DoCall{&client, std::move(req)});
}

}  // namespace https
