// Our host dials our own WebTransport listener in another process (p2p_host_cli
// --listen): connect with identify, then ping.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include "multiformats/addrinfo.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/host/host.hpp"

namespace {
using multiformats::Multiaddr;

// A child process whose first line of output we read.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
};

TEST(WebTransportProcess, WeDialOurListenerInAnotherProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Child child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(HOST_CLI, HOST_CLI, "--listen", "/ip4/127.0.0.1/udp/0/quic-v1,/ip4/127.0.0.1/udp/0/quic-v1/webtransport",
          "--serve", "120000", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  child.out = fdopen(fds[0], "r");
  char line[8192];
  ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
  auto v = boost::json::parse(line).as_object();
  ASSERT_TRUE(v.contains("id")) << line;
  auto id = multiformats::PeerId::Decode(std::string(v["id"].as_string()));
  ASSERT_TRUE(id);
  multiformats::AddrInfo info{*id, {}};
  for (const auto& a : v["listen"].as_array()) {
    auto m = Multiaddr::Parse(std::string(a.as_string()));
    if (m && m->HasProtocol(multiformats::P_CERTHASH)) info.Addrs.push_back(*m);
  }
  ASSERT_EQ(info.Addrs.size(), 1u) << line;

  p2p::testing::IoThreads io(1);
  p2p::HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/udp/0/quic-v1"};
  auto h = p2p::Host::Create(io.Executor(), o);
  ASSERT_TRUE(h);
  auto st = io.Run((*h)->Connect(core::Context::Background(), info));
  ASSERT_TRUE(st) << st.error().Text();
  auto rtt = io.Run((*h)->Ping(core::Context::Background(), *id));
  EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().Text());
  auto ident = io.Run((*h)->PeerIdentify(*id));
  EXPECT_TRUE(ident.has_value());
  io.Run((*h)->Close());
}

}  // namespace
