/*
 * Turns received bytes into negotiation steps for both sides: Feed appends to a MessageReader, and
 * Process drains it until a message is incomplete, a protocol is agreed or an error is stored.
 * Replies gather in out_ until TakeOutput moves them out, so the owner has to collect output after
 * Feed or the peer waits. The dialer matches replies to requests through the queue pending_, while
 * the listener answers each message as it comes. Bytes behind the deciding message stay in the
 * reader for TakeRemainder.
 */
#include "p2p/mss/mss.hpp"

#include <algorithm>
#include <utility>
#include <fmt/format.h>

#include "multiformats/varint.hpp"

namespace p2p::mss {
namespace {

constexpr std::string_view kFailPrefix = "failed to negotiate protocol";

// Quoted text with escapes, for error messages about peer-sent bytes.
std::string Quote(std::string_view s) {
  constexpr size_t kMaxShown = 64;  // keep errors about garbage short
  std::string q = "\"";
  for (size_t i = 0; i < s.size() && i < kMaxShown; ++i) {
    // Unsigned, so that a byte such as 0xff passes the range test below and prints as \xff rather
    // than as a negative number.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c == '\n') {
      q += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      q += fmt::format("\\x{:02x}", c);
    } else {
      q += static_cast<char>(c);
    }
  }
  if (s.size() > kMaxShown) q += "...";
  q += '"';
  return q;
}

core::Error NegotiationError(std::string cause) {
  return core::Error::Wrap(kFailPrefix, core::Error(std::move(cause)));
}

}  // namespace

