// Noise against an independent implementation: the js-libp2p peer of tests/p2p/jspeer
// (ChainSafe's libp2p-noise), over loopback TCP, in both roles. multistream-select is
// spoken by hand here, just enough to reach "/noise" and to exchange one message each
// way over the secured channel. Skipped when the peer's packages are not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "multiformats/peer.hpp"
#include "p2p/noise/handshake.hpp"

extern char** environ;

namespace p2p::noise {
namespace {

// Every blocking read of this test gives up after this long, so that a peer that stops
// answering fails the test instead of hanging it; loopback answers in milliseconds.
constexpr int kIoTimeoutSeconds = 20;

const std::filesystem::path kPeerDir = ND_JSPEER_DIR;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A multistream-select message: varint length, text, line feed.
std::string mss(std::string_view proto) {
  std::string s(1, static_cast<char>(proto.size() + 1));
  s += proto;
  s += '\n';
  return s;
}

// The js peer as a child process with JSON lines on stdin and stdout.
class JsPeer {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addchdir_np(&fa, kPeerDir.c_str());
    std::string node = (kPeerDir / "node_modules/.bin/node").string();
    std::string script = "peer.mjs";
    char* argv[] = {node.data(), script.data(), nullptr};
    int rc = posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return rc == 0;
  }
  ~JsPeer() {
    if (to_ >= 0) close(to_);  // the peer stops when its stdin closes
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(to_, l.data(), l.size());
  }
  // The next output line containing `needle`, or "" after kIoTimeoutSeconds.
  std::string WaitFor(const std::string& needle) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
        continue;
      }
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(from_, &fds);
      timeval tv{kIoTimeoutSeconds, 0};
      if (select(from_ + 1, &fds, nullptr, nullptr, &tv) <= 0) return "";
      char tmp[4096];
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, n);
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  void SetTimeout() {
    timeval tv{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool WriteAll(std::span<const std::uint8_t> b) {
    while (!b.empty()) {
      ssize_t n = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b = b.subspan(n);
    }
    return true;
  }
  // Some bytes, or none on end of stream, error or timeout.
  std::vector<std::uint8_t> ReadSome() {
    std::vector<std::uint8_t> b(65536);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? n : 0);
    return b;
  }
};

// Reads until `want` bytes of plain multistream-select text have arrived; returns them
// and leaves any further bytes in `rest`.
std::string readPlain(Socket& s, std::size_t want, std::vector<std::uint8_t>& rest) {
  std::vector<std::uint8_t> got = std::move(rest);
  while (got.size() < want) {
    auto b = s.ReadSome();
    if (b.empty()) break;
    got.insert(got.end(), b.begin(), b.end());
  }
  std::size_t n = std::min(want, got.size());
  rest.assign(got.begin() + n, got.end());
  return std::string(got.begin(), got.begin() + n);
}

// Drives a handshake to its end over the socket.
void runHandshake(Socket& s, Handshake& hs, std::vector<std::uint8_t> pending) {
  ASSERT_TRUE(s.WriteAll(hs.TakeOutput()));
  if (!pending.empty()) ASSERT_TRUE(hs.Feed(pending)) << hs.Err()->Text();
  while (!hs.Done()) {
    ASSERT_TRUE(s.WriteAll(hs.TakeOutput()));
    auto b = s.ReadSome();
    ASSERT_FALSE(b.empty()) << "connection closed during the handshake";
    auto st = hs.Feed(b);
    ASSERT_TRUE(st) << st.error().Text();
  }
  ASSERT_TRUE(s.WriteAll(hs.TakeOutput()));
}

// Reads secured plaintext until `want` bytes arrived.
std::string readSecured(Socket& s, Session& session, std::size_t want) {
  std::vector<std::uint8_t> got = session.TakePlaintext();
  while (got.size() < want) {
    auto b = s.ReadSome();
    if (b.empty()) break;
    auto st = session.Feed(b);
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) break;
    auto p = session.TakePlaintext();
    got.insert(got.end(), p.begin(), p.end());
  }
  return std::string(got.begin(), got.end());
}

class NoiseInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPeerDir / "node_modules/.bin/node") ||
        !std::filesystem::exists(kPeerDir / "node_modules/@chainsafe/libp2p-noise"))
      GTEST_SKIP() << "js peer not installed (npm ci in " << kPeerDir << ")";
    ASSERT_TRUE(peer_.Start());
    auto line = peer_.WaitFor("\"listening\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("\"peerId\":\"([^\"]+)\""))) << line;
    peer_id_ = m[1];
    ASSERT_TRUE(std::regex_search(line, m, std::regex("/ip4/127\\.0\\.0\\.1/tcp/([0-9]+)"))) << line;
    port_ = std::stoi(m[1]);
  }

  JsPeer peer_;
  std::string peer_id_;
  int port_ = 0;
};

TEST_F(NoiseInterop, WeDialTheJsPeer) {
  auto identity = *crypto::KeyPair::GenerateEd25519();
  Socket s{socket(AF_INET, SOCK_STREAM, 0)};
  s.SetTimeout();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  std::string hello = mss("/multistream/1.0.0") + mss(kProtocolId);
  ASSERT_TRUE(s.WriteAll(bytes(hello)));
  std::vector<std::uint8_t> rest;
  ASSERT_EQ(readPlain(s, hello.size(), rest), hello);

  auto expected = multiformats::PeerId::Decode(peer_id_);
  ASSERT_TRUE(expected) << expected.error().Text();
  auto hs = Handshake::Initiator(identity, *expected);
  runHandshake(s, hs, std::move(rest));
  if (HasFatalFailure()) return;
  EXPECT_EQ(hs.RemotePeerId().ToBase58(), peer_id_);

  // Over the secured channel: our multistream-select hello, answered by the js peer's. Once it has
  // agreed on yamux the js peer may send its first yamux frames (a ping, a new stream) in the same
  // secured message, so only the start of what arrives is the answer.
  auto session = hs.TakeSession();
  std::string muxer = mss("/multistream/1.0.0") + mss("/yamux/1.0.0");
  ASSERT_TRUE(s.WriteAll(session.Seal(bytes(muxer))));
  EXPECT_EQ(readSecured(s, session, muxer.size()).substr(0, muxer.size()), muxer);
}

TEST_F(NoiseInterop, TheJsPeerDialsUs) {
  auto identity = *crypto::KeyPair::GenerateEd25519();
  auto our_id = crypto::ToPeerId(identity.Public()).ToBase58();
  Socket l{socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l.fd, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(l.fd, reinterpret_cast<sockaddr*>(&sa), &len);
  peer_.Send("{\"cmd\":\"dial\",\"addr\":\"/ip4/127.0.0.1/tcp/" + std::to_string(ntohs(sa.sin_port)) + "/p2p/" + our_id +
             "\",\"timeoutMs\":15000}");
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(l.fd, &fds);
  timeval tv{kIoTimeoutSeconds, 0};
  ASSERT_EQ(select(l.fd + 1, &fds, nullptr, nullptr, &tv), 1) << "the js peer did not connect";
  Socket s{accept(l.fd, nullptr, nullptr)};
  s.SetTimeout();

  std::string hello = mss("/multistream/1.0.0") + mss(kProtocolId);
  std::vector<std::uint8_t> rest;
  ASSERT_EQ(readPlain(s, hello.size(), rest), hello);
  ASSERT_TRUE(s.WriteAll(bytes(hello)));

  auto hs = Handshake::Responder(identity);
  runHandshake(s, hs, std::move(rest));
  if (HasFatalFailure()) return;
  EXPECT_EQ(hs.RemotePeerId().ToBase58(), peer_id_);

  // The js peer, now the dialler on a secured channel, proposes its stream multiplexer.
  auto session = hs.TakeSession();
  std::string header = mss("/multistream/1.0.0");
  auto got = readSecured(s, session, header.size());
  EXPECT_EQ(got.substr(0, header.size()), header);
  ASSERT_TRUE(s.WriteAll(session.Seal(bytes(header + mss("/yamux/1.0.0")))));
}

}  // namespace
}  // namespace p2p::noise
