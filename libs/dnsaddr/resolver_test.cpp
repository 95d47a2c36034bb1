// The stub resolver over a dialler, the DNS-over-HTTPS connection, the fallback dialler
// and the chain, against real servers on loopback.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <boost/asio/streambuf.hpp>
#include <boost/asio/read_until.hpp>
#include <gtest/gtest.h>

#include "dnsaddr/dnsaddr.hpp"
#include "dnsaddr/dnstest.hpp"
#include "dnsaddr/internal.hpp"
#include "dnsaddr/message.hpp"
#include "logging/logging.hpp"

namespace asio = boost::asio;


namespace {

// mkstemp fills in the X's of `path` in place, so the returned string is the name it really
// created. The file outlives the call, and whoever asked for it has to unlink it.
std::string TempFile(const std::string& text) {
  char path[] = "/tmp/dnsaddr-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::write(fd, text.data(), text.size());
  ::close(fd);
  return path;
}

// Gives the 16 address bytes in network order, the form an AAAA record carries. make_address_v6
// throws on text that is no IPv6 address.
std::string V6(const char* text) {
  auto b = asio::ip::make_address_v6(text).to_bytes();
  return std::string(b.begin(), b.end());
}

// A dialler that records the name server it is given and connects to `target` instead.
struct RecordingDial {
  std::string target;
  // Held by shared_ptr because the dialler is copied into the resolver: its copies and the test
  // must see the same list, and the list must live as long as either of them.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  dnsaddr::DialFunc Func() {
    // The captures live in the closure, not in the coroutine's frame, so the closure must outlive
    // each awaitable it returns. The stub meets this by keeping the dialler as a member.
    return [t = target, asked = asked, mu = mu](core::Context ctx, std::string, std::string server)
               -> asio::awaitable<core::Result<std::unique_ptr<dnsaddr::Conn>>> {
      {
        // The inner scope releases the lock before the first co_await, so the mutex is not held
        // while the coroutine is suspended. An address lookup runs its A and AAAA dials side by
        // side.
        std::lock_guard lk(*mu);
        // Noted before connecting, so a dial that fails counts as well.
        asked->push_back(server);
      }
      auto s = co_await dnsaddr::detail::DialTCP(ctx, t);
      if (!s) co_return std::unexpected(s.error());
      co_return dnsaddr::detail::NewTcpConn(std::move(*s));
    };
  }
};

// A typical zone: A and AAAA for host.example and short.s.example, TXT for
// _dnsaddr.host.example, NXDOMAIN for nx.example, SERVFAIL for sf.example, garbage for
// bad.example, silence for quiet.example.
std::string Zone(const std::string& q) {
  auto name = dnstest::QName(q);
  auto type = dnstest::QType(q);
  if (name == "nx.example") return dnstest::Respond(q, 3, {});
  if (name == "sf.example") return dnstest::Respond(q, 2, {});
  // The length is explicit because the first byte is NUL: built from the bare literal the string
  // would be empty, which here means silence. Nine bytes are also fewer than the 12 of a DNS
  // header, so the parser reports a truncated message.
  if (name == "bad.example") return std::string("\x00\x01garbage", 9);
  if (name == "quiet.example") return "";
  if (name == "host.example" || name == "short.s.example") {
    // The four bytes are 10.0.0.1. They need the explicit length too, since two of them are NUL.
    if (type == 1) return dnstest::Respond(q, 0, {{1, std::string("\x0A\x00\x00\x01", 4)}});
    if (type == 28) return dnstest::Respond(q, 0, {{28, V6("fc03:1136:3800::1")}});
  }
  // The first record is split into two character strings, which the reader must join into one
  // value; the second shows that separate records stay separate.
  if (name == "_dnsaddr.host.example" && type == 16)
    return dnstest::Respond(q, 0, {{16, dnstest::TxtRdata({"dnsaddr=/ip4/", "1.2.3.4/tcp/1"})}, {16, dnstest::TxtRdata({"x"})}});
  // Also reached by host.example for a type other than A and AAAA, and by names with the search
  // domain added, such as nx.example.s.example.
  return dnstest::Respond(q, 3, {});
}

