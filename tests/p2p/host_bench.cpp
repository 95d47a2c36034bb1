// Figures of the peer host (printed, never asserted):
//  - connect + identify to a js-libp2p peer, ours against a js-libp2p dialler of the same
//    peer: over TCP + Noise ("tcp"), over TLS ("/tls/1.0.0" only on all three, "tls"),
//    over QUIC v1 (@chainsafe/libp2p-quic on the js side, "quic") and over WebSocket
//    ("ws", a js peer that listens only there);
//  - connect + identify between two peers of the same implementation, each in its own
//    process on loopback: our host dialling our host (p2p_host_cli --listen) against a
//    js-libp2p peer dialling a js-libp2p peer, over TCP + Noise ("host-tcp") and QUIC
//    ("host-quic");
//  - host create + close ("lifecycle"), memory per open connection ("memory").
//
//   p2p_host_bench [PAIRS] [ROW...]           (default 30 pairs, every row)
//   p2p_host_bench --ours-only ROUNDS ROW     (our side only, for a profiler)
//
// The machine is shared and noisy, so the two sides of a row run interleaved, one round
// each, in the order A B B A A B ... (after 3 rounds of each to warm up); a round is a
// new connection from a fresh dialler host (ours is created outside the timed part; the
// js dialler is one node that dials anew each round) that ends when our identify request
// has its answer. Each row prints the medians of both sides and the median of the
// per-pair ratios ours/theirs with its min and max.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <boost/json/src.hpp>
#include <fmt/format.h>

#include "jspeer.hpp"
#include "multiformats/addrinfo.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/host/host.hpp"

using multiformats::AddrInfo;
using multiformats::Multiaddr;
using multiformats::PeerId;
using p2p::Host;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr int kWarmUp = 3;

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

p2p::HostOptions Listening(const std::string& addr) {
  p2p::HostOptions o;
  o.listen_addrs = {addr};
  return o;
}
p2p::HostOptions Loopback() { return Listening("/ip4/127.0.0.1/tcp/0"); }

// Our host listening in a process of its own (p2p_host_cli --listen, built beside this
// program), as the js target is a process of its own.
class OurListener {
 public:
  explicit OurListener(const std::string& addr) {
    auto cli = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "p2p_host_cli";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::string path = cli.string(), flag = "--listen", a = addr;
      char* argv[] = {path.data(), flag.data(), a.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(out[1]);
    from_ = out[0];
    std::string line;
    char c;
    // The first line tells its ID and addresses; it comes within a second or two.
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    auto v = boost::json::parse(line).as_object();
    if (!v.contains("id")) throw std::runtime_error("our listener did not start: " + line);
    info_.ID = *PeerId::Decode(v.at("id").as_string().c_str());
    for (const auto& a : v.at("listen").as_array()) info_.Addrs.push_back(*Multiaddr::Parse(a.as_string().c_str()));
  }
  ~OurListener() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }
  const AddrInfo& Info() const { return info_; }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  AddrInfo info_;
};

// One side of a row: a round gives its time in ms, or nothing on failure.
using Side = std::function<std::optional<double>()>;

