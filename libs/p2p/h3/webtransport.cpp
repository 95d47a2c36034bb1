/*
 * Builds and checks the bytes that open and close a WebTransport session over HTTP/3. Outgoing
 * messages start as settings, field lists or capsules and pass through the frame and QPACK
 * encoders. Incoming CONNECT headers arrive already decoded, and both checks run CheckSection
 * first, so their later lookups of required pseudo-headers cannot miss. Only CapsuleReader keeps
 * state between calls: Feed appends bytes, and Next is called until it returns nothing or an
 * error.
 */
#include "p2p/h3/webtransport.hpp"

#include <algorithm>
#include <array>

namespace p2p::h3 {
namespace {

Bytes ControlStream(bool server) {
  Bytes out = UniStreamType(stream_type::kControl);
  Bytes settings = EncodeSettings(OurSettings(server));
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

Bytes HeadersFrame(std::span<const Field> fields) {
  return EncodeFrame(frame_type::kHeaders, EncodeFieldSection(fields));
}

// An absent setting gives nullopt, which compares unequal to 1, so callers can test for 1 without
// a separate check for presence.
std::optional<std::uint64_t> Get(const Settings& s, std::uint64_t id) {
  auto it = s.find(id);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

// Header names that HTTP/3 forbids (RFC 9114 4.2): they describe an HTTP/1.1 connection.
bool IsConnectionSpecific(const Field& f) {
  // Lowercase spellings are enough, because CheckSection runs ValidName first and that refuses
  // uppercase letters.
  static constexpr std::array<std::string_view, 5> kNames{"connection", "keep-alive", "proxy-connection",
                                                           "transfer-encoding", "upgrade"};
  // "te" is the one name judged by its value: exactly "trailers" passes, anything else counts as
  // connection-specific.
  if (f.name == "te") return f.value != "trailers";
  return std::find(kNames.begin(), kNames.end(), f.name) != kNames.end();
}

// A lowercase token (RFC 9110 5.6.2), or ':' and one for a pseudo-header.
bool ValidName(std::string_view name) {
  // Strips one colon at most. ":" alone is then empty and refused, and "::path" fails because a
  // colon is not a token character.
  if (!name.empty() && name[0] == ':') name.remove_prefix(1);
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || kTokenPunct.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidValue(std::string_view value) {
  // The explicit length 3 matters: the literal begins with a NUL, so without it the view would be
  // empty and no value would be refused.
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Checks the rules every header section shares and splits off the pseudo-headers.
// `allowed` lists the pseudo-headers the message may carry.
core::Status CheckSection(const std::vector<Field>& fields, std::span<const std::string_view> allowed,
                          std::string_view what) {
  bool regular_seen = false;
  // Views into the names in `fields`, which outlives this call. Only pseudo-headers are recorded,
  // so repeated regular headers pass.
  std::vector<std::string_view> seen;
  for (const Field& f : fields) {
    if (!ValidName(f.name)) return core::Fail(std::string(what) + ": invalid header name \"" + f.name + "\"");
    if (!ValidValue(f.value)) return core::Fail(std::string(what) + ": invalid value of header " + f.name);
    // Reading the first character needs a non-empty name, which ValidName has just established.
    if (f.name[0] != ':') {
      regular_seen = true;
      if (IsConnectionSpecific(f))
        return core::Fail(std::string(what) + ": connection-specific header " + f.name);
      continue;
    }
    if (regular_seen) return core::Fail(std::string(what) + ": pseudo-header " + f.name + " after regular headers");
    if (std::find(allowed.begin(), allowed.end(), f.name) == allowed.end())
      return core::Fail(std::string(what) + ": unexpected pseudo-header " + f.name);
    if (std::find(seen.begin(), seen.end(), f.name) != seen.end())
      return core::Fail(std::string(what) + ": duplicate " + f.name);
    seen.push_back(f.name);
  }
  // Each name in `allowed` is also required. Together with the checks above, success means that
  // each of them occurs exactly once and that no other pseudo-header occurs.
  for (std::string_view name : allowed)
    if (std::find(seen.begin(), seen.end(), name) == seen.end())
      return core::Fail(std::string(what) + ": missing " + std::string(name));
  return {};
}

// Returns the first match, or null when there is none. The pointer refers into `fields` and lasts
// only as long as that vector is unchanged.
const std::string* Find(const std::vector<Field>& fields, std::string_view name) {
  for (const Field& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

}  // namespace

Settings OurSettings(bool server) {
  Settings s{
      {setting::kQpackMaxTableCapacity, 0},
      {setting::kMaxFieldSectionSize, kMaxFieldSectionSize},
      {setting::kQpackBlockedStreams, 0},
      {setting::kH3Datagram, 1},
      {setting::kEnableWebTransport, 1},
      {setting::kWebTransportMaxSessions, 1},
  };
  if (server) s[setting::kEnableConnectProtocol] = 1;
  return s;
}

Bytes ClientSettings() { return ControlStream(false); }
Bytes ServerSettings() { return ControlStream(true); }

core::Status CheckPeerSettings(const Settings& peer, bool peer_is_server) {
  auto missing = [](std::string what) {
    return core::Fail("webtransport: peer does not support it (" + what + ")");
  };
  if (peer_is_server && Get(peer, setting::kEnableConnectProtocol) != 1)
    return missing("SETTINGS_ENABLE_CONNECT_PROTOCOL missing");
  if (Get(peer, setting::kH3Datagram) != 1) return missing("SETTINGS_H3_DATAGRAM missing");
  auto max_sessions = Get(peer, setting::kWebTransportMaxSessions);
  // Either setting is enough, since drafts differ in which one they send. A session limit of 0
  // counts as no support.
  if (Get(peer, setting::kEnableWebTransport) != 1 && !(max_sessions && *max_sessions > 0))
    return missing("SETTINGS_ENABLE_WEBTRANSPORT and SETTINGS_WEBTRANSPORT_MAX_SESSIONS missing");
  return {};
}

Bytes ConnectRequest(std::string_view authority, std::string_view path, std::string_view origin) {
  // The pseudo-headers must stay ahead of the regular ones: CheckSection on the receiving side
  // refuses a pseudo-header that follows a regular header.
  std::vector<Field> fields{
      {":method", "CONNECT"},
      {":protocol", std::string(kWebTransportProtocol)},
      {":scheme", "https"},
      {":authority", std::string(authority)},
      {":path", std::string(path)},
      {"sec-webtransport-http3-draft02", "1"},
  };
  if (!origin.empty()) fields.push_back({"origin", std::string(origin)});
  return HeadersFrame(fields);
}

core::Result<ConnectRequestInfo> ParseConnectRequest(const std::vector<Field>& fields) {
  static constexpr std::array<std::string_view, 5> kPseudo{":method", ":protocol", ":scheme", ":authority",
                                                           ":path"};
  if (auto ok = CheckSection(fields, kPseudo, "webtransport CONNECT"); !ok) return std::unexpected(ok.error());
  // CheckSection has proved all five pseudo-headers present, so Find cannot return null for them.
  // It does not look for empty values, hence the separate checks on :authority and :path below.
  const std::string& method = *Find(fields, ":method");
  const std::string& protocol = *Find(fields, ":protocol");
  const std::string& scheme = *Find(fields, ":scheme");
  if (method != "CONNECT") return core::Fail("webtransport CONNECT: :method is " + method + ", not CONNECT");
  if (protocol != kWebTransportProtocol)
    return core::Fail("webtransport CONNECT: :protocol is " + protocol + ", not webtransport");
  if (scheme != "https") return core::Fail("webtransport CONNECT: :scheme is " + scheme + ", not https");
  ConnectRequestInfo info;
  info.authority = *Find(fields, ":authority");
  info.path = *Find(fields, ":path");
  if (info.authority.empty()) return core::Fail("webtransport CONNECT: empty :authority");
  if (info.path.empty()) return core::Fail("webtransport CONNECT: empty :path");
  // Origin is optional: info.origin stays unset when the header is absent, but is set to an empty
  // string when the header is there with no value.
  if (const std::string* origin = Find(fields, "origin")) info.origin = *origin;
  return info;
}

Bytes ConnectResponse(int status) {
  std::vector<Field> fields{{":status", std::to_string(status)}};
  if (status >= 200 && status < 300) fields.push_back({"sec-webtransport-http3-draft", "draft02"});
  return HeadersFrame(fields);
}

core::Status CheckConnectResponse(const std::vector<Field>& fields) {
  static constexpr std::array<std::string_view, 1> kPseudo{":status"};
  if (auto ok = CheckSection(fields, kPseudo, "webtransport CONNECT"); !ok) return ok;
  const std::string& status = *Find(fields, ":status");
  // Exactly three digits, the first not 0, so the first digit alone gives the status class below.
  // "099" and "20" are invalid, "204" accepts, and "404" is well formed but refused, as is an
  // interim "103".
  if (status.size() != 3 || !std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      status[0] == '0')
    return core::Fail("webtransport CONNECT: invalid :status \"" + status + "\"");
  if (status[0] != '2') return core::Fail("webtransport CONNECT refused: HTTP " + status);
  return {};
}

Bytes BidiStreamPrefix(std::uint64_t session_id) {
  Bytes out;
  AppendVarint(out, frame_type::kWebTransportStream);
  AppendVarint(out, session_id);
  return out;
}

Bytes UniStreamPrefix(std::uint64_t session_id) {
  Bytes out;
  AppendVarint(out, stream_type::kWebTransport);
  AppendVarint(out, session_id);
  return out;
}

Bytes EncodeCapsule(std::uint64_t type, ByteView payload) {
  Bytes out;
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes CloseSessionData(std::uint32_t code, std::string_view message) {
  // The limit counts bytes. It keeps the payload within 4 + 1024 = 1028 bytes, which
  // ParseCloseSession accepts and which fits under kMaxCapsulePayload.
  message = message.substr(0, kMaxCloseMessage);
  // The code goes out as four bytes, high byte first: 258 becomes 00 00 01 02. The message takes
  // the rest of the payload, so it needs no length of its own.
  Bytes payload{static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
                static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  payload.insert(payload.end(), message.begin(), message.end());
  return EncodeFrame(frame_type::kData, EncodeCapsule(capsule_type::kCloseWebTransportSession, payload));
}

core::Result<SessionClose> ParseCloseSession(ByteView payload) {
  // Must come before the next check, whose unsigned subtraction would wrap on a payload shorter
  // than 4 bytes.
  if (payload.size() < 4) return core::Fail("webtransport: malformed CLOSE_WEBTRANSPORT_SESSION capsule");
  if (payload.size() - 4 > kMaxCloseMessage)
    return core::Fail("webtransport: session close message longer than 1024 bytes");
  SessionClose c;
  // Each byte is widened to 32 unsigned bits before shifting; a plain byte would promote to signed
  // int, and a high byte of 0x80 or more would reach the sign bit.
  c.code = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
           (std::uint32_t{payload[2]} << 8) | payload[3];
  c.message.assign(payload.begin() + 4, payload.end());
  return c;
}

void CapsuleReader::Feed(ByteView data) {
  // The error is final, so later data is dropped rather than buffered.
  if (error_) return;
  // Everything buffered has been consumed, so the space is reused without moving any bytes.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

core::Result<std::optional<Capsule>> CapsuleReader::Next() {
  // Drops the consumed bytes before returning to wait for more input, so the buffer holds only the
  // unfinished part. It invalidates `rest`, so it is called only on the way out.
  auto compact = [this] {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  };
  for (;;) {
    if (error_) return std::unexpected(*error_);
    ByteView rest = ByteView(buf_).subspan(pos_);
    if (skipping_) {
      // The minimum is taken in 64 bits before narrowing, because the remaining length comes from
      // the peer and may exceed size_t.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), skip_remaining_));
      pos_ += n;
      skip_remaining_ -= n;
      // If an unknown capsule of 5000 bytes has its payload arrive 2000 bytes at a time, the
      // remainder goes 3000, 1000, 0. At 0 the loop goes on to the next capsule, which may already
      // be buffered.
      if (skip_remaining_ > 0) return compact(), std::nullopt;
      skipping_ = false;
      continue;
    }
    auto type = ReadVarint(rest);
    // An incomplete header consumes nothing, so the next call parses it again from its first byte.
    if (!type) return compact(), std::nullopt;
    auto length = ReadVarint(rest.subspan(type->length));
    if (!length) return compact(), std::nullopt;
    std::size_t header = type->length + length->length;
    bool known = type->value == capsule_type::kCloseWebTransportSession ||
                 type->value == capsule_type::kDrainWebTransportSession;
    // Tested before the size limit: a skipped payload is never collected whole, so its length may
    // be anything.
    if (!known) {
      pos_ += header;
      skipping_ = true;
      skip_remaining_ = length->value;
      continue;
    }
    // Refused as soon as the header is readable, before waiting for the payload; a length of 4097
    // fails without any of it having arrived.
    if (length->value > kMaxCapsulePayload) {
      error_ = core::Error("webtransport: capsule too long (" + std::to_string(length->value) + " bytes)");
      return std::unexpected(*error_);
    }
    // Both varints were read from `rest`, so `header` cannot exceed its size and the subtraction
    // cannot wrap. pos_ has not moved, so the header is read again once more data is fed.
    if (rest.size() - header < length->value) return compact(), std::nullopt;
    auto begin = rest.begin() + static_cast<std::ptrdiff_t>(header);
    // The payload is copied, so the capsule stays valid when buf_ is later compacted or grows.
    Capsule c{type->value, Bytes(begin, begin + static_cast<std::ptrdiff_t>(length->value))};
    pos_ += header + length->value;
    return c;
  }
}

}  // namespace p2p::h3
