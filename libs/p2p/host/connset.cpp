/*
 * Keeps a flat list of shared entries, one per Add, and answers lookups by scanning it. An entry
 * outlives its removal while a waiter or a Use token holds it, so state changes are written into
 * the entry itself and its timer is cancelled to wake the waiters. A closed connection stays
 * listed until Remove takes it out.
 */
#include "p2p/host/connset.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/asio.hpp"

namespace p2p {
namespace asio = boost::asio;

std::shared_ptr<ConnSet::Entry> ConnSet::Add(std::shared_ptr<MuxedConn> c) {
  auto e = std::make_shared<Entry>(std::move(c), ex_);
  entries_.push_back(e);
  return e;
}

// The flag reaches waiters that still hold the entry after the list has dropped it; the cancel
// just wakes them to read it.
void ConnSet::Remove(const std::shared_ptr<MuxedConn>& c) {
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    if (e->conn != c) return false;
    e->removed = true;
    e->identified_signal.cancel();
    return true;
  });
}

std::shared_ptr<ConnSet::Entry> ConnSet::Find(const multiformats::PeerId& peer) const {
  // A direct connection is preferred over one through a relay (limited, slower).
  std::shared_ptr<Entry> relayed;
  for (const auto& e : entries_) {
    if (e->conn->Closed() || e->conn->RemotePeer() != peer) continue;
    if (!e->conn->RemoteAddr().HasProtocol(multiformats::P_P2P_CIRCUIT)) return e;
    if (!relayed) relayed = e;
  }
  return relayed;
}

std::shared_ptr<ConnSet::Entry> ConnSet::EntryOf(const std::shared_ptr<MuxedConn>& c) const {
  for (const auto& e : entries_)
    if (e->conn == c) return e;
  return nullptr;
}

// Still true for a closed connection until it is removed, unlike Find, so the two can disagree for
// a while.
bool ConnSet::Connected(const multiformats::PeerId& peer) const {
  for (const auto& e : entries_)
    if (e->conn->RemotePeer() == peer) return true;
  return false;
}

std::size_t ConnSet::OpenCount() const {
  std::size_t n = 0;
  for (const auto& e : entries_)
    if (!e->conn->Closed()) ++n;
  return n;
}

std::vector<std::shared_ptr<ConnSet::Entry>> ConnSet::Open() const {
  std::vector<std::shared_ptr<Entry>> out;
  for (const auto& e : entries_)
    if (!e->conn->Closed()) out.push_back(e);
  return out;
}

std::vector<std::shared_ptr<MuxedConn>> ConnSet::All() const {
  std::vector<std::shared_ptr<MuxedConn>> out;
  for (const auto& e : entries_) out.push_back(e->conn);
  return out;
}

void ConnSet::MarkIdentified(const std::shared_ptr<MuxedConn>& c) {
  if (auto e = EntryOf(c)) {
    e->identified = true;
    e->identified_signal.cancel();
  }
}

asio::awaitable<void> ConnSet::WaitIdentified(core::Context ctx, std::shared_ptr<Entry> e) {
  core::ContextCancellation cc(ctx, ex_);
  // The timer's expiry is the far end of time, so a wait ends by cancellation, from the entry or
  // the context. Testing the flags before each wait means a signal sent earlier is not missed.
  while (!e->identified && !e->removed && !e->conn->Closed() && !ctx.Err())
    co_await e->identified_signal.async_wait(cc.Bind(asio::as_tuple(asio::use_awaitable)));
  co_return;
}

}  // namespace p2p
