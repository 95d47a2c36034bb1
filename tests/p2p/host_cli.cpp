// Test driver for the network lab: one peer host that connects to one peer and reports.
//   p2p_host_cli PEER_ID ADDR... [--hold MS]
// Prints one JSON line {"id":..,"listen":[..],"error":null|text} and keeps the host (and
// its connection) open for --hold milliseconds (default 1000) before closing it, so that
// the remote side can finish its own identify exchange.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/src.hpp>

#include "multiformats/addrinfo.hpp"
#include "p2p/host/host.hpp"
#include "p2p/host/test_util.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: p2p_host_cli PEER_ID ADDR... [--hold MS]\n");
    return 2;
  }
  int hold_ms = 1000;
  multiformats::AddrInfo info;
  auto id = multiformats::PeerId::Decode(argv[1]);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().Text().c_str());
    return 2;
  }
  info.ID = *id;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
      hold_ms = std::atoi(argv[++i]);
      continue;
    }
    auto m = multiformats::Multiaddr::Parse(argv[i]);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().Text().c_str());
      return 2;
    }
    info.Addrs.push_back(*m);
  }
  p2p::testing::IoThreads io(1);
  auto h = p2p::Host::Create(io.Executor());
  boost::json::object out;
  if (!h) {
    out["error"] = h.error().Text();
    std::printf("%s\n", boost::json::serialize(out).c_str());
    return 0;
  }
  out["id"] = (*h)->ID().ToBase58();
  boost::json::array listen;
  for (const auto& a : (*h)->ListenAddrs()) listen.push_back(boost::json::string(a.String()));
  out["listen"] = listen;
  auto st = io.Run((*h)->Connect(core::Context::Background(), info));
  out["error"] = st ? boost::json::value(nullptr) : boost::json::value(st.error().Text());
  std::printf("%s\n", boost::json::serialize(out).c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  io.Run((*h)->Close());
  return 0;
}
