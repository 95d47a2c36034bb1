#pragma once
// libp2p Noise ("/noise"): Noise_XX_25519_ChaChaPoly_SHA256 with an empty prologue, each
// message framed by a 2-byte big-endian length. Messages 2 and 3 carry the libp2p
// handshake payload (encrypted): the sender's identity key, its signature over
// "noise-libp2p-static-key:" followed by its Noise static public key, and optional
// extensions. Sans-I/O: the caller moves bytes between these objects and a socket.
//
// Use (initiator; the responder is the same without the first TakeOutput):
//   auto hs = Handshake::Initiator(identity, expected_peer);
//   write(hs.TakeOutput());
//   while (!hs.Done()) { if (auto st = hs.Feed(read()); !st) fail(st.error());
//                        write(hs.TakeOutput()); }
//   Session s = hs.TakeSession();   // then s.TakePlaintext() for bytes already fed
//
// Contracts:
//  - Feed accepts any split of the byte stream. The first error (malformed or oversized
//    frame, bad MAC, bad key or signature, unexpected peer) is final: every later call
//    of Feed returns it again.
//  - Buffers are bounded: at most one partial frame (2 + 65535 bytes) is held, and at
//    most kMaxEarlyData bytes fed after the final handshake message are kept for the
//    session.
//  - Each Noise static key is new for every handshake (made from the system's secure
//    random source); only the identity key is long-lived.
//  - Objects are not thread-safe; one connection uses one object at a time.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "multiformats/peer.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/noise/xx.hpp"

namespace p2p::noise {

// Protocol ID negotiated with multistream-select.
inline constexpr char kProtocolId[] = "/noise";
// Largest plaintext in one transport frame.
inline constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagLen;
// Bytes after the final handshake message that Feed keeps for the session (the peer may
// send data right behind its last handshake message).
inline constexpr std::size_t kMaxEarlyData = 1 << 20;

// Reassembles 2-byte-length frames from a byte stream, one frame at a time.
class FrameReader {
 public:
  // Takes bytes from `in` (advancing it) until one frame is complete; returns true then,
  // with the frame in Frame(). Consumes nothing more than that frame.
  bool Take(std::span<const std::uint8_t>& in);
  const std::vector<std::uint8_t>& Frame() const { return body_; }
  void Clear() {
    have_header_ = 0;
    body_.clear();
  }
  bool Empty() const { return have_header_ == 0; }

 private:
  std::uint8_t header_[2] = {0, 0};
  int have_header_ = 0;
  std::size_t want_ = 0;
  std::vector<std::uint8_t> body_;
};

// A secured connection after the handshake.
class Session {
 public:
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;

  // The wire bytes for `plaintext`, split into frames of at most kMaxPlaintext plaintext
  // bytes. Empty input gives no bytes. Empty output for non-empty input means the session
  // has failed (see Err()).
  std::vector<std::uint8_t> Seal(std::span<const std::uint8_t> plaintext);
  // Bytes read from the socket, any split. Decrypted data goes to TakePlaintext.
  core::Status Feed(std::span<const std::uint8_t> wire);
  // All plaintext decrypted so far and not yet taken.
  std::vector<std::uint8_t> TakePlaintext();
  // The session's error, if it has failed (also for bytes handed over by the handshake).
  const std::optional<core::Error>& Err() const { return err_; }

  // Known-answer tests and fuzzing only: a session over cipher states of a handshake
  // made elsewhere (HandshakeState::Split).
  static Session ForTest(CipherState send, CipherState recv) { return Session(std::move(send), std::move(recv)); }

 private:
  friend class Handshake;
  Session(CipherState send, CipherState recv) : send_(std::move(send)), recv_(std::move(recv)) {}

  CipherState send_;
  CipherState recv_;
  FrameReader reader_;
  std::vector<std::uint8_t> plaintext_;
  std::optional<core::Error> err_;
};

// Options of a handshake beyond the identity.
struct HandshakeOptions {
  // When set, the handshake fails unless the remote's identity is this peer.
  std::optional<multiformats::PeerId> expected;
  // Stream multiplexers offered in the payload's extensions (early muxer negotiation);
  // empty: no extensions are sent.
  std::vector<std::string> stream_muxers;
  // WebTransport certificate hashes (multihashes) sent in the payload's extensions (the
  // responder of a WebTransport session sends those of its certificates).
  std::vector<std::vector<std::uint8_t>> webtransport_certhashes;
  // The initiator of a WebTransport session: the handshake fails unless the responder's
  // extension names every one of these (the certhashes of the dialled address).
  std::vector<std::vector<std::uint8_t>> required_webtransport_certhashes;
};

class Handshake {
 public:
  static Handshake Initiator(const crypto::KeyPair& identity, std::optional<multiformats::PeerId> expected = {});
  static Handshake Initiator(const crypto::KeyPair& identity, HandshakeOptions options);
  static Handshake Responder(const crypto::KeyPair& identity, HandshakeOptions options = {});

  Handshake(Handshake&&) = default;
  Handshake& operator=(Handshake&&) = default;

  // Bytes to write to the socket now (may be empty).
  std::vector<std::uint8_t> TakeOutput();
  // Bytes read from the socket, any split.
  core::Status Feed(std::span<const std::uint8_t> wire);
  bool Done() const { return done_; }
  const std::optional<core::Error>& Err() const { return err_; }

  // After Done: the remote's identity, its key, and the stream multiplexers it offered.
  // (RemotePeerId is the same identity by value.)
  const multiformats::PeerId& RemotePeer() const { return remote_peer_; }
  multiformats::PeerId RemotePeerId() const { return remote_peer_; }
  const std::optional<crypto::PublicKey>& RemoteKey() const { return remote_key_; }
  const std::vector<std::string>& RemoteStreamMuxers() const { return remote_muxers_; }
  // After Done: the transport session, holding any bytes fed after the final handshake
  // message (call TakePlaintext on it at once). Call once.
  Session TakeSession();

  // Known-answer tests only: fixed Noise static and ephemeral keys.
  static Handshake ForTest(bool initiator, const crypto::KeyPair& identity, HandshakeOptions options, DhKey s,
                           std::optional<DhKey> e);

 private:
  Handshake(bool initiator, const crypto::KeyPair& identity, HandshakeOptions options, core::Result<DhKey> s,
            std::optional<DhKey> e);
  core::Status fail(core::Error e);
  core::Status start();
  core::Status onMessage(const std::vector<std::uint8_t>& msg);
  core::Result<std::vector<std::uint8_t>> ourPayload();
  core::Status checkPayload(std::span<const std::uint8_t> payload);
  core::Status writeMessage(std::span<const std::uint8_t> payload);

  crypto::KeyPair identity_;
  HandshakeOptions options_;
  std::optional<HandshakeState> hs_;
  FrameReader reader_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> early_;
  bool done_ = false;
  bool taken_ = false;
  std::optional<core::Error> err_;
  multiformats::PeerId remote_peer_;
  std::optional<crypto::PublicKey> remote_key_;
  std::vector<std::string> remote_muxers_;
};

}  // namespace p2p::noise
