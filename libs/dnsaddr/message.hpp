#pragma once
// DNS messages in wire form (RFC 1035), sans I/O: building a query and reading an answer.
// The reader treats every byte as hostile: compression pointers must point backwards
// (so they cannot loop), names are at most 255 bytes, every length is checked against
// the message, and the work is bounded by the message's size (at most 65535 bytes).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace dnsaddr {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeServFail = 2;
inline constexpr int kRcodeNXDomain = 3;

// A recursive query (RD set) for `name` (absolute or not; a trailing dot is optional).
// Fails for names that cannot be encoded: empty labels, a label over 63 bytes, a name
// over 255 bytes.
core::Result<std::string> BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype);

struct Response {
  std::uint16_t id = 0;
  int rcode = 0;
  bool truncated = false;
  bool authoritative = false;
  bool recursion_available = false;
  // The question's name as it was echoed, lower case, with a trailing dot.
  std::string qname;
  std::uint16_t qtype = 0;
  // Records of the asked type that belong to the asked name, following CNAME records
  // from it, in answer order.
  std::vector<boost::asio::ip::address> addrs;  // A and AAAA
  std::vector<std::string> txts;                // TXT: character-strings joined
};

// Reads a response to the query (id, name, qtype). Fails with a short cause text
// ("truncated message", "compression loop", "id mismatch", ...) when the bytes are not
// a well-formed answer to that query.
core::Result<Response> ParseResponse(std::string_view msg, std::uint16_t id, std::string_view name,
                                     std::uint16_t qtype);

// "name." in lower case (the canonical form used for comparisons).
std::string CanonicalName(std::string_view name);

// Stream framing (RFC 1035 4.2.2 / RFC 7858): two-byte big-endian length, then the
// message. Fails for messages over 65535 bytes.
core::Result<std::string> Frame(std::string_view msg);

// Collects a framed message from a stream, sans I/O: Feed bytes as they come; once
// Done(), Message() holds the unframed message. Bytes after the message are ignored.
class Deframer {
 public:
  // Returns how many of `data`'s bytes were consumed.
  size_t Feed(std::string_view data);
  bool Done() const { return have_len_ && buf_.size() == len_; }
  const std::string& Message() const { return buf_; }

 private:
  std::string head_;
  bool have_len_ = false;
  size_t len_ = 0;
  std::string buf_;
};

}  // namespace dnsaddr
