#pragma once
// The identify protocol handlers ("/ipfs/id/1.0.0" answered, "/ipfs/id/push/1.0.0"
// read), our own identify request on each new connection, and the pushes the host sends
// when what we tell changes. The message itself is
// built and read by identify.hpp; what peers tell us goes to the peer store.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "multiformats/multiaddr.hpp"
#include "p2p/conn/stream.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/identify.hpp"
#include "p2p/protocols/peerstore.hpp"
#include "p2p/protocols/router.hpp"

namespace p2p {

// Time for one push (open, negotiate, write): a peer that takes longer has gone away.
inline constexpr std::chrono::seconds kIdentifyPushTimeout{10};

class IdentifyService {
 public:
  using AddrsFn = std::function<std::vector<multiformats::Multiaddr>()>;
  using InterfacesFn = std::function<std::vector<boost::asio::ip::address>()>;
  // `listen_addrs` gives our listen addresses as bound, `interfaces` the interface
  // addresses that stand for unspecified ones (PreferredInterfaceAddrs); `router` the
  // protocols we tell.
  IdentifyService(const crypto::KeyPair& key, AddrsFn listen_addrs, const Router& router, PeerStore& store,
                  std::chrono::milliseconds timeout, InterfacesFn interfaces = InterfaceAddrs)
      : records_(key), listen_addrs_(std::move(listen_addrs)), interfaces_(std::move(interfaces)), router_(router),
        store_(store), timeout_(timeout) {}

  // Registers the identify and identify push handlers.
  void Register(Router& router);

  // Our identify request on `conn`; what the peer tells is stored. Ends within the
  // identify time limit, or when the connection closes.
  boost::asio::awaitable<void> Request(std::shared_ptr<MuxedConn> conn);

  // Sends our current identify message to the peer of `conn` over identify push; ends
  // within kIdentifyPushTimeout. False when the push did not go out.
  boost::asio::awaitable<bool> Push(std::shared_ptr<MuxedConn> conn);

 private:
  boost::asio::awaitable<void> Answer(std::shared_ptr<MuxedConn> conn, std::shared_ptr<MuxedStream> s, Bytes early);
  boost::asio::awaitable<void> ReadPush(std::shared_ptr<MuxedConn> conn, std::shared_ptr<MuxedStream> s, Bytes early);
  core::Result<Bytes> Message(const MuxedConn& conn);

  PeerRecordSigner records_;
  AddrsFn listen_addrs_;
  InterfacesFn interfaces_;
  const Router& router_;
  PeerStore& store_;
  std::chrono::milliseconds timeout_;
};

}  // namespace p2p
