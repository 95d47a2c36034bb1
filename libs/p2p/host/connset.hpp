#pragma once
// The host's open connections, with the state the host keeps per connection: whether our
// identify request on it has finished.
//
// Contracts:
//  - Used on the host's strand only.
//  - Each entry knows when it was opened and whether it is in use (Use), for the
//    connection manager (connmgr.hpp).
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
#include "p2p/conn/stream.hpp"

namespace p2p {

class ConnSet {
 public:
  struct Entry {
    explicit Entry(std::shared_ptr<MuxedConn> c, boost::asio::any_io_executor ex)
        : conn(std::move(c)), identified_signal(ex, boost::asio::steady_timer::time_point::max()) {}
    std::shared_ptr<MuxedConn> conn;
    bool identified = false;
    bool removed = false;
    core::Clock::time_point opened = core::Clock::now();
    std::size_t uses = 0;  // Use tokens alive: the connection manager leaves it open
    boost::asio::steady_timer identified_signal;  // cancelled when identified or removed
  };

  // Marks a connection in use while it lives (a Connect waiting on it, a stream being
  // served, a request of ours on it): the connection manager never closes it then.
  class Use {
   public:
    explicit Use(std::shared_ptr<Entry> e) : e_(std::move(e)) {
      if (e_) ++e_->uses;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
      if (e_) --e_->uses;
    }

   private:
    std::shared_ptr<Entry> e_;
  };

  explicit ConnSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  std::shared_ptr<Entry> Add(std::shared_ptr<MuxedConn> c);
  void Remove(const std::shared_ptr<MuxedConn>& c);
  // An open connection to `peer`, if any; a direct one before one through a relay.
  std::shared_ptr<Entry> Find(const multiformats::PeerId& peer) const;
  std::shared_ptr<Entry> EntryOf(const std::shared_ptr<MuxedConn>& c) const;
  bool Connected(const multiformats::PeerId& peer) const;
  std::size_t Size() const { return entries_.size(); }
  // Connections not closed yet.
  std::size_t OpenCount() const;
  // The open connections, as the connection manager sees them.
  std::vector<std::shared_ptr<Entry>> Open() const;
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
