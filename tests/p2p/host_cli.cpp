// Test driver for the network lab: one peer host that connects to one peer and reports.
//   p2p_host_cli PEER_ID ADDR... [--hold MS] [--timeout MS] [--nat-wait MS]
//   p2p_host_cli --listen ADDR[,ADDR...] [--serve MS] [--ws-cert CHAIN.pem,KEY.pem]
//                                                       (a listening peer; see Listen)
// Prints one JSON line {"id":..,"listen":[..],"error":null|text} and keeps the host (and
// its connection) open for --hold milliseconds (default 1000) before closing it, so that
// the remote side can finish its own identify exchange. --timeout puts a deadline on the
// connect's context. "elapsed_ms" tells how long the connect took. --nat-wait waits up
// to MS after the connect for AutoNAT to learn the host's reachability, given as
// "reachability" ("unknown", "public", "private").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/src.hpp>

#include "multiformats/addrinfo.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/host/host.hpp"

namespace {

// p2p_host_cli --listen ADDR[,ADDR...] [--serve MS] [--ws-cert CHAIN.pem,KEY.pem]: a host
// that listens on ADDRs, prints {"id":..,"listen":[..]} (WebTransport addresses with their
// /certhash/ components) and serves peers for MS milliseconds (default 600000) or until it
// is killed. --ws-cert is the certificate of secure WebSocket listen addresses (/tls/ws).
int Listen(int argc, char** argv) {
  p2p::HostOptions opts;
  opts.listen_addrs.clear();
  std::string list = argv[2];
  for (std::size_t pos = 0; pos <= list.size();) {
    auto comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    if (comma > pos) opts.listen_addrs.push_back(list.substr(pos, comma - pos));
    pos = comma + 1;
  }
  int serve_ms = 600000;
  std::string ws_cert;
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--serve") == 0) serve_ms = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--ws-cert") == 0) ws_cert = argv[++i];
  }
  boost::json::object out;
  auto fail = [&](const std::string& text) {
    out["error"] = text;
    std::printf("%s\n", boost::json::serialize(out).c_str());
    return 1;
  };
  if (!ws_cert.empty()) {
    const auto comma = ws_cert.find(',');
    if (comma == std::string::npos) return fail("--ws-cert wants CHAIN.pem,KEY.pem");
    // Read before the host's I/O threads run.
    auto cert = p2p::WsServerCert::FromFiles(ws_cert.substr(0, comma), ws_cert.substr(comma + 1));
    if (!cert) return fail(cert.error().Text());
    opts.ws_server_cert = std::move(*cert);
  }
  p2p::testing::IoThreads io(1);
  auto h = p2p::Host::Create(io.Executor(), opts);
  if (!h) return fail(h.error().Text());
  out["id"] = (*h)->ID().ToBase58();
  boost::json::array listen;
  for (const auto& a : (*h)->ListenAddrs()) listen.push_back(boost::json::string(a.String()));
  out["listen"] = listen;
  std::printf("%s\n", boost::json::serialize(out).c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(serve_ms));
  io.Run((*h)->Close());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--listen") == 0) return Listen(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: p2p_host_cli PEER_ID ADDR... [--hold MS]\n");
    return 2;
  }
  int hold_ms = 1000;
  int timeout_ms = 0;
  int nat_wait_ms = 0;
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
    if (std::strcmp(argv[i], "--nat-wait") == 0 && i + 1 < argc) {
      nat_wait_ms = std::atoi(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout_ms = std::atoi(argv[++i]);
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
  auto ctx = core::Context::Background();
  std::optional<core::CancelGuard> guard;
  if (timeout_ms > 0) {
    auto pair = core::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
    ctx = pair.first;
    guard.emplace(pair.second);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto st = io.Run((*h)->Connect(ctx, info));
  out["elapsed_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  out["error"] = st ? boost::json::value(nullptr) : boost::json::value(st.error().Text());
  if (nat_wait_ms > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(nat_wait_ms);
    auto nat = io.Run((*h)->NatStatus());
    while (nat == p2p::Reachability::kUnknown && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      nat = io.Run((*h)->NatStatus());
    }
    out["reachability"] = std::string(p2p::ReachabilityText(nat));
  }
  std::printf("%s\n", boost::json::serialize(out).c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  io.Run((*h)->Close());
  return 0;
}
