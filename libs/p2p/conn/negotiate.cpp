/*
 * Cuts one message, framed by a varint length, off the front of a buffer that grows between calls.
 * ReadMessage alternates it with reads until it yields a message or an error.
 */
#include "p2p/conn/negotiate.hpp"

#include <span>

#include "multiformats/varint.hpp"

namespace p2p {

core::Result<std::optional<std::vector<std::uint8_t>>> TakeDelimited(std::vector<std::uint8_t>& buf,
                                                                     std::size_t max) {
  // A prefix is complete once a byte without the continuation bit arrived.
  std::size_t end = 0;
  while (end < buf.size() && end < multiformats::kMaxUvarintLen && (buf[end] & 0x80)) ++end;
  if (end == buf.size()) return std::optional<std::vector<std::uint8_t>>{};
  if (end >= multiformats::kMaxUvarintLen) return core::Fail("varint too long");
  auto len = multiformats::ReadUvarint(std::span(buf.data(), end + 1));
  if (!len) return core::Fail(len.error());
  // Checked before the body has arrived, so an oversized length fails at once and ReadMessage does
  // not buffer towards it.
  if (len->value > max) return core::Fail("message too large");
  std::size_t start = len->length;
  if (buf.size() - start < len->value) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> msg(buf.begin() + start, buf.begin() + start + len->value);
  buf.erase(buf.begin(), buf.begin() + start + len->value);
  return std::optional<std::vector<std::uint8_t>>(std::move(msg));
}

}  // namespace p2p
