#include "p2p/host/dialer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/signal.hpp"
#include "multiformats/netaddr.hpp"
#include "p2p/host/dial_report.hpp"
#include "p2p/transport/dnsaddr_expand.hpp"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Multiaddr;

namespace {

bool IsQuic(const Multiaddr& a) {
  for (const auto& c : a.Components())
    if (c.Code() == multiformats::P_QUIC_V1) return true;
  return false;
}
}  // namespace

struct Dialer::State {
  explicit State(asio::any_io_executor ex) : wake(ex) {}
  std::vector<AddrDialError> errors;
  std::shared_ptr<MuxedConn> winner;
  std::size_t running = 0;
  core::Signal wake;  // notified when an attempt ends
};

asio::awaitable<void> Dialer::Attempt(std::shared_ptr<State> st, core::Context actx, Multiaddr addr,
                                      multiformats::PeerId peer) {
  const bool priv = multiformats::IsPrivateAddr(addr);
  auto limited = core::WithTimeout(actx, priv ? opts_.dial_private_addr_timeout : opts_.dial_addr_timeout);
  core::CancelGuard guard(limited.second);
  auto r = co_await transports_.Dial(limited.first, addr, peer);
  if (r) {
    if (!st->winner && !actx.Err()) st->winner = *r;
    else (*r)->Close(core::Error("dial lost the race"));
  } else {
    st->errors.push_back({addr.String(), r.error().Text()});
  }
  --st->running;
  st->wake.Notify();
}

asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dialer::Dial(core::Context dctx, multiformats::PeerId peer,
                                                                    std::vector<Multiaddr> addrs) {
  if (addrs.empty()) co_return core::Fail(DialReport(peer.ToBase58(), kNoAddresses, {}));
  // "/dnsaddr" names become the addresses they publish; those that give none are failed
  // addresses of the report.
  std::vector<AddrDialError> unresolved;
  if (std::any_of(addrs.begin(), addrs.end(), NeedsDnsaddr)) {
    auto resolver = opts_.resolver ? opts_.resolver : SystemAddrResolver();
    auto expanded = co_await ExpandDnsaddrs(*resolver, dctx, peer, std::move(addrs), opts_.dial_addr_timeout);
    addrs = std::move(expanded.addrs);
    for (auto& u : expanded.errors) unresolved.push_back({std::move(u.addr), std::move(u.error)});
    if (auto err = dctx.Err()) co_return core::Fail(*err);
  }
  std::vector<Multiaddr> targets;
  std::vector<AddrDialError> refused;
  for (const auto& a : addrs) {
    if (transports_.CanDial(a)) targets.push_back(a);
    else refused.push_back({a.String(), std::string(kNoTransport)});
  }
  if (targets.empty() && unresolved.empty()) co_return core::Fail(DialReport(peer.ToBase58(), kNoGoodAddresses, {}));
  // Close addresses first: a peer on the local network or this machine answers fastest.
  // Within each group QUIC before TCP and the rest: its handshake needs one round trip
  // where TCP needs three, and it starts the stagger, so TCP follows one stagger later
  // unless QUIC fails first.
  std::stable_sort(targets.begin(), targets.end(), [](const Multiaddr& x, const Multiaddr& y) {
    const bool px = multiformats::IsPrivateAddr(x), py = multiformats::IsPrivateAddr(y);
    if (px != py) return px > py;
    return IsQuic(x) > IsQuic(y);
  });
  // Beyond the attempt limit addresses are not dialled, but every one is counted.
  std::vector<AddrDialError> skipped;
  for (std::size_t i = opts_.max_addrs_per_peer; i < targets.size(); ++i)
    skipped.push_back({targets[i].String(), fmt::format("not dialled: more than {} addresses", opts_.max_addrs_per_peer)});
  if (targets.size() > opts_.max_addrs_per_peer) targets.resize(opts_.max_addrs_per_peer);

  auto st = std::make_shared<State>(ex_);
  auto attempts = core::WithCancel(dctx);
  core::Context actx = attempts.first;
  core::CancelGuard guard(attempts.second);
  std::size_t next = 0;
  while (!st->winner && !dctx.Err()) {
    if (next < targets.size() && st->running < opts_.max_parallel_addr_dials) {
      ++st->running;
      group_->Spawn(Attempt(st, actx, targets[next], peer));
      ++next;
      // Give this attempt a head start before the next one, unless it fails first.
      if (next < targets.size()) {
        const auto head_start_end = core::Clock::now() + opts_.dial_stagger;
        std::size_t failed_before = st->errors.size();
        while (!st->winner && !dctx.Err() && st->errors.size() == failed_before &&
               head_start_end > core::Clock::now())
          co_await st->wake.WaitUntil(head_start_end, dctx);
      }
      continue;
    }
    if (st->running == 0) break;  // all started and all failed
    co_await st->wake.Wait(dctx);
  }
  // Stop the attempts still running and wait for them; they end promptly.
  attempts.second();
  while (st->running > 0) {
    co_await st->wake.Wait();
  }
  if (st->winner) co_return st->winner;
  if (auto err = dctx.Err()) co_return core::Fail(*err);
  std::vector<AddrDialError> errors = std::move(st->errors);
  for (auto* more : {&unresolved, &skipped, &refused}) errors.insert(errors.end(), more->begin(), more->end());
  co_return core::Fail(DialReport(peer.ToBase58(), kAllDialsFailed, errors));
}

}  // namespace p2p
