#pragma once
// WebTransport over HTTP/3 (draft-ietf-webtrans-http3, as Chromium, webtransport-go and
// js-libp2p speak it) for libp2p: the settings, the extended CONNECT (RFC 9220) that opens
// a session, the prefixes of the session's streams, and the capsules on the CONNECT stream.
//
// A session, seen from the bytes:
//   - each side opens a control stream and writes ClientSettings() / ServerSettings();
//     the peer's SETTINGS (FrameReader kControl) must pass CheckPeerSettings;
//   - the client opens a bidirectional request stream and writes ConnectRequest(); the
//     server reads one HEADERS frame, DecodeFieldSection, ParseConnectRequest, and
//     answers ConnectResponse(200) (or an error status); the client checks it with
//     CheckConnectResponse. The session id is the CONNECT stream's QUIC stream id;
//   - streams of the session start with BidiStreamPrefix / UniStreamPrefix; incoming ones
//     are told apart with ReadStreamPrefix (frame.hpp);
//   - afterwards the CONNECT stream carries capsules inside DATA frames; closing the
//     session sends CloseSessionData() and then FIN on it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "p2p/h3/frame.hpp"
#include "p2p/h3/qpack.hpp"

namespace p2p::h3 {

// What libp2p peers ask for in the CONNECT.
inline constexpr std::string_view kLibp2pPath = "/.well-known/libp2p-webtransport?type=noise";
inline constexpr std::string_view kWebTransportProtocol = "webtransport";

// Our SETTINGS: QPACK table capacity and blocked streams 0, H3_DATAGRAM 1,
// ENABLE_WEBTRANSPORT 1 and WEBTRANSPORT_MAX_SESSIONS 1 (so that clients of the early
// and the later drafts accept us); the server adds ENABLE_CONNECT_PROTOCOL 1.
Settings OurSettings(bool server);
// Control stream bytes: the stream type 0x00 and our SETTINGS frame.
Bytes ClientSettings();
Bytes ServerSettings();

// Whether the peer's SETTINGS allow a WebTransport session: H3_DATAGRAM 1, and
// ENABLE_WEBTRANSPORT 1 or WEBTRANSPORT_MAX_SESSIONS > 0; a server also
// ENABLE_CONNECT_PROTOCOL 1. The error names what is missing, e.g. "webtransport: peer
// does not support it (SETTINGS_H3_DATAGRAM missing)".
core::Status CheckPeerSettings(const Settings& peer, bool peer_is_server);

// The CONNECT request's HEADERS frame: :method CONNECT, :protocol webtransport, :scheme
// https, :authority, :path, then sec-webtransport-http3-draft02: 1 and origin when given.
Bytes ConnectRequest(std::string_view authority, std::string_view path = kLibp2pPath,
                     std::string_view origin = {});

struct ConnectRequestInfo {
  std::string authority;
  std::string path;
  std::optional<std::string> origin;
};

// Checks a decoded request header section (RFC 9114 4.3 and RFC 9220): lowercase names,
// pseudo-headers before regular ones, each of :method, :protocol, :scheme, :authority and
// :path exactly once and non-empty, no other pseudo-header, no connection-specific
// header, :method CONNECT and :protocol webtransport. Errors read "webtransport CONNECT:
// ..." with what is wrong.
core::Result<ConnectRequestInfo> ParseConnectRequest(const std::vector<Field>& fields);

// The answer's HEADERS frame: :status, plus sec-webtransport-http3-draft: draft02 on 2xx.
Bytes ConnectResponse(int status);

// 2xx accepts the session. Any other status: "webtransport CONNECT refused: HTTP 404";
// a malformed answer (no or several :status, a non-numeric one, other pseudo-headers,
// uppercase names): "webtransport CONNECT: ..." with what is wrong.
core::Status CheckConnectResponse(const std::vector<Field>& fields);

// The first bytes of a stream of session `session_id`: 0x41 + id (bidirectional) and
// 0x54 + id (unidirectional).
Bytes BidiStreamPrefix(std::uint64_t session_id);
Bytes UniStreamPrefix(std::uint64_t session_id);

namespace capsule_type {
inline constexpr std::uint64_t kCloseWebTransportSession = 0x2843;
inline constexpr std::uint64_t kDrainWebTransportSession = 0x78ae;
}  // namespace capsule_type

// Largest capsule payload read whole; the close capsule's message is at most 1024 bytes.
inline constexpr std::size_t kMaxCapsulePayload = 4096;
inline constexpr std::size_t kMaxCloseMessage = 1024;

struct Capsule {
  std::uint64_t type = 0;
  Bytes payload;
};

// type, length, payload.
Bytes EncodeCapsule(std::uint64_t type, ByteView payload);

// The CONNECT stream's DATA frame that closes the session: a CLOSE_WEBTRANSPORT_SESSION
// capsule with `code` and `message` (cut to kMaxCloseMessage bytes).
Bytes CloseSessionData(std::uint32_t code, std::string_view message);

struct SessionClose {
  std::uint32_t code = 0;
  std::string message;
};
// A CLOSE_WEBTRANSPORT_SESSION capsule's payload.
core::Result<SessionClose> ParseCloseSession(ByteView payload);

// Splits the CONNECT stream's data (the DATA frames' payloads, in order) into capsules.
// CLOSE and DRAIN capsules are returned; others are skipped without buffering them. A
// known capsule longer than kMaxCapsulePayload is an error; after an error Next keeps
// returning it.
class CapsuleReader {
 public:
  void Feed(ByteView data);
  core::Result<std::optional<Capsule>> Next();

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
  bool skipping_ = false;
  std::uint64_t skip_remaining_ = 0;
  std::optional<core::Error> error_;
};

}  // namespace p2p::h3