// Member order matters: `dial` takes the address of `server`, and `stub` takes `dial` and both
// paths, so each must be declared after what it uses.
class StubTest : public ::testing::Test {
 protected:
  dnstest::FakeServer server{Zone};
  // Two servers and two attempts allow up to four exchanges per candidate name and query type. The
  // server addresses are never contacted, because the recording dialler connects to the loopback
  // server instead.
  std::string conf = TempFile("nameserver 192.0.2.1\nnameserver 192.0.2.2\nsearch s.example\noptions timeout:1 attempts:2\n");
  std::string hosts = TempFile("fc03:1136:3800::9 fromhosts.example\n");
  RecordingDial dial{server.Address()};
  std::shared_ptr<dnsaddr::Resolver> stub = dnsaddr::StubResolver(dial.Func(), {conf, hosts});
  ~StubTest() override {
    unlink(conf.c_str());
    unlink(hosts.c_str());
  }
};

std::vector<std::string> Texts(const std::vector<dnsaddr::IPAddr>& a) {
  std::vector<std::string> out;
  for (auto& x : a) out.push_back(x.String());
  return out;
}

TEST_F(StubTest, AnswersAddressesAndTxt) {
  // The A and AAAA queries run at the same time, but the stub appends A results first, so the
  // expected order does not depend on which answer arrives sooner.
  auto r = dnstest::Run(stub->LookupIPAddr(core::Context::Background(), "host.example"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"10.0.0.1", "fc03:1136:3800::1"}));
  // One exchange per query type, each with its own connection, to the first server.
  EXPECT_EQ(*dial.asked, (std::vector<std::string>{"192.0.2.1:53", "192.0.2.1:53"}));

  auto t = dnstest::Run(stub->LookupTXT(core::Context::Background(), "_dnsaddr.host.example"));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(*t, (std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4/tcp/1", "x"}));

  // The stub looks in the hosts file before it loads the resolver configuration, so a match there
  // returns without a dial.
  auto h = dnstest::Run(stub->LookupIPAddr(core::Context::Background(), "fromhosts.example"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(Texts(*h), std::vector<std::string>{"fc03:1136:3800::9"});
  // Two queries for the addresses and one for the TXT record make three.
  EXPECT_EQ(server.Queries(), 3);  // the hosts file answered without DNS
}

TEST_F(StubTest, SearchRulesGiveCandidateNames) {
  // "short" has no dot, fewer than the usual ndots of 1, so NameList puts "short.s.example."
  // before "short.". The zone knows the longer name, and its addresses end the search.
  auto r = dnstest::Run(stub->LookupIPAddr(core::Context::Background(), "short"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"10.0.0.1", "fc03:1136:3800::1"}));
}

TEST_F(StubTest, ErrorsNameTheServerAndTheCause) {
  struct Case {
    std::string name;
    std::string want;
    size_t exchanges;  // the name itself, then the search domain
  };
  // NXDOMAIN ends a name at once: one exchange for nx.example and one for nx.example.s.example
  // make 2. The other two failures are retried, 2 servers times 2 attempts, which is 4, plus one
  // NXDOMAIN for the search name, which is 5. Servers are asked in the order .1, .2, .1, .2, so
  // the last error for the name itself comes from 192.0.2.2.
  for (const auto& c : std::vector<Case>{
           {"nx.example", "lookup nx.example on 192.0.2.1:53: no such host", 2},
           {"sf.example", "lookup sf.example on 192.0.2.2:53: server misbehaving", 5},
           {"bad.example", "lookup bad.example on 192.0.2.2:53: cannot unmarshal DNS message: truncated message", 5},
       }) {
    dial.asked->clear();
    // TXT needs one query type, which keeps the count of exchanges simple; an address lookup would
    // ask for A and AAAA and double it.
    auto t = dnstest::Run(stub->LookupTXT(core::Context::Background(), c.name));
    ASSERT_FALSE(t.has_value()) << c.name;
    // the search domain is tried after the name itself; the error is the name's own
    EXPECT_EQ(t.error().Text(), c.want);
    EXPECT_EQ(dial.asked->size(), c.exchanges) << c.name;
  }
}

TEST(Stub, DialFailureAndSilentServer) {
  // One server and one attempt keep the silent case short: a candidate name costs a single
  // exchange, cut after one second.
  std::string conf = TempFile("nameserver 192.0.2.1\noptions timeout:1 attempts:1\n");
  auto failing = dnsaddr::StubResolver(
      [](core::Context, std::string, std::string) -> asio::awaitable<core::Result<std::unique_ptr<dnsaddr::Conn>>> {
        // The stub takes this text as the cause as it stands and puts the name and the server in
        // front of it.
        co_return core::Fail("dial dot & doh failed");
      },
      {conf, "/nonexistent"});
  auto r = dnstest::Run(failing->LookupIPAddr(core::Context::Background(), "a.example"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "lookup a.example on 192.0.2.1:53: dial dot & doh failed");

  // An empty reply makes the server send nothing, so the connection is open and the query is
  // written, but the read runs into the attempt's deadline.
  dnstest::FakeServer quiet([](const std::string&) { return std::string(); });
  RecordingDial dial{quiet.Address()};
  auto stub = dnsaddr::StubResolver(dial.Func(), {conf, "/nonexistent"});
  auto t = dnstest::Run(stub->LookupTXT(core::Context::Background(), "q.example"));
  ASSERT_FALSE(t.has_value());
  // The connection's own words: "read tcp LOCAL->REMOTE: i/o timeout".
  EXPECT_TRUE(t.error().Text().starts_with("lookup q.example on 192.0.2.1:53: read tcp 127.0.0.1:")) << t.error().Text();
  // The client's port is chosen by the system, so the text is checked from both ends and the port
  // between them is left out.
  EXPECT_TRUE(t.error().Text().ends_with("->" + quiet.Address() + ": i/o timeout")) << t.error().Text();

  // The caller's context ends the lookup too.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the lookup starts, so TryOneName sees the ended context ahead of its first
  // dial and there is no timeout to wait for.
  cancel();
  auto c = dnstest::Run(stub->LookupTXT(ctx, "q.example"));
  ASSERT_FALSE(c.has_value());
  // Removed last because the stub loads the configuration again on each DNS lookup, not once when
  // it is built.
  unlink(conf.c_str());
}

// A minimal HTTP/1.1 server on loopback for the DNS-over-HTTPS connection: answers each
// request with `status` and, for 200, a DNS answer to the posted query.
class HttpServer {
 public:
  // Port 0 lets the system pick a free port. The first accept is queued before the thread starts,
  // because io_.run() returns at once when it has no work.
  explicit HttpServer(int status) : status_(status), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // An accept is kept pending, so run() does not end by itself and must be stopped. The join comes
  // before the members are destroyed, since the handlers use them.
  ~HttpServer() {
    io_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/dns-query"; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Returns a copy under the lock, because the handlers store the head on the server's thread
  // while the test reads it from its own.
  std::string LastRequestHead() {
    std::lock_guard lk(mu_);
    return head_;
  }
  std::string LastBody() {
    std::lock_guard lk(mu_);
    return body_;
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<asio::streambuf>();
      // `n` counts the bytes up to and including the blank line, but the buffer may already hold
      // part of the body behind it. The handler captures `sock` and `buf` to keep both alive
      // during the read.
      asio::async_read_until(*sock, *buf, "\r\n\r\n", [this, sock, buf](boost::system::error_code ec, size_t n) {
        if (ec) return;
        std::string all(asio::buffers_begin(buf->data()), asio::buffers_end(buf->data()));
        std::string head = all.substr(0, n);
        // Header names are case-insensitive, so the search runs on a lower-case copy; `head` keeps
        // the client's spelling for the test to check.
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto cl = lower.find("content-length:");
        // 15 is the length of "content-length:". stoul skips the space after it and stops at the
        // carriage return, so "content-length: 30" gives 30. Without the header the body counts as
        // empty.
        size_t len = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
        auto rest = std::make_shared<std::string>(all.substr(n));
        // Sized to what is still missing: with a length of 30 and 12 body bytes already read, 18
        // remain. With nothing missing the buffer is empty and the read completes without waiting.
        auto more = std::make_shared<std::string>(len > rest->size() ? len - rest->size() : 0, '\0');
        asio::async_read(*sock, asio::buffer(*more), [this, sock, head, rest, more](boost::system::error_code ec, size_t) {
          if (ec) return;
          std::string body = *rest + *more;
          {
            // Stored before the response is written, so a client that has received its answer
            // finds its own request here.
            std::lock_guard lk(mu_);
            head_ = head;
            body_ = body;
          }
          std::string answer = status_ == 200 ? Zone(body) : "denied";
          auto resp = std::make_shared<std::string>(
              "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/dns-message\r\nContent-Length: " +
              std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
          // The handler does nothing but hold the socket and the response until the write ends.
          // Dropping the last reference to the socket then closes it, as "Connection: close"
          // announced.
          asio::async_write(*sock, asio::buffer(*resp), [sock, resp](auto, auto) {});
        });
      });
      Accept();
    });
  }
  int status_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::string head_, body_;
};

class DohTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HTTP clients commonly honour these variables, and a proxy set on the host could draw the
    // loopback requests away. The change lasts for the rest of the process.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  }
};

TEST_F(DohTest, PostsTheMessageAndFramesTheAnswer) {
  HttpServer http(200);
  auto q = dnsaddr::BuildQuery(0x4242, "host.example.", dnsaddr::kTypeA).value();
  auto conn = dnsaddr::detail::NewDohConn(http.Url());
  auto framed = dnsaddr::Frame(q).value();
  auto run = [&]() -> asio::awaitable<core::Result<std::string>> {
    // Writes are collected: the two halves become one request.
    co_await conn->Write(core::Context::Background(), framed.substr(0, 5));
    // The cut after byte 5 falls inside the message: 2 bytes of length prefix and 3 of the query
    // go first. A connection that posted on the first write would send a broken body.
    co_await conn->Write(core::Context::Background(), framed.substr(5));
    std::string all;
    // The bound turns a connection that never reports its end into a test failure instead of an
    // endless loop.
    for (int i = 0; i < 10; ++i) {
      auto chunk = co_await conn->ReadSome(core::Context::Background());
      if (!chunk) co_return std::unexpected(chunk.error());
      // An empty chunk marks the end of the stream; the stub's Exchange reads it the same way.
      if (chunk->empty()) co_return all;
      all += *chunk;
    }
    co_return core::Fail("no end of stream");
  };
  auto got = dnstest::Run(run());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Zone depends on the query alone, so calling it here gives the same bytes the server sent. The
  // connection has to put the length prefix back in front of them.
  auto want = dnsaddr::Frame(Zone(q)).value();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(http.LastBody(), q);  // the length prefix is not sent
  auto head = http.LastRequestHead();
  EXPECT_TRUE(head.starts_with("POST /dns-query HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: application/dns-message\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept: application/dns-message\r\n"), std::string::npos) << head;
}

TEST_F(DohTest, Non200FailsTheRead) {
  HttpServer http(403);
  auto conn = dnsaddr::detail::NewDohConn(http.Url());
  auto run = [&]() -> asio::awaitable<core::Result<std::string>> {
    // "abc" need not be a DNS message, because the server builds no answer for a status other than
    // 200. The result of the write is not looked at; the failure is expected from the read.
    co_await conn->Write(core::Context::Background(), dnsaddr::Frame("abc").value());
    co_return co_await conn->ReadSome(core::Context::Background());
  };
  auto got = dnstest::Run(run());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "expect code 200, but got 403");
}

// Captures the "dnsaddr" logger's lines at level info.
class LogCapture {
 public:
  // The logger settings are global to the process, so two captures must not overlap. tmpfile gives
  // a file that vanishes when it is closed.
  LogCapture() : f_(std::tmpfile()) {
    logging::Settings s;
    s.per_logger["dnsaddr"] = logging::Level::Info;
    s.format = logging::Format::Plain;
    logging::ResetForTest(s, fileno(f_));
  }
  ~LogCapture() {
    // The logger is turned away from the file before it is closed, or later lines would go to a
    // closed descriptor.
    logging::ResetForTest(logging::Settings{});
    std::fclose(f_);
  }
  // The messages (last field of each line).
  std::vector<std::string> Messages() {
    std::fflush(f_);
    // Each call reads from the start, so it returns all lines so far, not just the new ones.
    // Reading on to the end also leaves the file position behind the last line.
    std::rewind(f_);
    std::vector<std::string> out;
    char line[4096];
    while (std::fgets(line, sizeof line, f_)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // Without a tab rfind gives npos, and npos + 1 wraps to 0, so the whole line is kept.
      auto tab = l.rfind('\t');
      out.push_back(l.substr(tab + 1));
    }
    return out;
  }

 private:
  FILE* f_;
};

TEST_F(DohTest, FallbackDialSkipsUnreachableEndpointsAndLogsThem) {
  HttpServer http(200);
  // A port that refuses: bind, then close.
  std::string refused;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The acceptor closes at the end of this scope, which leaves a port number with no listener,
    // so connecting to it is refused.
    refused = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  LogCapture logs;
  std::string conf = TempFile("nameserver 192.0.2.1\noptions timeout:2 attempts:1\n");
  // The first list holds the DNS-over-TLS endpoints, the second the DNS-over-HTTPS ones. They are
  // tried in that order, as the three log lines checked below show.
  auto stub = dnsaddr::StubResolver(dnsaddr::FallbackDial({{refused}, {refused, http.Url()}}), {conf, "/nonexistent"});
  // A TXT lookup that succeeds on its first name dials once, which gives exactly three log lines.
  // An address lookup would dial twice and could mix the lines of both.
  auto t = dnstest::Run(stub->LookupTXT(core::Context::Background(), "_dnsaddr.host.example"));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->front(), "dnsaddr=/ip4/1.2.3.4/tcp/1");
  auto m = logs.Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "dial dot " + refused + " failed:dial tcp " + refused + ": connect: connection refused");
  EXPECT_EQ(m[1], "dial doh " + refused + " failed:dial tcp " + refused + ": connect: connection refused");
  EXPECT_EQ(m[2], "fallback to doh " + http.Url());

  // With no endpoint left that accepts, the dialler gives one summary error; the separate causes
  // go to the log.
  auto none = dnsaddr::StubResolver(dnsaddr::FallbackDial({{refused}, {refused}}), {conf, "/nonexistent"});
  auto n = dnstest::Run(none->LookupIPAddr(core::Context::Background(), "host.example"));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "lookup host.example on 192.0.2.1:53: dial dot & doh failed");
  unlink(conf.c_str());
}

