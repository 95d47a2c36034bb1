#pragma once
// The host's open connections, with the state the host keeps per connection: whether our
// identify request on it has finished.
//
// Contracts:
//  - Used on the host's strand only.
//  - WaitIdentified returns once the connection's identify request finished (well or
//    not), the connection left the set, or the context ended; only the waiters of that
//    connection wake.
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/context.hpp"
#include "multiformats/peer.hpp"
#include "p2p/host/stream.hpp"

namespace p2p {

class ConnSet {
 public:
  struct Entry {
    explicit Entry(std::shared_ptr<MuxedConn> c, boost::asio::any_io_executor ex)
        : conn(std::move(c)), identified_signal(ex, boost::asio::steady_timer::time_point::max()) {}
    std::shared_ptr<MuxedConn> conn;
    bool identified = false;
    bool removed = false;
    boost::asio::steady_timer identified_signal;  // cancelled when identified or removed
  };

  explicit ConnSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  std::shared_ptr<Entry> Add(std::shared_ptr<MuxedConn> c);
  void Remove(const std::shared_ptr<MuxedConn>& c);
  // An open connection to `peer`, if any; a direct one before one through a relay.
  std::shared_ptr<Entry> Find(const multiformats::PeerId& peer) const;
  std::shared_ptr<Entry> EntryOf(const std::shared_ptr<MuxedConn>& c) const;
  bool Connected(const multiformats::PeerId& peer) const;
  std::size_t Size() const { return entries_.size(); }
  // Copies: closing a connection removes it from the set.
  std::vector<std::shared_ptr<MuxedConn>> All() const;

  void MarkIdentified(const std::shared_ptr<MuxedConn>& c);
  boost::asio::awaitable<void> WaitIdentified(core::Context ctx, std::shared_ptr<Entry> e);

  void Clear() { entries_.clear(); }

 private:
  boost::asio::any_io_executor ex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace p2p
