#pragma once
// The AutoNAT client: connected peers that offer AutoNAT are asked to dial us back, and
// their answers tell whether this host can be reached from outside (public), cannot
// (private), or that nobody said yet (unknown).
//
// Version: "/libp2p/autonat/1.0.0" is the one mature hosts run by default: go-libp2p
// starts the v1 client in every host, the public relays and bootstrap peers a probe meets
// answer v1, and js-libp2p's long-standing AutoNAT service is v1. A peer that offers v2
// ("/libp2p/autonat/2/dial-request", newer: go-libp2p and js-libp2p run it on request)
// is asked with v2 instead, whose dial-back comes on a new connection and is proven by a
// nonce (see below).
//
// What the answer changes, as in those hosts: once a peer dialled us back, the address
// it reached (our address as the world sees it) is told to peers through identify; when
// the host turns private again it is withdrawn.
//
// Contracts:
//  - An exchange never delays a Connect: it runs as a task of its own after identify,
//    ends within kAutonatExchangeTimeout, and ends at once when its connection closes
//    (Close closes every connection).
//  - Reachability follows go-libp2p's confidence rule (ReachabilityTracker).
//  - Messages are read with a bound of kMaxAutonatMessage bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/peer.hpp"
#include "p2p/conn/stream.hpp"

namespace p2p {

inline constexpr char kAutonatProtocol[] = "/libp2p/autonat/1.0.0";
// Largest AutoNAT message read (js-libp2p's own bound).
inline constexpr std::size_t kMaxAutonatMessage = 8 * 1024;
// One exchange: the peer's dial-back may take its full dial time (30 s in js-libp2p,
// 15 s in go-libp2p) before it answers.
inline constexpr std::chrono::seconds kAutonatExchangeTimeout{45};

enum class Reachability { kUnknown, kPublic, kPrivate };
// "unknown", "public", "private".
std::string_view ReachabilityText(Reachability r);

// Response statuses of the protocol.
inline constexpr int kAutonatOk = 0;
inline constexpr int kAutonatDialError = 100;
inline constexpr int kAutonatDialRefused = 101;

// The addresses to ask a peer to dial back: our address as it sees it (`observed`, from
// its identify) with the port of each of our `listen` addresses of that family and
// transport put in, since a NAT's mapping of one outgoing connection is not a listening
// port (an observed address of another kind is asked as it is); then the `told`
// addresses, without repeats.
std::vector<multiformats::Multiaddr> AutonatDialAddrs(const multiformats::Multiaddr& observed,
                                                      const std::vector<multiformats::Multiaddr>& listen,
                                                      const std::vector<multiformats::Multiaddr>& told);

// A DIAL request that names us and `addrs`.
Bytes BuildAutonatDial(const multiformats::PeerId& self, const std::vector<multiformats::Multiaddr>& addrs);

struct AutonatResponse {
  int status = 0;
  std::string text;
  multiformats::Multiaddr addr;  // the address dialled; empty when absent or unreadable
};
// Reads a message (without its length prefix) that must be a DIAL_RESPONSE. An OK
// must name one of the addresses `asked` about: a peer cannot make us take, and tell
// others through identify, an address of its choosing.
core::Result<AutonatResponse> ParseAutonatResponse(std::span<const std::uint8_t> msg,
                                                   const std::vector<multiformats::Multiaddr>& asked);

// Reachability from the outcomes of exchanges: a dial-back makes the host public at once;
// failed dial-backs lower the confidence first and make it private once it is gone; a
// refusal says nothing; any other failure drifts towards unknown the same way. The
// confidence grows up to kMaxConfidence with answers that agree.
class ReachabilityTracker {
 public:
  enum class Outcome { kPublic, kPrivate, kRefused, kFailed };
  static constexpr int kMaxConfidence = 3;

  // True when the reachability changed. `dialled` is the address of a kPublic outcome.
  bool Record(Outcome o, const multiformats::Multiaddr& dialled = {});
  Reachability Current() const { return current_; }
  // The address a peer dialled back while public; empty otherwise.
  const multiformats::Multiaddr& Confirmed() const { return confirmed_; }
  // Enough answers agree that asking more peers is not needed.
  bool Settled() const { return current_ != Reachability::kUnknown && confidence_ >= kMaxConfidence; }

 private:
  Reachability current_ = Reachability::kUnknown;
  int confidence_ = 0;
  multiformats::Multiaddr confirmed_;
};

// Outcome of a response.
ReachabilityTracker::Outcome OutcomeOf(const core::Result<AutonatResponse>& r);

// ---- version 2 ----
// A peer that offers v2 is asked with it instead: the server dials back on a new
// connection and proves it by the request's nonce on "/libp2p/autonat/2/dial-back", so the
// answer never depends on the connection the request came on (js-libp2p's v1 service
// answers over that connection after closing it when it reuses it for the dial-back).
inline constexpr char kAutonatV2Protocol[] = "/libp2p/autonat/2/dial-request";
inline constexpr char kAutonatV2DialBackProtocol[] = "/libp2p/autonat/2/dial-back";
inline constexpr std::uint32_t kAutonatV2Ok = 200;         // response status and dial status
inline constexpr std::uint32_t kAutonatV2DialError = 100;  // dial status: the dial-back failed

// A v2 DialRequest message (length-prefixed).
Bytes BuildAutonatV2Request(const std::vector<multiformats::Multiaddr>& addrs, std::uint64_t nonce);
// The next message of the v2 request stream: a DialResponse as an AutonatResponse
// (status: kAutonatOk, kAutonatDialError or kAutonatDialRefused, addr: the address
// dialled), or an error (a request for dial data is refused as an error: only addresses
// on the connection's own IP are asked, for which none is due).
core::Result<AutonatResponse> ParseAutonatV2Response(std::span<const std::uint8_t> msg,
                                                     const std::vector<multiformats::Multiaddr>& asked,
                                                     bool nonce_seen);
// Reads a DialBack message; its nonce.
core::Result<std::uint64_t> ParseAutonatV2DialBack(std::span<const std::uint8_t> msg);
// The DialBackResponse (OK), length-prefixed.
Bytes BuildAutonatV2DialBackResponse();

// One v2 exchange over a new stream of `conn`; `nonce_seen` tells (when asked after the
// answer) whether the dial-back brought the nonce. Ends within kAutonatExchangeTimeout.
boost::asio::awaitable<core::Result<AutonatResponse>> AutonatV2Exchange(std::shared_ptr<MuxedConn> conn,
                                                                        std::vector<multiformats::Multiaddr> addrs,
                                                                        std::uint64_t nonce,
                                                                        std::function<bool()> nonce_seen);

// One exchange over a new stream of `conn`: asks the peer to dial us back at `addrs`.
// Ends within kAutonatExchangeTimeout.
boost::asio::awaitable<core::Result<AutonatResponse>> AutonatExchange(std::shared_ptr<MuxedConn> conn,
                                                                      multiformats::PeerId self,
                                                                      std::vector<multiformats::Multiaddr> addrs);

}  // namespace p2p
