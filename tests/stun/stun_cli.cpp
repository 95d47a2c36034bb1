// Test driver for the NAT lab: runs the STUN client or the probe once (or many times)
// inside a network namespace and prints the outcome on standard output.
//
//   stun_cli prefer                          PreferLocalV4IP()
//   stun_cli dostun NETWORK LOCAL SERVER     DoStun; "ok IP:PORT" or "error: TEXT"
//   stun_cli mapping SERVER                  the probe's listener + DoStun against SERVER
//   stun_cli probe [RUNS]                    BySTUNTCP against the built-in server; prints
//                                            "pass" or "error: TEXT" per distinct outcome
//                                            with its count, then "fds BEFORE AFTER"
// Exit status 0 when every run passed, 1 otherwise, 2 for bad usage.
#include <dirent.h>

#include <cstdio>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/context.hpp"
#include "nettype/nettype.hpp"
#include "networkdiagnostic/probe.hpp"
#include "punchhole/drivers/stun.hpp"

namespace networkdiagnostic::detail {
boost::asio::awaitable<core::Result<drivers::IPPort>> STUNTCPMapping(std::string stunServerAddr);
}

namespace {

template <class T>
T RunCoro(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;
}

int PrintMapping(const core::Result<drivers::IPPort>& r) {
  if (!r) {
    std::printf("error: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("ok %s\n", drivers::AddrText(drivers::Addr{r->first, r->second}).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "prefer") {
    std::printf("%s\n", nettype::PreferLocalV4IP().c_str());
    return 0;
  }
  if (cmd == "dostun" && argc == 5) return PrintMapping(RunCoro(drivers::DoStun(argv[2], argv[3], argv[4])));
  if (cmd == "mapping" && argc == 3) return PrintMapping(RunCoro(networkdiagnostic::detail::STUNTCPMapping(argv[2])));
  if (cmd == "probe" && argc <= 3) {
    int runs = argc == 3 ? std::stoi(argv[2]) : 1;
    std::map<std::string, int> outcomes;
    int before = OpenFds();
    for (int i = 0; i < runs; i++) {
      auto r = RunCoro(networkdiagnostic::BySTUNTCP(core::Context::Background()));
      outcomes[r ? "pass" : "error: " + r.error().Text()]++;
    }
    int after = OpenFds();
    for (const auto& [text, n] : outcomes) std::printf("%s\t%d\n", text.c_str(), n);
    std::printf("fds %d %d\n", before, after);
    return outcomes.size() == 1 && outcomes.count("pass") ? 0 : 1;
  }
  std::fprintf(stderr, "usage: stun_cli prefer | dostun NETWORK LOCAL SERVER | mapping SERVER | probe [RUNS]\n");
  return 2;
}
