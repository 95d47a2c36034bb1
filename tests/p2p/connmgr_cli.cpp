// Test driver for the connection manager's lab world (tests/lab/test_connmgr.py): a host
// that is flooded, and the flood.
//
//   p2p_connmgr_cli serve LISTEN [--grace MS] [--trim-interval MS] [--max-connections N]
//                   [--dial PEER_ID ADDR] [--lifetime MS]
//     One peer host listening on LISTEN, with the connection manager's grace period and
//     trim interval (and the connection limit) set as given, the rest as the probes have
//     it. Prints {"event":"listening","id":..,"listen":[..]}; with --dial, connects to that
//     peer (an outbound connection, 20 s at most) and prints {"event":"dial","error":null|text};
//     then prints {"event":"conns","n":N} whenever its count of open connections changed
//     (looked at every 100 ms).
//   p2p_connmgr_cli flood N PEER_ID ADDR [--parallel K] [--lifetime MS]
//     N hosts, each with its own identity, connect to the peer, K at a time (default 8).
//     Prints {"event":"flood","ok":n,"errors":[the first few],"span_ms":..} once every
//     connect has ended (span: from the first connect's start to the last one's end), and
//     keeps the hosts (and their connections) open.
//
// Both run until SIGTERM or SIGINT, at most --lifetime milliseconds (default 600000, so that
// nothing outlives a lab test), then close their hosts.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/src.hpp>

#include "multiformats/addrinfo.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/host/host.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void Print(const boost::json::object& o) {
  std::printf("%s\n", boost::json::serialize(o).c_str());
  std::fflush(stdout);
}

// Waits up to `ms` for SIGTERM or SIGINT (blocked in every thread); true when one came.
bool WaitSignal(int ms) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
  return sigtimedwait(&set, nullptr, &ts) > 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: p2p_connmgr_cli serve LISTEN [--grace MS] [--trim-interval MS] [--max-connections N] "
               "[--dial PEER_ID ADDR] [--lifetime MS]\n"
               "       p2p_connmgr_cli flood N PEER_ID ADDR [--parallel K] [--lifetime MS]\n");
  return 2;
}

std::optional<multiformats::AddrInfo> Info(const char* id, const char* addr) {
  auto p = multiformats::PeerId::Decode(id);
  auto m = multiformats::Multiaddr::Parse(addr);
  if (!p || !m) return std::nullopt;
  return multiformats::AddrInfo{*p, {*m}};
}

int Serve(int argc, char** argv, int lifetime_ms) {
  if (argc < 3) return Usage();
  p2p::HostOptions opts;
  opts.listen_addrs = {argv[2]};
  std::optional<multiformats::AddrInfo> dial;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--grace") == 0 && i + 1 < argc) {
      opts.conn_grace_period = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--trim-interval") == 0 && i + 1 < argc) {
      opts.conn_trim_interval = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--max-connections") == 0 && i + 1 < argc) {
      opts.max_connections = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--dial") == 0 && i + 2 < argc) {
      dial = Info(argv[i + 1], argv[i + 2]);
      if (!dial) return Usage();
      i += 2;
    } else if (std::strcmp(argv[i], "--lifetime") != 0) {
      return Usage();
    } else {
      ++i;
    }
  }
  p2p::testing::IoThreads io(2);
  auto h = p2p::Host::Create(io.Executor(), opts);
  if (!h) {
    Print({{"event", "listening"}, {"error", h.error().Text()}});
    return 1;
  }
  boost::json::array listen;
  for (const auto& a : (*h)->ListenAddrs()) listen.push_back(boost::json::string(a.String()));
  Print({{"event", "listening"}, {"id", (*h)->ID().ToBase58()}, {"listen", listen}});
  if (dial) {
    // A peer in the lab answers at once; 20 s only bounds a broken world.
    auto pair = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    core::CancelGuard guard(pair.second);
    auto st = io.Run((*h)->Connect(pair.first, *dial));
    Print({{"event", "dial"}, {"error", st ? boost::json::value(nullptr) : boost::json::value(st.error().Text())}});
  }
  const auto end = Clock::now() + std::chrono::milliseconds(lifetime_ms);
  std::size_t last = SIZE_MAX;
  while (Clock::now() < end) {
    const std::size_t n = io.Run((*h)->ConnectionCount());
    if (n != last) Print({{"event", "conns"}, {"n", n}});
    last = n;
    if (WaitSignal(100)) break;
  }
  io.Run((*h)->Close());
  return 0;
}

int Flood(int argc, char** argv, int lifetime_ms) {
  if (argc < 5) return Usage();
  const int n = std::atoi(argv[2]);
  auto target = Info(argv[3], argv[4]);
  if (n <= 0 || !target) return Usage();
  int parallel = 8;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--parallel") == 0 && i + 1 < argc) {
      parallel = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--lifetime") != 0) {
      return Usage();
    } else {
      ++i;
    }
  }
  p2p::testing::IoThreads io(2);
  // Every host exists before the first connect, so the flood is only the connects.
  std::vector<std::shared_ptr<p2p::Host>> hosts;
  boost::json::array errors;
  for (int i = 0; i < n; ++i) {
    p2p::HostOptions opts;
    opts.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};  // no address of the link: dials leave from any port
    auto h = p2p::Host::Create(io.Executor(), opts);
    if (!h) {
      if (errors.size() < 5) errors.push_back(boost::json::string(h.error().Text()));
      continue;
    }
    hosts.push_back(*h);
  }
  std::atomic<int> ok{0};
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < parallel; ++t)
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < hosts.size(); i = next++) {
        auto st = io.Run(hosts[i]->Connect(core::Context::Background(), *target));
        if (st) {
          ++ok;
        } else {
          std::lock_guard<std::mutex> l(mu);
          if (errors.size() < 5) errors.push_back(boost::json::string(st.error().Text()));
        }
      }
    });
  for (auto& w : workers) w.join();
  const double span = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  Print({{"event", "flood"}, {"ok", ok.load()}, {"errors", errors}, {"span_ms", span}});
  const auto end = Clock::now() + std::chrono::milliseconds(lifetime_ms);
  while (Clock::now() < end && !WaitSignal(200)) {
  }
  for (auto& h : hosts) io.Run(h->Close());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // Signals are taken by sigtimedwait only: blocked before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int lifetime_ms = 600'000;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--lifetime") == 0) lifetime_ms = std::atoi(argv[i + 1]);
  if (std::strcmp(argv[1], "serve") == 0) return Serve(argc, argv, lifetime_ms);
  if (std::strcmp(argv[1], "flood") == 0) return Flood(argc, argv, lifetime_ms);
  return Usage();
}
