// DNS over HTTPS (RFC 8484) as a one-exchange stream connection, through the HTTPS
// client.
#include <chrono>

#include "dnsaddr/dnsaddr.hpp"
#include "dnsaddr/internal.hpp"
#include "dnsaddr/message.hpp"
#include "https/client.hpp"

namespace asio = boost::asio;

namespace dnsaddr::detail {

namespace {

// The client of every DNS-over-HTTPS exchange, as a default HTTPS client pools its
// connections: an exchange with an endpoint asked before reuses that TCP+TLS connection.
// A few idle slots suffice: a lookup runs at most two exchanges at once (its IPv4 and
// IPv6 queries), and fallback lookups are rare. Never destroyed: requests may outlive
// main.
https::Client& DohClient() {
  static https::Client* c = new https::Client(4);
  return *c;
}

// An answer must fit the two-byte length of the stream framing.
constexpr std::size_t kMaxAnswer = 0xFFFF;

https::Limits DohLimits() {
  https::Limits l;
  // The whole request is capped by kDohRequestLimit, since nothing else bounds it.
  l.total = std::chrono::duration_cast<std::chrono::milliseconds>(kDohRequestLimit);
  l.max_body = kMaxAnswer;
  return l;
}

// One POST of the DNS message `body` to `url`, on the blocking pool.
asio::awaitable<core::Result<https::Response>> Post(const std::string& url, std::string body) {
  https::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = {"Content-Type: application/dns-message", "Accept: application/dns-message"};
  // An entry may name a whole URL; plain http is allowed for those (tests use it).
  req.protocols = "http,https";
  req.limits = DohLimits();
  return https::Run(DohClient(), std::move(req));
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
      std::string message = wbuf_.size() >= 2 ? wbuf_.substr(2) : std::string();
      auto r = co_await Post(url_, std::move(message));
      if (!r) {
        err_ = r.error();
      } else if (r->status != 200) {
        err_ = core::Error("expect code 200, but got " + std::to_string(r->status));
      } else if (r->truncated) {
        err_ = core::Error("unexpected EOF");
      } else if (auto framed = Frame(r->body)) {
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
