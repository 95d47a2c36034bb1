/*
 * Picks a transport for an address by asking each in the order it was added, and hands a dial to
 * the first that accepts.
 */
#include "p2p/conn/transport.hpp"

namespace p2p {

bool NeverEnds(const core::Context& ctx) { return ctx.State() == core::Context::Background().State(); }

Transport* Transports::ForDial(const multiformats::Multiaddr& addr) const {
  for (const auto& t : list_)
    if (t->CanDial(addr)) return t.get();
  return nullptr;
}

Transport* Transports::ForListen(const multiformats::Multiaddr& addr) const {
  for (const auto& t : list_)
    if (t->CanListen(addr)) return t.get();
  return nullptr;
}

boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Transports::Dial(core::Context ctx,
                                                                               multiformats::Multiaddr addr,
                                                                               multiformats::PeerId expected) const {
  // The body runs only once awaited, and t is borrowed from list_, so this object must outlive the
  // dial.
  Transport* t = ForDial(addr);
  if (!t) co_return core::Fail(std::string(kNoTransport));
  co_return co_await t->Dial(std::move(ctx), std::move(addr), std::move(expected));
}

}  // namespace p2p
