// Prints one route lookup as a JSON line; used by the network lab tests.
//   netroute_cli route DST
//   netroute_cli src SRC DST
// Output: {"name":..,"index":..,"mtu":..,"hw":"aa:bb:..","flags":..,"gateway":"..","src":".."}
// or {"error":".."}. Exit status 0 in both cases, 2 for bad usage.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "netroute/netroute.hpp"

namespace {

std::string Quote(const std::string& s) {
  std::string out;
  json::AppendString(out, s, json::Escape::kMinimal);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "route" && argc == 3) || (mode == "src" && argc == 4))) {
    std::fprintf(stderr, "usage: netroute_cli route DST | netroute_cli src SRC DST\n");
    return 2;
  }
  boost::system::error_code ec;
  auto dst = boost::asio::ip::make_address(argv[argc - 1], ec);
  if (ec) {
    std::fprintf(stderr, "bad address\n");
    return 2;
  }
  netroute::udpNetroute r;
  core::Result<netroute::RouteInfo> res;
  if (mode == "route") {
    res = r.Route(dst);
  } else {
    auto src = boost::asio::ip::make_address(argv[2], ec);
    if (ec) {
      std::fprintf(stderr, "bad address\n");
      return 2;
    }
    res = r.RouteWithSrc({}, src, dst);
  }
  if (!res) {
    std::printf("{\"error\":%s}\n", Quote(res.error().Text()).c_str());
    return 0;
  }
  std::string hw;
  for (auto b : res->iface.hardware_addr) hw += fmt::format("{}{:02x}", hw.empty() ? "" : ":", b);
  std::printf("{\"name\":%s,\"index\":%d,\"mtu\":%d,\"hw\":%s,\"flags\":%u,\"gateway\":%s,\"src\":%s}\n",
              Quote(res->iface.name).c_str(), res->iface.index, res->iface.mtu, Quote(hw).c_str(), res->iface.flags,
              Quote(res->gateway ? res->gateway->to_string() : "").c_str(),
              Quote(res->preferred_src.to_string()).c_str());
  return 0;
}