// A TCP server on loopback that takes what a client sends first (a TLS ClientHello) and
// then does one thing to every connection: stays silent, closes, resets, or writes
// `reply` and stays open.
class RawServer {
 public:
  enum class Act { kSilent, kClose, kReset, kReply };
  explicit RawServer(Act act, std::string reply = "")
      : act_(act), reply_(std::move(reply)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawServer() {
    io_.stop();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 4096>>();
      // Keeps the socket open after its handlers are gone. Without this the silent case would
      // close the connection, and the client would see an end of stream instead of a timeout.
      held_.push_back(sock);
      // The client's bytes are read before acting on them: closing a socket with unread data can
      // send a reset, and the plain close would then look like the kReset case.
      sock->async_read_some(asio::buffer(*buf), [this, sock, buf](boost::system::error_code ec, size_t) {
        if (ec) return;
        boost::system::error_code ignored;
        switch (act_) {
          case Act::kSilent: break;
          case Act::kClose: sock->close(ignored); break;
          case Act::kReset:
            // Linger on with a time of zero makes close() send a reset instead of an orderly end.
            sock->set_option(asio::socket_base::linger(true, 0), ignored);
            sock->close(ignored);
            break;
          // `reply_` is a member that is not changed after construction, so the write can use it
          // without a copy of its own.
          case Act::kReply: asio::async_write(*sock, asio::buffer(reply_), [sock](auto, auto) {}); break;
        }
      });
      Accept();
    });
  }
  Act act_;
  std::string reply_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;  // touched on io_'s thread only
};

