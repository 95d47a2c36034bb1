// Figures of the peer host (printed, never asserted):
//  - connect + identify to the js-libp2p peer: ours against a js-libp2p dialler of the
//    same peer in the same run (median of N), and their ratio; the same over TLS
//    ("/tls/1.0.0" only on all three);
//  - the same over QUIC v1 (@chainsafe/libp2p-quic on the js side);
//  - the same over WebSocket (/ws), both dialling a js peer that listens only there;
//  - host create + close;
//  - memory per open connection (both ends in this process).
//   p2p_host_bench [N]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include <boost/json/src.hpp>
#include <fmt/format.h>

#include "jspeer.hpp"
#include "multiformats/addrinfo.hpp"
#include "p2p/host/host.hpp"
#include "p2p/host/test_util.hpp"

using multiformats::AddrInfo;
using multiformats::Multiaddr;
using multiformats::PeerId;
using p2p::Host;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

p2p::HostOptions Loopback() {
  p2p::HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  return o;
}

// Connect + identify from a fresh host of ours per round (created outside the timed
// part) to `target`: the times of n rounds after 3 warm-up rounds; empty on failure.
std::vector<double> OursConnect(p2p::testing::IoThreads& io, const p2ptest::JsPeer& target, const p2p::HostOptions& opts,
                                int n) {
  AddrInfo info;
  info.ID = *PeerId::Decode(target.PeerIdText());
  for (const auto& a : target.Addrs()) info.Addrs.push_back(*Multiaddr::Parse(a));
  std::vector<double> out;
  for (int i = 0; i < n + 3; ++i) {
    auto h = Host::Create(io.Executor(), opts);
    if (!h) return {};
    auto t0 = std::chrono::steady_clock::now();
    auto st = io.Run((*h)->Connect(core::Context::Background(), info));
    auto dt = Ms(std::chrono::steady_clock::now() - t0).count();
    io.Run((*h)->Close());
    if (!st) {
      std::fprintf(stderr, "connect failed: %s\n", st.error().Text().c_str());
      return {};
    }
    if (i >= 3) out.push_back(dt);
  }
  return out;
}

// The same rounds by a js-libp2p dialler started with `args`.
std::vector<double> JsConnect(const p2ptest::JsPeer& target, std::vector<std::string> args, int n) {
  args.insert(args.begin(), {"--random", "--listen", ""});
  p2ptest::JsPeer dialler(args);
  dialler.Send({{"cmd", "bench"}, {"addr", target.Addrs()[0]}, {"n", n + 3}});
  auto ev = dialler.WaitEvent("bench", std::chrono::seconds(300));
  if (!ev || !ev->at("ok").as_bool()) return {};
  std::vector<double> out;
  auto& ms = ev->at("ms").as_array();
  for (std::size_t i = 3; i < ms.size(); ++i) out.push_back(ms[i].to_number<double>());
  return out;
}

