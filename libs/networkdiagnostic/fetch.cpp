#include "networkdiagnostic/fetch.hpp"

#include <utility>

#include "core/blocking.hpp"
#include "vendor/endpoints.hpp"

namespace networkdiagnostic {

std::string RelayListUrl() { return "https://" + std::string(vendor::OriginHost) + "/debug/relays"; }

https::Limits RelayListLimits() {
  https::Limits l;
  l.total = kFetchTotalLimit;
  l.max_body = kFetchMaxBody;
  return l;
}

core::Result<RelayListResponse> GetRelayList(https::Request req) {
  RelayListReader reader;
  bool wants_more = true;
  req.method = "GET";
  req.on_body = [&](std::string_view piece) {
    wants_more = reader.Feed(piece);
    return wants_more;
  };
  // A client of its own: no connection outlives the fetch.
  https::Client client;
  auto r = client.Do(req);
  if (!r) return std::unexpected(r.error());
  RelayListResponse out;
  out.status = r->status;
  if (r->status != 200) return out;
  out.body_bytes = r->body_bytes;
  if (r->truncated && wants_more) {
    // The connection ended before the body did: whatever was read, the value is cut.
    out.relays = core::Fail("unexpected EOF");
  } else {
    out.relays = reader.Finish();
  }
  return out;
}

namespace {
struct FetchCall {
  core::Context ctx;
  core::Result<RelayListResponse> operator()() const {
    https::Request req;
    req.url = RelayListUrl();
    req.limits = RelayListLimits();
    req.ctx = ctx;
    return GetRelayList(std::move(req));
  }
};
}  // namespace

boost::asio::awaitable<core::Result<RelayListResponse>> FetchRelayList(core::Context ctx) {
  auto r = co_await core::RunBlocking(ctx, FetchCall{ctx});
  // Not run, or left running for an ended context: worded as the client words its own
  // failures.
  if (!r) co_return core::Fail("Get \"" + RelayListUrl() + "\": " + r.error().Text());
  co_return std::move(*r);
}

}  // namespace networkdiagnostic
