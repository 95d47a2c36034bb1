#pragma once
// An in-memory transport for tests: "/memory/<n>" addresses on a MemoryNetwork shared by
// the hosts of one test, byte pipes instead of sockets, upgraded like TCP (Noise, yamux).
// Listening on "/memory/0" picks a free number.
//
// Contracts:
//  - The network may be shared by hosts on different strands and threads; each pipe end
//    is used on its owner's strand and wakes the other end on the other's.
//  - Dialling a number nobody listens on fails with "connection refused"; closing an end
//    makes the other read the end of the stream (CloseWrite) or fail with "connection
//    reset by peer" (Close).
//  - Pipes are unbounded: yamux above bounds what is in flight by its windows.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/conn/transport.hpp"
#include "p2p/upgrade/upgrader.hpp"

namespace p2p {

class MemoryListener;

class MemoryNetwork {
 public:
  // Registers `l` under `n` (0: a free number); the number, or 0 when `n` is taken.
  std::uint64_t Bind(std::uint64_t n, const std::shared_ptr<MemoryListener>& l);
  void Unbind(std::uint64_t n);
  std::shared_ptr<MemoryListener> Find(std::uint64_t n);

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::weak_ptr<MemoryListener>> listeners_;
};

class MemoryTransport : public Transport {
 public:
  MemoryTransport(boost::asio::any_io_executor ex, std::shared_ptr<MemoryNetwork> net,
                  std::shared_ptr<const Upgrader> upgrader)
      : ex_(std::move(ex)), net_(std::move(net)), upgrader_(std::move(upgrader)) {}

  bool CanDial(const multiformats::Multiaddr& addr) const override;
  bool CanListen(const multiformats::Multiaddr& addr) const override { return CanDial(addr); }
  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx,
                                                                     multiformats::Multiaddr addr,
                                                                     multiformats::PeerId expected) override;
  core::Result<std::shared_ptr<Listener>> Listen(const multiformats::Multiaddr& addr) override;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<MemoryNetwork> net_;
  std::shared_ptr<const Upgrader> upgrader_;
};

}  // namespace p2p
