#pragma once
// The identify protocol handlers ("/ipfs/id/1.0.0" answered, "/ipfs/id/push/1.0.0"
// read) and our own identify request on each new connection. The message itself is
// built and read by identify.hpp; what peers tell us goes to the peer store.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "multiformats/multiaddr.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/host/peerstore.hpp"
#include "p2p/host/router.hpp"
#include "p2p/host/stream.hpp"

namespace p2p {

class IdentifyService {
 public:
  // `listen_addrs` gives our listen addresses as bound; `router` the protocols we tell.
  IdentifyService(const crypto::KeyPair& key, std::function<std::vector<multiformats::Multiaddr>()> listen_addrs,
                  const Router& router, PeerStore& store, std::chrono::milliseconds timeout)
      : key_(key), listen_addrs_(std::move(listen_addrs)), router_(router), store_(store), timeout_(timeout) {}

  // Registers the identify and identify push handlers.
  void Register(Router& router);

  // Our identify request on `conn`; what the peer tells is stored. Ends within the
  // identify time limit, or when the connection closes.
  boost::asio::awaitable<void> Request(std::shared_ptr<MuxedConn> conn);

 private:
  boost::asio::awaitable<void> Answer(std::shared_ptr<MuxedConn> conn, std::shared_ptr<MuxedStream> s, Bytes early);
  boost::asio::awaitable<void> ReadPush(std::shared_ptr<MuxedConn> conn, std::shared_ptr<MuxedStream> s, Bytes early);

  const crypto::KeyPair& key_;
  std::function<std::vector<multiformats::Multiaddr>()> listen_addrs_;
  const Router& router_;
  PeerStore& store_;
  std::chrono::milliseconds timeout_;
};

}  // namespace p2p
