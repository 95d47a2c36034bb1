// A peer host that listens for the browser test and tells what it learned of its peers.
//   p2p_browser_listener ADDR...
// Listens on the given multiaddresses and prints one JSON line
//   {"id":..,"agent":..,"listen":[..],"error":null|text}
// (no listener opened: "error" tells why and the program ends). Then, for every line
// "PEER_ID WAIT_MS" read from stdin, it waits up to WAIT_MS for identify of that peer to
// complete on our side and prints
//   {"peer":..,"agent":..,"protocols":[..],"connections":N}  or  {"peer":..,"error":text}.
// End of stdin (the test ended or died) closes the host and ends the program, so the
// process never outlives the test that started it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json/src.hpp>

#include "multiformats/peer.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/host/host.hpp"
#include "p2p/protocols/identify.hpp"

namespace {

void PrintLine(const boost::json::object& o) {
  std::printf("%s\n", boost::json::serialize(o).c_str());
  std::fflush(stdout);
}

// What the host learned of `text`'s peer, waiting up to `wait` for its identify.
boost::json::object Lookup(p2p::testing::IoThreads& io, p2p::Host& h, const std::string& text,
                           std::chrono::milliseconds wait) {
  boost::json::object out;
  out["peer"] = text;
  auto peer = multiformats::PeerId::Decode(text);
  if (!peer) {
    out["error"] = "bad peer id: " + peer.error().Text();
    return out;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  std::optional<p2p::IdentifyInfo> info = io.Run(h.PeerIdentify(*peer));
  while (!info && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    info = io.Run(h.PeerIdentify(*peer));
  }
  if (!info) {
    out["error"] = "no identify from the peer within " + std::to_string(wait.count()) + " ms";
    return out;
  }
  out["agent"] = info->agent_version;
  boost::json::array protocols;
  for (const auto& p : info->protocols) protocols.push_back(boost::json::string(p));
  out["protocols"] = protocols;
  out["connections"] = io.Run(h.ConnectionCount());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: p2p_browser_listener ADDR...\n");
    return 2;
  }
  p2p::HostOptions opts;
  opts.listen_addrs.assign(argv + 1, argv + argc);
  p2p::testing::IoThreads io(1);
  auto h = p2p::Host::Create(io.Executor(), opts);
  boost::json::object out;
  out["agent"] = p2p::AgentVersion();
  if (!h) {
    out["error"] = h.error().Text();
    PrintLine(out);
    return 1;
  }
  out["id"] = (*h)->ID().ToBase58();
  boost::json::array listen;
  for (const auto& a : (*h)->ListenAddrs()) listen.push_back(boost::json::string(a.String()));
  out["listen"] = listen;
  out["error"] = nullptr;
  PrintLine(out);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string peer;
    long wait_ms = 0;
    in >> peer >> wait_ms;
    if (peer.empty()) continue;
    // At most a minute: the test's own limits are shorter; a larger number is a mistake.
    wait_ms = std::clamp(wait_ms, 0L, 60'000L);
    PrintLine(Lookup(io, **h, peer, std::chrono::milliseconds(wait_ms)));
  }
  io.Run((*h)->Close());
  return 0;
}
