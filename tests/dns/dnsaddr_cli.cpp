// Test driver: runs one resolver operation and prints the result, for the lab tests and
// the benchmark figures.
//
//   dnsaddr_cli [options] ip NAME | txt NAME | query TEXT | bydns
//   --dot A,B     DNS-over-TLS endpoints (default: the built-in ones)
//   --doh A,B     DNS-over-HTTPS endpoints (default: the built-in ones); "-" for none
//   --fallback-only   skip the system resolver: the stub resolver over the fallback only
//   --repeat N    run N times and print "avg_ms=..." after the last result
//
// Prints one item per line; on failure "error: TEXT" and exit status 1.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "dnsaddr/dnsaddr.hpp"
#include "dnsaddr/query.hpp"
#include "networkdiagnostic/probe.hpp"

namespace asio = boost::asio;

namespace {

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  if (s == "-") return out;
  size_t start = 0;
  while (start <= s.size()) {
    auto c = s.find(',', start);
    if (c == std::string::npos) c = s.size();
    if (c > start) out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
  return out;
}

template <class T>
T Run(asio::io_context& io, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  auto guard = asio::make_work_guard(io);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(20));
  return fut.get();
}

}  // namespace

int main(int argc, char** argv) {
  dnsaddr::Endpoints eps = dnsaddr::BuiltinEndpoints();
  bool fallback_only = false;
  int repeat = 1;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dot" && i + 1 < argc) eps.dot = SplitList(argv[++i]);
    else if (a == "--doh" && i + 1 < argc) eps.doh = SplitList(argv[++i]);
    else if (a == "--fallback-only") fallback_only = true;
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else args.push_back(a);
  }
  if (args.empty() || (args[0] != "bydns" && args.size() < 2)) {
    std::fprintf(stderr, "usage: dnsaddr_cli [--dot L] [--doh L] [--fallback-only] [--repeat N] ip|txt|query ARG | bydns\n");
    return 2;
  }
  auto doth = dnsaddr::StubResolver(dnsaddr::FallbackDial(eps));
  auto resolver = fallback_only ? doth : dnsaddr::ChainResolver(dnsaddr::SystemStageResolver(), doth);
  static asio::io_context* io = new asio::io_context;  // never destroyed (see dnstest::Run)
  auto ctx = core::Context::Background();
  std::vector<std::string> lines;
  std::optional<core::Error> err;
  auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < repeat; ++n) {
    lines.clear();
    err.reset();
    const std::string& cmd = args[0];
    if (cmd == "ip") {
      auto r = Run(*io, resolver->LookupIPAddr(ctx, args[1]));
      if (!r) err = r.error();
      else
        for (auto& a : *r) lines.push_back(a.String());
    } else if (cmd == "txt") {
      auto r = Run(*io, resolver->LookupTXT(ctx, args[1]));
      if (!r) err = r.error();
      else lines = *r;
    } else if (cmd == "query") {
      auto r = Run(*io, dnsaddr::QueryMultiAddressWith(*resolver, ctx, args[1]));
      if (!r) err = r.error();
      else
        for (auto& info : *r) {
          std::string s = info.ID.ToBase58() + ":";
          for (auto& a : info.Addrs) s += " " + a.String();
          lines.push_back(s);
        }
    } else if (cmd == "bydns") {
      auto r = Run(*io, networkdiagnostic::ByDNS(ctx));
      if (!r) err = r.error();
      else lines.push_back("OK");
    } else {
      std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
      return 2;
    }
  }
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (auto& l : lines) std::printf("%s\n", l.c_str());
  if (err) std::printf("error: %s\n", err->Text().c_str());
  if (repeat > 1) std::printf("avg_ms=%.3f\n", elapsed / repeat);
  std::fflush(stdout);
  std::_Exit(err ? 1 : 0);  // pool threads may still sit in blocking calls
}