void AppendMessage(std::vector<uint8_t>& out, std::string_view text) {
  // The length counts the line feed: "na" goes out as 03 6e 61 0a.
  multiformats::AppendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

core::Result<std::optional<std::string>> MessageReader::Next() {
  // The length varint is read in place (the encoding is multiformats'): an incomplete one
  // waits for more bytes, and a length that is already over the bound is refused before
  // the rest of it arrives.
  uint64_t len = 0;
  size_t i = pos_;
  int shift = 0;
  for (;; ++i, shift += 7) {
    if (i == buf_.size()) return std::optional<std::string>{};
    // Nine bytes of seven bits fill 63 bits, so the shift stays at 56 or less and len cannot
    // overflow.
    if (i - pos_ >= 9) return core::Fail(NegotiationError("invalid message length"));
    uint8_t b = buf_[i];
    len |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      // A last byte of zero adds nothing, so the length was not in its shortest form: 81 00 would
      // be a second spelling of 01.
      if (b == 0 && i > pos_) return core::Fail(NegotiationError("invalid message length"));
      break;
    }
    if (len > max_) break;  // already too long; no need to read the rest of the varint
  }
  if (len > max_)
    return core::Fail(NegotiationError(fmt::format("message too long (limit {} bytes)", max_)));
  size_t body = i + 1;
  // pos_ has not moved yet, so the next call reads the length again from its first byte. The
  // subtraction cannot wrap, as body is at most buf_.size().
  if (buf_.size() - body < len) return std::optional<std::string>{};
  // The zero test comes first: with len 0 the index would point back at the length byte.
  if (len == 0 || buf_[body + len - 1] != '\n')
    return core::Fail(NegotiationError("message without trailing newline"));
  std::string text(reinterpret_cast<const char*>(buf_.data() + body), len - 1);
  pos_ = body + len;
  // Drop consumed bytes now and then so the buffer does not grow with the conversation.
  if (pos_ > 4096 || pos_ == buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return std::optional<std::string>(std::move(text));
}

bool MessageReader::SkipEmpty() {
  // A zero length is a whole message in one byte. Next would reject it for its missing line feed,
  // so this has to run before Next.
  if (pos_ == buf_.size() || buf_[pos_] != 0) return false;
  ++pos_;
  return true;
}

std::vector<uint8_t> MessageReader::TakeRest() {
  std::vector<uint8_t> rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return rest;
}

// ---- Dialer ----------------------------------------------------------------------------

Dialer::Dialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

void Dialer::Propose() {
  // The caller makes sure that a protocol is left; next_ - 1 is then the proposal awaiting its
  // answer.
  AppendMessage(out_, protocols_[next_++]);
  pending_.push_back(Pending::kProposal);
}

void Dialer::RequestList() {
  if (done_ || failed_) return;
  if (!header_sent_) {
    // Only noted here, because the header must be the first message out; Start queues the "ls"
    // right behind it.
    list_first_ = true;
    return;
  }
  AppendMessage(out_, kLs);
  // The list answer is owed before the answer to any proposal sent later.
  pending_.push_back(Pending::kList);
}

void Dialer::Start() {
  if (header_sent_) return;
  header_sent_ = true;
  AppendMessage(out_, kProtocolId);
  if (list_first_) {
    AppendMessage(out_, kLs);
    pending_.push_back(Pending::kList);
  }
  if (!protocols_.empty()) Propose();
}

std::vector<uint8_t> Dialer::TakeOutput() {
  if (!failed_) Start();
  return std::exchange(out_, {});
}

core::Status Dialer::Fail(core::Error e) {
  // Kept so that later calls to Feed return the same error. Inside the class, plain Fail is this
  // method and core::Fail only builds the result.
  failed_ = e;
  return core::Fail(std::move(e));
}

core::Status Dialer::Feed(std::span<const uint8_t> bytes) {
  if (failed_) return core::Fail(*failed_);
  // Queues our opening messages even if TakeOutput was not called yet, so pending_ is filled
  // before a reply is matched against it.
  Start();
  reader_.Append(bytes);
  if (done_) return {};
  return Process();
}

core::Status Dialer::Process() {
  while (!done_) {
    // Until the header has been seen, the next message is the header whatever pending_ holds, so
    // it gets the small bound. The bound is set anew each round because one reader serves both
    // kinds of message.
    bool list_next = header_seen_ && !pending_.empty() && pending_.front() == Pending::kList;
    reader_.SetMaxMessage(list_next ? kMaxListMessage : kMaxMessage);
    if (list_next && reader_.SkipEmpty()) {
      pending_.erase(pending_.begin());
      listed_ = std::vector<std::string>{};
      if (protocols_.empty() && pending_.empty()) done_ = true;
      continue;
    }
    auto msg = reader_.Next();
    if (!msg) return Fail(msg.error());
    if (!*msg) return {};
    const std::string& text = **msg;
    if (!header_seen_) {
      if (text != kProtocolId) return Fail(NegotiationError("unexpected header " + Quote(text)));
      header_seen_ = true;
      continue;
    }
    if (pending_.empty()) return Fail(NegotiationError("unexpected message " + Quote(text)));
    Pending what = pending_.front();
    pending_.erase(pending_.begin());
    if (what == Pending::kList) {
      // The answer is one message holding one message per protocol. Its own trailing
      // newline is either the last entry's (go-multistream) or one more byte after the
      // entries (js-libp2p); both forms are read.
      MessageReader inner(kMaxMessage);
      // Next removed the final line feed, so it is put back. For the single entry "/a", the first
      // form becomes 03 / a \n, one whole entry; the second becomes 03 / a \n \n, an entry and one
      // spare byte.
      std::string body = text + "\n";
      inner.Append(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      std::vector<std::string> names;
      while (inner.Buffered() > 0) {
        if (inner.Buffered() == 1) {  // too short for an entry: the js form's final newline
          if (inner.TakeRest()[0] == '\n') break;
          return Fail(NegotiationError("malformed protocol list"));
        }
        auto name = inner.Next();
        if (!name) return Fail(NegotiationError("malformed protocol list"));
        if (!*name) return Fail(NegotiationError("malformed protocol list"));
        names.push_back(std::move(**name));
      }
      listed_ = std::move(names);
      // With a proposal still owed an answer, the list alone does not end the negotiation.
      if (protocols_.empty() && pending_.empty()) done_ = true;
      continue;
    }
    const std::string& proposed = protocols_[next_ - 1];
    if (text == proposed) {
      selected_ = proposed;
      done_ = true;
      return {};
    }
    if (text != kNa) return Fail(NegotiationError("unrecognized response " + Quote(text)));
    // The refused proposal was the last one; otherwise the next is sent, so one proposal at most
    // is outstanding.
    if (next_ == protocols_.size()) return Fail(NegotiationError("protocols not supported"));
    Propose();
  }
  return {};
}

std::vector<uint8_t> Dialer::TakeRemainder() {
  if (!done_) return {};
  return reader_.TakeRest();
}

// ---- Listener --------------------------------------------------------------------------

Listener::Listener(std::vector<std::string> supported) : supported_(std::move(supported)) {
  // Queued at once, so the header can be sent before the dialer has said anything.
  AppendMessage(out_, kProtocolId);
}

std::vector<uint8_t> Listener::TakeOutput() { return std::exchange(out_, {}); }

core::Status Listener::Fail(core::Error e) {
  failed_ = e;
  return core::Fail(std::move(e));
}

core::Status Listener::Feed(std::span<const uint8_t> bytes) {
  if (failed_) return core::Fail(*failed_);
  reader_.Append(bytes);
  if (done_) return {};
  return Process();
}

core::Status Listener::Process() {
  while (!done_) {
    auto msg = reader_.Next();
    if (!msg) return Fail(msg.error());
    if (!*msg) return {};
    const std::string& text = **msg;
    if (!header_seen_) {
      if (text != kProtocolId) return Fail(NegotiationError("unexpected header " + Quote(text)));
      header_seen_ = true;
      continue;
    }
    // The header is not counted. 32 requests are answered and the 33rd ends the negotiation, even
    // if it names a supported protocol.
    if (++rounds_ > kMaxRounds) return Fail(NegotiationError("too many negotiation rounds"));
    if (text == kLs) {
      std::vector<uint8_t> list;
      for (const auto& p : supported_) AppendMessage(list, p);
      // The last entry's line feed also closes the outer message, so none is added. Without
      // protocols this is a single zero byte, which the dialer takes with SkipEmpty.
      multiformats::AppendUvarint(out_, list.size());
      out_.insert(out_.end(), list.begin(), list.end());
      continue;
    }
    if (std::ranges::find(supported_, text) != supported_.end()) {
      AppendMessage(out_, text);
      selected_ = text;
      // Stops reading here, since whatever follows belongs to the selected protocol and must not
      // be parsed as a message.
      done_ = true;
      return {};
    }
    AppendMessage(out_, kNa);
  }
  return {};
}

std::vector<uint8_t> Listener::TakeRemainder() {
  // Before the end, the buffer may hold part of a negotiation message, so it is left untouched.
  if (!done_) return {};
  return reader_.TakeRest();
}

}  // namespace p2p::mss