// A DNS-over-TLS exchange that fails in the handshake: the connection's failures keep the
// socket layer's form with both addresses, a peer that closes reads "EOF", an alert from
// the server reads as Go's TLS client words it.
TEST(Dot, HandshakeErrorsNameTheConnection) {
  using Act = RawServer::Act;
  // The explicit length keeps the bytes after the embedded NUL; without it the string would stop
  // after three.
  const std::string kHandshakeFailureAlert("\x15\x03\x03\x00\x02\x02\x28", 7);
  struct Case {
    Act act;
    std::string reply;
    std::string want;  // "{C}" stands for "tcp 127.0.0.1:<port>-><server>"
  } cases[] = {
      {Act::kSilent, "", "read {C}: i/o timeout"},
      {Act::kReset, "", "read {C}: connection reset by peer"},
      {Act::kClose, "", "EOF"},
      {Act::kReply, kHandshakeFailureAlert, "remote error: tls: handshake failure"},
  };
  std::string conf = TempFile("nameserver 192.0.2.1\noptions timeout:1 attempts:1\n");
  for (const auto& c : cases) {
    RawServer server(c.act, c.reply);
    SCOPED_TRACE(c.want);
    // One DNS-over-TLS endpoint and no DNS-over-HTTPS one, so there is nothing to fall back to.
    // The errors expected are the connection's own, not the dialler's "dial dot & doh failed": the
    // handshake fails in the exchange, after the dial has succeeded.
    auto stub = dnsaddr::StubResolver(dnsaddr::FallbackDial({{server.Address()}, {}}), {conf, "/nonexistent"});
    auto t = dnstest::Run(stub->LookupTXT(core::Context::Background(), "q.example"));
    ASSERT_FALSE(t.has_value());
    std::string want = "lookup q.example on 192.0.2.1:53: " + c.want;
    const std::string& got = t.error().Text();
    if (auto at = want.find("{C}"); at != std::string::npos) {
      std::string head = want.substr(0, at) + "tcp 127.0.0.1:";
      std::string tail = "->" + server.Address() + want.substr(at + 3);
      EXPECT_TRUE(got.starts_with(head) && got.ends_with(tail)) << got;
      std::string port = got.substr(head.size(), got.size() - head.size() - tail.size());
      EXPECT_FALSE(port.empty()) << got;
      EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
  unlink(conf.c_str());
}

// A resolver with fixed answers, for the chain.
class Scripted : public dnsaddr::Resolver {
 public:
  // Must be set before LookupIPAddr is called unless `hang` is on, because the lookup dereferences
  // it unchecked. The same holds for `txt` and LookupTXT.
  std::optional<core::Result<std::vector<dnsaddr::IPAddr>>> ip;
  std::optional<core::Result<std::vector<std::string>>> txt;
  bool hang = false;  // waits for the context to end
  std::atomic<int> calls{0};
  // The context of the latest call, kept so that a test can tell whether the chain put a deadline
  // on it.
  std::optional<core::Context> seen;

  asio::awaitable<core::Result<std::vector<dnsaddr::IPAddr>>> LookupIPAddr(core::Context ctx, std::string) override {
    ++calls;
    seen = ctx;
    if (hang) co_return co_await Wait<std::vector<dnsaddr::IPAddr>>(ctx);
    co_return *ip;
  }
  asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context ctx, std::string) override {
    ++calls;
    seen = ctx;
    if (hang) co_return co_await Wait<std::vector<std::string>>(ctx);
    co_return *txt;
  }
  template <class T>
  asio::awaitable<core::Result<T>> Wait(core::Context ctx) {
    // The sleep does not watch the context; RunBlockingUntil gives up waiting for it when the
    // context ends. That must happen within the 5 seconds, because the code after it reads
    // r.error() and so counts on a failed result.
    std::function<int()> sleep = [] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      return 0;
    };
    auto r = co_await dnsaddr::detail::RunBlockingUntil<int>(ctx, std::move(sleep));
    co_return std::unexpected(r.error());
  }
};