// Connect + identify to `target` at `addr`: ours (a fresh host per round) and a js-libp2p
// dialler started with `js_args`, N rounds each after 3 to warm up. Medians in ms, or
// nothing when a side failed.
std::optional<std::pair<double, double>> ConnectIdentify(p2p::testing::IoThreads& io, p2ptest::JsPeer& target,
                                                         const std::string& addr, std::vector<std::string> js_args,
                                                         int n) {
  AddrInfo info{*PeerId::Decode(target.PeerIdText()), {*Multiaddr::Parse(addr)}};
  std::vector<double> ours;
  for (int i = 0; i < n + 3; ++i) {
    auto h = Host::Create(io.Executor(), Loopback());
    auto t0 = std::chrono::steady_clock::now();
    auto st = io.Run((*h)->Connect(core::Context::Background(), info));
    auto dt = Ms(std::chrono::steady_clock::now() - t0).count();
    io.Run((*h)->Close());
    if (!st) {
      std::fprintf(stderr, "connect failed: %s\n", st.error().Text().c_str());
      return std::nullopt;
    }
    if (i >= 3) ours.push_back(dt);
  }
  std::vector<double> theirs;
  p2ptest::JsPeer dialler(std::move(js_args));
  dialler.Send({{"cmd", "bench"}, {"addr", addr + "/p2p/" + target.PeerIdText()}, {"n", n + 3}});
  auto ev = dialler.WaitEvent("bench", std::chrono::seconds(300));
  if (!ev || !ev->at("ok").as_bool()) {
    std::fprintf(stderr, "js bench failed\n");
    return std::nullopt;
  }
  auto& ms = ev->at("ms").as_array();
  for (std::size_t i = 3; i < ms.size(); ++i) theirs.push_back(ms[i].to_number<double>());
  return std::make_pair(Median(ours), Median(theirs));
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 30;
  p2p::testing::IoThreads io(1);
  if (!p2ptest::JsPeerInstalled()) {
    std::fprintf(stderr, "js peer not installed (npm ci in %s)\n", p2ptest::JsPeerDir().c_str());
    return 1;
  }
  p2ptest::JsPeer target;
  AddrInfo info;
  info.ID = *PeerId::Decode(target.PeerIdText());
  for (const auto& a : target.Addrs()) info.Addrs.push_back(*Multiaddr::Parse(a));

  // Ours: a fresh host per round (created outside the timed part), so each round opens
  // a new connection, as the js dialler's rounds do.
  std::vector<double> ours;
  for (int i = 0; i < n + 3; ++i) {
    auto h = Host::Create(io.Executor(), Loopback());
    auto t0 = std::chrono::steady_clock::now();
    auto st = io.Run((*h)->Connect(core::Context::Background(), info));
    auto dt = Ms(std::chrono::steady_clock::now() - t0).count();
    if (!st) {
      std::fprintf(stderr, "connect failed: %s\n", st.error().Text().c_str());
      return 1;
    }
    if (i >= 3) ours.push_back(dt);  // the first rounds warm up both sides
    io.Run((*h)->Close());
  }

  // js-libp2p dialling the same peer: dial, wait for identify, hang up; N + 3 rounds.
  std::vector<double> theirs;
  {
    p2ptest::JsPeer dialler({"--random", "--listen", ""});
    dialler.Send({{"cmd", "bench"}, {"addr", target.Addrs()[0]}, {"n", n + 3}});
    auto ev = dialler.WaitEvent("bench", std::chrono::seconds(300));
    if (!ev || !ev->at("ok").as_bool()) {
      std::fprintf(stderr, "js bench failed\n");
      return 1;
    }
    auto& ms = ev->at("ms").as_array();
    for (std::size_t i = 3; i < ms.size(); ++i) theirs.push_back(ms[i].to_number<double>());
  }

  // The same over QUIC: a js peer listening on QUIC only, ours and js-libp2p's QUIC
  // dialler against it.
  std::vector<double> ours_quic, theirs_quic;
  {
    p2ptest::JsPeer qtarget({"--transports", "quic", "--listen", "/ip4/127.0.0.1/udp/0/quic-v1"});
    AddrInfo qinfo;
    qinfo.ID = *PeerId::Decode(qtarget.PeerIdText());
    for (const auto& a : qtarget.Addrs()) qinfo.Addrs.push_back(*Multiaddr::Parse(a));
    for (int i = 0; i < n + 3; ++i) {
      p2p::HostOptions o;
      o.listen_addrs = {"/ip4/127.0.0.1/udp/0/quic-v1"};
      auto h = Host::Create(io.Executor(), o);
      auto t0 = std::chrono::steady_clock::now();
      auto st = io.Run((*h)->Connect(core::Context::Background(), qinfo));
      auto dt = Ms(std::chrono::steady_clock::now() - t0).count();
      if (!st) {
        std::fprintf(stderr, "quic connect failed: %s\n", st.error().Text().c_str());
        return 1;
      }
      if (i >= 3) ours_quic.push_back(dt);
      io.Run((*h)->Close());
    }
    p2ptest::JsPeer dialler({"--random", "--transports", "quic", "--listen", ""});
    dialler.Send({{"cmd", "bench"}, {"addr", qtarget.Addrs()[0]}, {"n", n + 3}});
    auto ev = dialler.WaitEvent("bench", std::chrono::seconds(300));
    if (!ev || !ev->at("ok").as_bool()) {
      std::fprintf(stderr, "js quic bench failed\n");
      return 1;
    }
    auto& ms = ev->at("ms").as_array();
    for (std::size_t i = 3; i < ms.size(); ++i) theirs_quic.push_back(ms[i].to_number<double>());
  }

  // Over WebSocket: a js peer that listens on /ws only.
  std::optional<std::pair<double, double>> ws;
  {
    p2ptest::JsPeer ws_target({"--transports", "ws", "--listen", "/ip4/127.0.0.1/tcp/0/ws"});
    std::string ws_addr;
    for (const auto& a : ws_target.Addrs())
      if (a.starts_with("/ip4/127.0.0.1/") && a.find("/ws/p2p/") != std::string::npos) ws_addr = a.substr(0, a.find("/p2p/"));
    ws = ConnectIdentify(io, ws_target, ws_addr, {"--random", "--transports", "ws", "--listen", ""}, n);
  }

  // Host create + close.
  std::vector<double> lifecycle;
  for (int i = 0; i < 200; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto h = Host::Create(io.Executor());
    io.Run((*h)->Close());
    lifecycle.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }

  // Memory per connection: K clients connect to one server; both ends live here.
  const int k = 150;  // below the host's connection limit (192)
  auto server = Host::Create(io.Executor(), Loopback());
  std::vector<std::shared_ptr<Host>> clients;
  for (int i = 0; i < k; ++i) clients.push_back(*Host::Create(io.Executor(), Loopback()));
  long before = RssKiB();
  for (auto& c : clients) {
    auto st = io.Run(c->Connect(core::Context::Background(), AddrInfo{(*server)->ID(), (*server)->ListenAddrs()}));
    if (!st) std::fprintf(stderr, "connect: %s\n", st.error().Text().c_str());
  }
  long after = RssKiB();
  for (auto& c : clients) io.Run(c->Close());
  io.Run((*server)->Close());

  double mo = Median(ours), mt = Median(theirs);
  std::printf("connect+identify to js-libp2p peer, median of %d: ours %.2f ms, js-libp2p dialler %.2f ms, ratio %.2f\n",
              n, mo, mt, mt > 0 ? mo / mt : 0.0);
  {
    p2ptest::JsPeer tls_target({"--security", "tls"});
    auto o = Loopback();
    o.security = {"/tls/1.0.0"};
    auto ours_tls = OursConnect(io, tls_target, o, n);
    auto theirs_tls = JsConnect(tls_target, {"--security", "tls"}, n);
    if (ours_tls.empty() || theirs_tls.empty()) {
      std::fprintf(stderr, "TLS rounds failed\n");
      return 1;
    }
    double a = Median(ours_tls), b = Median(theirs_tls);
    std::printf("connect+identify over TLS to js-libp2p peer, median of %d: ours %.2f ms, js-libp2p dialler %.2f ms, "
                "ratio %.2f\n",
                n, a, b, b > 0 ? a / b : 0.0);
  }
  double qo = Median(ours_quic), qt = Median(theirs_quic);
  std::printf("connect+identify over QUIC to js-libp2p peer, median of %d: ours %.2f ms, js-libp2p dialler %.2f ms, "
              "ratio %.2f\n",
              n, qo, qt, qt > 0 ? qo / qt : 0.0);
  if (ws)
    std::printf("connect+identify over WebSocket, median of %d: ours %.2f ms, js-libp2p dialler %.2f ms, ratio %.2f\n",
                n, ws->first, ws->second, ws->second > 0 ? ws->first / ws->second : 0.0);
  std::printf("host create+close, median of 200: %.2f ms\n", Median(lifecycle));
  std::printf("memory per open connection (both ends, %d connections): %.1f KiB\n", k,
              static_cast<double>(after - before) / k);
  return 0;
}