// Ours: a fresh host (created outside the timed part) connects to `target` and closes.
Side Ours(p2p::testing::IoThreads& io, p2p::HostOptions opts, AddrInfo target) {
  return [&io, opts = std::move(opts), target = std::move(target)]() -> std::optional<double> {
    auto h = Host::Create(io.Executor(), opts);
    if (!h) {
      std::fprintf(stderr, "host: %s\n", h.error().Text().c_str());
      return std::nullopt;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto st = io.Run((*h)->Connect(core::Context::Background(), target));
    auto dt = Ms(std::chrono::steady_clock::now() - t0).count();
    io.Run((*h)->Close());
    if (!st) {
      std::fprintf(stderr, "connect failed: %s\n", st.error().Text().c_str());
      return std::nullopt;
    }
    return dt;
  };
}

// A js-libp2p dialler (one node, a new connection per round) to `addr` (with /p2p/).
Side Js(p2ptest::JsPeer& dialler, std::string addr) {
  return [&dialler, addr = std::move(addr)]() -> std::optional<double> {
    dialler.Send({{"cmd", "bench"}, {"addr", addr}, {"n", 1}});
    auto ev = dialler.WaitEvent("bench", std::chrono::seconds(60));
    if (!ev || !ev->at("ok").as_bool()) {
      std::fprintf(stderr, "js round failed%s\n", ev ? (": " + boost::json::serialize(*ev)).c_str() : "");
      return std::nullopt;
    }
    return ev->at("ms").as_array().at(0).to_number<double>();
  };
}

struct Paired {
  std::vector<double> ours, theirs, ratios;
};

// Interleaved rounds A B B A ...; nothing when a round failed.
std::optional<Paired> Interleave(const Side& ours, const Side& theirs, int pairs) {
  for (int i = 0; i < kWarmUp; ++i)
    if (!ours() || !theirs()) return std::nullopt;
  Paired p;
  for (int i = 0; i < pairs; ++i) {
    std::optional<double> a, b;
    if (i % 2 == 0) {
      a = ours();
      b = theirs();
    } else {
      b = theirs();
      a = ours();
    }
    if (!a || !b) return std::nullopt;
    p.ours.push_back(*a);
    p.theirs.push_back(*b);
    p.ratios.push_back(*b > 0 ? *a / *b : 0);
  }
  return p;
}

void Print(const std::string& what, const std::string& theirs, const std::optional<Paired>& p) {
  if (!p) {
    std::printf("%s: failed\n", what.c_str());
    return;
  }
  auto [lo, hi] = std::minmax_element(p->ratios.begin(), p->ratios.end());
  std::printf("%s, %zu interleaved pairs: ours %.2f ms, %s %.2f ms (medians); ratio %.2f (median of pairs, min %.2f, "
              "max %.2f)\n",
              what.c_str(), p->ratios.size(), Median(p->ours), theirs.c_str(), Median(p->theirs), Median(p->ratios),
              *lo, *hi);
  std::fflush(stdout);
}

// The address of `peer` on loopback that contains `part` (e.g. "/tcp/", "/quic-v1").
std::string JsAddr(const p2ptest::JsPeer& peer, const std::string& part) {
  for (const auto& a : peer.Addrs())
    if (a.starts_with("/ip4/127.0.0.1/") && a.find(part) != std::string::npos) return a;
  return peer.Addrs().empty() ? "" : peer.Addrs()[0];
}

AddrInfo InfoOf(const p2ptest::JsPeer& peer, const std::string& addr) {
  return AddrInfo{*PeerId::Decode(peer.PeerIdText()), {*Multiaddr::Parse(addr.substr(0, addr.find("/p2p/")))}};
}

// A row of ours against a js-libp2p dialler, both dialling the js peer started with `target_args`.
void ToJs(p2p::testing::IoThreads& io, const std::string& what, std::vector<std::string> target_args,
          const std::string& part, p2p::HostOptions ours, std::vector<std::string> dialler_args, int pairs,
          bool ours_only) {
  p2ptest::JsPeer target(std::move(target_args));
  auto addr = JsAddr(target, part);
  auto a = Ours(io, std::move(ours), InfoOf(target, addr));
  if (ours_only) {
    for (int i = 0; i < pairs; ++i) a();
    return;
  }
  dialler_args.insert(dialler_args.begin(), {"--random", "--listen", ""});
  p2ptest::JsPeer dialler(std::move(dialler_args));
  Print(what, "js-libp2p dialler", Interleave(a, Js(dialler, addr), pairs));
}

// A row of our host -> our host against js-libp2p -> js-libp2p, each listener in its own process.
void HostToHost(p2p::testing::IoThreads& io, const std::string& what, const std::string& listen,
                std::vector<std::string> js_transport, const std::string& part, int pairs, bool ours_only) {
  OurListener ours_target(listen);
  auto a = Ours(io, Listening(listen), ours_target.Info());
  if (ours_only) {
    for (int i = 0; i < pairs; ++i) a();
    return;
  }
  auto target_args = js_transport;
  target_args.insert(target_args.end(), {"--listen", listen});
  p2ptest::JsPeer js_target(std::move(target_args));
  auto dialler_args = js_transport;
  dialler_args.insert(dialler_args.begin(), {"--random", "--listen", ""});
  p2ptest::JsPeer dialler(std::move(dialler_args));
  Print(what, "js-libp2p -> js-libp2p", Interleave(a, Js(dialler, JsAddr(js_target, part)), pairs));
}

}  // namespace

int main(int argc, char** argv) {
  bool ours_only = argc > 1 && std::strcmp(argv[1], "--ours-only") == 0;
  int first = ours_only ? 2 : 1;
  int pairs = argc > first ? std::atoi(argv[first]) : 30;
  if (pairs <= 0) pairs = 30;
  std::set<std::string> rows(argv + std::min(argc, first + 1), argv + argc);
  auto want = [&](const char* r) { return rows.empty() || rows.contains(r); };
  p2p::testing::IoThreads io(1);
  if (!p2ptest::JsPeerInstalled()) {
    std::fprintf(stderr, "js peer not installed (npm ci in %s)\n", p2ptest::JsPeerDir().c_str());
    return 1;
  }

  if (want("tcp"))
    ToJs(io, "connect+identify to js-libp2p peer", {}, "/tcp/", Loopback(), {}, pairs, ours_only);
  if (want("tls")) {
    auto o = Loopback();
    o.security = {"/tls/1.0.0"};
    ToJs(io, "connect+identify over TLS to js-libp2p peer", {"--security", "tls"}, "/tcp/", o, {"--security", "tls"},
         pairs, ours_only);
  }
  if (want("quic"))
    ToJs(io, "connect+identify over QUIC to js-libp2p peer",
         {"--transports", "quic", "--listen", "/ip4/127.0.0.1/udp/0/quic-v1"}, "/quic-v1",
         Listening("/ip4/127.0.0.1/udp/0/quic-v1"), {"--transports", "quic"}, pairs, ours_only);
  if (want("ws"))
    ToJs(io, "connect+identify over WebSocket", {"--transports", "ws", "--listen", "/ip4/127.0.0.1/tcp/0/ws"},
         "/ws/p2p/", Loopback(), {"--transports", "ws"}, pairs, ours_only);
  if (want("host-tcp"))
    HostToHost(io, "host->host connect+identify over TCP", "/ip4/127.0.0.1/tcp/0", {}, "/tcp/", pairs, ours_only);
  if (want("host-quic"))
    HostToHost(io, "host->host connect+identify over QUIC", "/ip4/127.0.0.1/udp/0/quic-v1", {"--transports", "quic"},
               "/quic-v1", pairs, ours_only);
  if (ours_only) return 0;

  if (want("lifecycle")) {
    std::vector<double> lifecycle;
    for (int i = 0; i < 200; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto h = Host::Create(io.Executor());
      io.Run((*h)->Close());
      lifecycle.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("host create+close, median of 200: %.2f ms\n", Median(lifecycle));
  }

  if (want("memory")) {
    // K clients connect to one server; both ends live here.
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
    std::printf("memory per open connection (both ends, %d connections): %.1f KiB\n", k,
                static_cast<double>(after - before) / k);
  }
  return 0;
}