TEST(Chain, SystemAnswerIsFinalAndSilent) {
  LogCapture logs;
  auto sys = std::make_shared<Scripted>();
  auto doth = std::make_shared<Scripted>();
  sys->txt = std::vector<std::string>{"a"};
  auto chain = dnsaddr::ChainResolver(sys, doth);
  auto r = dnstest::Run(chain->LookupTXT(core::Context::Background(), "n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::string>{"a"});
  EXPECT_EQ(doth->calls, 0);
  EXPECT_TRUE(logs.Messages().empty());
  // The system stage runs under a 2-second limit.
  ASSERT_TRUE(sys->seen && sys->seen->Deadline());
}

TEST(Chain, FailureOrEmptyAnswerFallsBackWithAWarning) {
  LogCapture logs;
  auto sys = std::make_shared<Scripted>();
  auto doth = std::make_shared<Scripted>();
  // A success without addresses. The chain treats it like a failure and asks the second resolver.
  sys->ip = std::vector<dnsaddr::IPAddr>{};
  doth->ip = core::Result<std::vector<dnsaddr::IPAddr>>(std::unexpected(core::Error("lookup h on s: dial dot & doh failed")));
  sys->txt = core::Result<std::vector<std::string>>(std::unexpected(core::Error("lookup n: no such host")));
  doth->txt = std::vector<std::string>{};
  auto chain = dnsaddr::ChainResolver(sys, doth);
  auto r = dnstest::Run(chain->LookupIPAddr(core::Context::Background(), "h"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "lookup h on s: dial dot & doh failed");  // unchanged
  EXPECT_FALSE(doth->seen->Deadline().has_value());                      // the caller's own context
  auto t = dnstest::Run(chain->LookupTXT(core::Context::Background(), "n"));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->empty());  // the fallback's empty answer is returned as it is
  // "<nil>" stands where the cause would be, because the empty answer came without an error; the
  // TXT lookup did fail, so its text appears.
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"query ip by sys failed:<nil> fallback to dot&h",
                                                        "query txt by sys failed:lookup n: no such host fallback to dot&h"}));
}

TEST(Chain, SlowSystemResolverIsCutAfterTwoSeconds) {
  LogCapture logs;
  auto sys = std::make_shared<Scripted>();
  auto doth = std::make_shared<Scripted>();
  // The first resolver would take 5 seconds, so an answer from the second shows that the chain's
  // own limit ended the first stage. The caller's context has no deadline.
  sys->hang = true;
  doth->txt = std::vector<std::string>{"late"};
  auto chain = dnsaddr::ChainResolver(sys, doth);
  auto r = dnstest::Run(chain->LookupTXT(core::Context::Background(), "n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::string>{"late"});
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_EQ(logs.Messages()[0], "query txt by sys failed:context deadline exceeded fallback to dot&h");
}

}  // namespace
