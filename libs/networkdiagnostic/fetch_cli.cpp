// Test driver for the lab: fetches the relay list the way the relay probe does and
// prints what came back.
//   relays_fetch_cli            GET of the built-in relay list URL
//   relays_fetch_cli URL        GET of URL
// Output on success: "status <code>\n", then for status 200 "bytes <n>\n" (the body's
// bytes received; reading stops at the end of the list) and either
// "relays <count>\n" with one line per relay ("<country> <record>") or "read error:
// <text>\n". On failure: "error: <text>\n" and exit status 1.
#include <cstdio>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "networkdiagnostic/fetch.hpp"
#include "networkdiagnostic/relays.hpp"

int main(int argc, char** argv) {
  core::Result<networkdiagnostic::RelayListResponse> r = core::Fail("not run");
  if (argc > 1) {
    https::Request req;
    req.url = argv[1];
    req.limits = networkdiagnostic::RelayListLimits();
    r = networkdiagnostic::GetRelayList(std::move(req));
  } else {
    // Through the coroutine, as the probe calls it.
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, networkdiagnostic::FetchRelayList(core::Context::Background()), boost::asio::use_future);
    io.run();
    r = fut.get();
  }
  if (!r) {
    std::printf("error: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("status %ld\n", r->status);
  if (r->status == 200) {
    std::printf("bytes %zu\n", r->body_bytes);
    const auto& list = r->relays;
    if (!list) {
      std::printf("read error: %s\n", list.error().Text().c_str());
    } else {
      std::printf("relays %zu\n", list->size());
      for (const auto& relay : *list) std::printf("%s %s\n", relay.Country.c_str(), relay.AddrInfo.String().c_str());
    }
  }
  return 0;
}
