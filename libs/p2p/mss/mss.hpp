#pragma once
// multistream-select 1.0: agreeing on the protocol that a connection or stream speaks.
//
// Every message is an unsigned varint holding the length of what follows, the text, and a
// line feed that the length counts. Both sides open with the header "/multistream/1.0.0".
// The dialer proposes protocols one at a time; the listener echoes a proposal it speaks or
// answers "na". "ls" asks the listener for the protocols it speaks.
//
// Sans-I/O: the owner feeds received bytes with Feed, sends what TakeOutput returns, and
// once Done() hands TakeRemainder() (bytes that followed the last negotiation message, the
// first bytes of the selected protocol) to the next layer. After Feed returned an error
// the negotiation is over; later calls to Feed return the same error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace p2p::mss {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNa = "na";
inline constexpr std::string_view kLs = "ls";

// Largest message accepted, newline included. Protocol names are short; anything longer
// is garbage or an attack.
inline constexpr size_t kMaxMessage = 1024;
// Largest "ls" answer accepted by the dialer: the whole list in one message.
inline constexpr size_t kMaxListMessage = 64 * 1024;
// Proposals and "ls" requests a listener answers before it gives up on the peer; a real
// dialer tries a handful of protocols.
inline constexpr size_t kMaxRounds = 32;

// Appends one message (varint length, text, line feed) to `out`.
void AppendMessage(std::vector<uint8_t>& out, std::string_view text);

// Splits a stream of messages. Feed bytes with Append; Next gives the next complete
// message text without its line feed, nothing while a message is incomplete, or an error
// for a malformed or oversized message.
class MessageReader {
 public:
  explicit MessageReader(size_t max_message = kMaxMessage) : max_(max_message) {}
  void Append(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  core::Result<std::optional<std::string>> Next();
  // Changes the bound for the following messages.
  void SetMaxMessage(size_t max) { max_ = max; }
  // Bytes not consumed as messages yet; clears them.
  std::vector<uint8_t> TakeRest();
  size_t Buffered() const { return buf_.size() - pos_; }
  // Consumes a message of length zero when one is next (the "ls" answer of a listener
  // without protocols); true when it did.
  bool SkipEmpty();

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t max_;
};

// The side that opens the connection or stream.
class Dialer {
 public:
  // `protocols` in order of preference. The header and the first proposal are sent
  // together, without waiting for the listener's header.
  explicit Dialer(std::vector<std::string> protocols);

  // Asks the listener for its protocols; the answer arrives in Listed(). Call before the
  // first TakeOutput to send it ahead of the first proposal. With no protocols to
  // propose, the dialer is Done once the list has arrived.
  void RequestList();

  std::vector<uint8_t> TakeOutput();
  core::Status Feed(std::span<const uint8_t> bytes);
  bool Done() const { return done_; }
  // The protocol the listener accepted; empty until Done.
  const std::string& Selected() const { return selected_; }
  // Bytes received after the listener's acceptance; call once Done.
  std::vector<uint8_t> TakeRemainder();
  // The listener's answer to RequestList, once it arrived.
  const std::optional<std::vector<std::string>>& Listed() const { return listed_; }

 private:
  enum class Pending { kProposal, kList };
  core::Status Process();
  core::Status Fail(core::Error e);
  void Start();
  void Propose();

  std::vector<std::string> protocols_;
  size_t next_ = 0;  // index of the next protocol to propose
  std::vector<Pending> pending_;  // answers still owed by the listener, in order
  std::vector<uint8_t> out_;
  MessageReader reader_;
  bool header_sent_ = false;
  bool list_first_ = false;
  bool header_seen_ = false;
  bool done_ = false;
  std::string selected_;
  std::optional<std::vector<std::string>> listed_;
  std::optional<core::Error> failed_;
};

// The side that accepts the connection or stream.
class Listener {
 public:
  explicit Listener(std::vector<std::string> supported);

  std::vector<uint8_t> TakeOutput();
  core::Status Feed(std::span<const uint8_t> bytes);
  bool Done() const { return done_; }
  const std::string& Selected() const { return selected_; }
  std::vector<uint8_t> TakeRemainder();

 private:
  core::Status Process();
  core::Status Fail(core::Error e);

  std::vector<std::string> supported_;
  std::vector<uint8_t> out_;
  MessageReader reader_;
  bool header_seen_ = false;
  bool done_ = false;
  size_t rounds_ = 0;
  std::string selected_;
  std::optional<core::Error> failed_;
};

}  // namespace p2p::mss
