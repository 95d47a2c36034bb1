#pragma once
// Dialling one peer: its addresses are tried staggered and in parallel through the
// transports, the first muxed connection to the peer wins, and when none does the
// failure is a dial report (dial_report.hpp).
//
// Contracts:
//  - Runs on the host's strand; every attempt is a task of the host's group, and Dial
//    returns only after all its attempts ended.
//  - Addresses that no transport can dial are refused at once (kNoTransport) and listed
//    in the report after the attempted ones; "no good addresses" when no address can be
//    dialled at all, "no addresses" when there are none.
//  - "/dnsaddr" addresses are first replaced by the addresses they publish
//    (transport/dnsaddr_expand.hpp, through HostOptions::resolver); one that gives none is
//    a failed address of the report.
//  - Close addresses (private, loopback) are tried first and get the shorter attempt
//    limit of HostOptions (a DNS name that resolves to one gets it too, dns.hpp).
//  - Ranking across transports: within close and far addresses alike, QUIC addresses go
//    before TCP (and the others). With both, the first TCP attempt starts one stagger
//    (HostOptions::dial_stagger) after the QUIC attempt, or at once when QUIC failed;
//    every attempt keeps its own limit inside the peer's.
//  - At most HostOptions::max_addrs_per_peer addresses are attempted; every other one is
//    still a line of the report ("not dialled: more than 64 addresses"), so that
//    "... skipping %d errors ..." counts all of them.
//  - Dial ends with the context's error when its context ends first.
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/tasks.hpp"
#include "p2p/conn/transport.hpp"
#include "p2p/host/options.hpp"

namespace p2p {

class Dialer {
 public:
  Dialer(boost::asio::any_io_executor ex, const Transports& transports, std::shared_ptr<core::TaskGroup> group,
         const HostOptions& opts)
      : ex_(std::move(ex)), transports_(transports), group_(std::move(group)), opts_(opts) {}

  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx, multiformats::PeerId peer,
                                                                     std::vector<multiformats::Multiaddr> addrs);

 private:
  struct State;
  boost::asio::awaitable<void> Attempt(std::shared_ptr<State> st, core::Context actx, multiformats::Multiaddr addr,
                                       multiformats::PeerId peer);

  boost::asio::any_io_executor ex_;
  const Transports& transports_;
  std::shared_ptr<core::TaskGroup> group_;
  const HostOptions& opts_;
};

}  // namespace p2p
