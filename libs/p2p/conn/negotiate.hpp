#pragma once
// Helpers over a ByteStream shared by the upgrader and the protocol handlers: running a
// multistream-select negotiation, and reading one length-prefixed message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "p2p/conn/stream.hpp"

namespace p2p {

// Length-prefixed messages (identify, and the other protocols that frame messages with
// a multiformats varint; the prefix is written with multiformats::AppendUvarint).
// Reads a length-prefixed message from the front of `buf`: the message when complete
// (and removes it from buf), nothing when more bytes are needed, an error for a bad or
// oversized prefix.
core::Result<std::optional<std::vector<std::uint8_t>>> TakeDelimited(std::vector<std::uint8_t>& buf, std::size_t max);

// Runs a multistream-select negotiation (mss::Dialer or mss::Listener) over `s`; returns
// the bytes that followed it (the start of the selected protocol's traffic).
template <class Negotiator>
boost::asio::awaitable<core::Result<Bytes>> Negotiate(ByteStream& s, core::Context ctx, Negotiator& n) {
  auto out = n.TakeOutput();
  if (!out.empty()) {
    auto st = co_await s.Write(ctx, out);
    if (!st) co_return core::Fail(st.error());
  }
  while (!n.Done()) {
    auto in = co_await s.Read(ctx, 4096);
    if (!in) co_return core::Fail(in.error());
    if (in->empty()) co_return core::Fail("EOF");
    auto st = n.Feed(*in);
    out = n.TakeOutput();
    if (!out.empty()) {
      auto w = co_await s.Write(ctx, out);
      if (!w) co_return core::Fail(w.error());
    }
    if (!st) co_return core::Fail(st.error());
  }
  co_return n.TakeRemainder();
}

// Reads one length-prefixed message of at most `max` bytes; `buf` holds bytes already
// read. Bytes after the message are dropped.
inline boost::asio::awaitable<core::Result<Bytes>> ReadMessage(ByteStream& s, core::Context ctx, Bytes buf,
                                                               std::size_t max) {
  while (true) {
    auto m = TakeDelimited(buf, max);
    if (!m) co_return core::Fail(m.error());
    if (*m) co_return std::move(**m);
    auto in = co_await s.Read(ctx, 16 * 1024);
    if (!in) co_return core::Fail(in.error());
    if (in->empty()) co_return core::Fail("unexpected EOF");
    buf.insert(buf.end(), in->begin(), in->end());
  }
}

}  // namespace p2p
