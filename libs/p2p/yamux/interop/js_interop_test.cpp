// multistream-select and yamux against js-libp2p (@chainsafe/libp2p-yamux and
// @libp2p/multistream-select) over a loopback TCP connection without a security layer.
// Skipped when Node or the js packages are not installed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/mss/mss.hpp"
#include "p2p/yamux/session.hpp"

namespace p2p {
namespace {

// Bound on each wait for the peer; generous for a loaded machine, it only keeps a broken
// peer from hanging the test.
constexpr int kPollMs = 50;
constexpr int kMaxPolls = 400;  // 20 s

class JsPeer {
 public:
  JsPeer(const std::string& node, const std::string& script, const std::string& dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(node.c_str(), node.c_str(), script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~JsPeer() {
    if (stdin_ >= 0) close(stdin_);  // the peer exits when its stdin ends
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  // Next line the peer printed, or empty after the wait bound.
  std::string Line() {
    for (int i = 0; i < kMaxPolls; ++i) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(stdout_, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
};

class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { close(fd_); }
  bool ok() const { return ok_; }
  bool WriteAll(const std::vector<uint8_t>& b) {
    for (size_t off = 0; off < b.size();) {
      ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Whatever arrives within one poll interval.
  std::vector<uint8_t> ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) return {};
    std::vector<uint8_t> b(64 * 1024);
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }

 private:
  int fd_;
  bool ok_ = false;
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(JsInterop, NegotiateMultiplexEchoPing) {
  const std::string dir = ND_JSPEER_DIR;
  const std::string node = dir + "/node_modules/.bin/node";
  if (!std::filesystem::exists(node) ||
      !std::filesystem::exists(dir + "/node_modules/@chainsafe/libp2p-yamux"))
    GTEST_SKIP() << "js peer not installed in " << dir;
  JsPeer peer(node, ND_JS_PEER_SCRIPT, dir);
  std::string first = peer.Line();
  ASSERT_TRUE(first.starts_with("{\"port\":")) << first;
  Conn conn(static_cast<uint16_t>(std::stoi(first.substr(8))));
  ASSERT_TRUE(conn.ok());

  // Connection-level negotiation, header and proposal in one write.
  mss::Dialer dialer({"/mplex/6.7.0", "/yamux/1.0.0"});
  dialer.RequestList();
  ASSERT_TRUE(conn.WriteAll(dialer.TakeOutput()));
  for (int i = 0; i < kMaxPolls && !dialer.Done(); ++i) {
    ASSERT_TRUE(dialer.Feed(conn.ReadSome()));
    ASSERT_TRUE(conn.WriteAll(dialer.TakeOutput()));
  }
  ASSERT_TRUE(dialer.Done());
  EXPECT_EQ(dialer.Selected(), "/yamux/1.0.0");
  ASSERT_TRUE(dialer.Listed());
  EXPECT_EQ(*dialer.Listed(), std::vector<std::string>{"/yamux/1.0.0"});

  yamux::Session session(true);
  ASSERT_TRUE(session.Feed(dialer.TakeRemainder()));
  // One round of I/O: flush, read, feed.
  auto step = [&] {
    ASSERT_TRUE(conn.WriteAll(session.TakeOutput()));
    auto st = session.Feed(conn.ReadSome());
    ASSERT_TRUE(st) << st.error().Text();
    session.TakeEvents();
  };
  // Steps until `done` (evaluated once per step) holds; false after the wait bound.
  auto run_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < kMaxPolls; ++i) {
      if (done()) return true;
      step();
      if (testing::Test::HasFatalFailure()) return false;
    }
    return false;
  };

  // An echo stream: negotiate, then a megabyte each way, four times the initial window.
  uint32_t id = *session.OpenStream();
  mss::Dialer sd({"/echo/1.0.0"});
  ASSERT_EQ(*session.Write(id, sd.TakeOutput()), 33u);
  ASSERT_TRUE(run_until([&] {
    auto st = sd.Feed(session.Read(id, 1024));
    return !st || sd.Done();
  }));
  ASSERT_TRUE(sd.Done());
  std::vector<uint8_t> payload(1 << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> got = sd.TakeRemainder();
  size_t sent = 0;
  ASSERT_TRUE(run_until([&] {
    if (sent < payload.size()) {
      auto n = session.Write(id, std::span(payload).subspan(sent));
      if (!n) return true;
      sent += *n;
      if (sent == payload.size()) session.CloseWrite(id);
    }
    auto chunk = session.Read(id, 1 << 20);
    got.insert(got.end(), chunk.begin(), chunk.end());
    return session.ReadClosed(id);
  }));
  EXPECT_EQ(sent, payload.size());
  EXPECT_TRUE(got == payload) << "echo differs: " << got.size() << " bytes back";
  EXPECT_FALSE(session.IsReset(id));

  // The stream js opened to us.
  std::optional<uint32_t> in_id;
  ASSERT_TRUE(run_until([&] { return (in_id = session.AcceptStream()).has_value(); }));
  EXPECT_EQ(*in_id % 2, 0u);
  mss::Listener sl({"/cpp/hello/1.0.0"});
  ASSERT_TRUE(session.Write(*in_id, sl.TakeOutput()));
  ASSERT_TRUE(run_until([&] {
    auto st = sl.Feed(session.Read(*in_id, 1024));
    if (st) (void)session.Write(*in_id, sl.TakeOutput());
    return !st || sl.Done();
  }));
  ASSERT_TRUE(sl.Done());
  std::vector<uint8_t> hello = sl.TakeRemainder();
  ASSERT_TRUE(run_until([&] {
    auto chunk = session.Read(*in_id, 1024);
    hello.insert(hello.end(), chunk.begin(), chunk.end());
    return session.ReadClosed(*in_id);
  }));
  EXPECT_EQ(hello, Bytes("hi from js"));
  session.CloseWrite(*in_id);

  // Our ping, answered by js.
  session.Ping();
  std::vector<yamux::PingResult> pings;
  ASSERT_TRUE(run_until([&] {
    auto r = session.TakePingResults();
    pings.insert(pings.end(), r.begin(), r.end());
    return !pings.empty();
  }));

  // js reports what it echoed.
  std::string line;
  for (int i = 0; i < 10 && line.find("echoed") == std::string::npos; ++i) line = peer.Line();
  EXPECT_EQ(line, "{\"event\":\"echoed\",\"bytes\":1048576}");

  session.GoAway();
  ASSERT_TRUE(conn.WriteAll(session.TakeOutput()));
  EXPECT_FALSE(session.Failure());
}

}  // namespace
}  // namespace p2p
