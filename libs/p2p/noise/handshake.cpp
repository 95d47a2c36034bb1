/*
 * Runs the Noise XX handshake over a byte stream and then encrypts traffic with the keys it
 * yields. Handshake::Feed cuts the bytes into frames with FrameReader and gives each to onMessage,
 * which checks the remote's signed identity and queues our next message for TakeOutput. Bytes
 * behind the last message wait in early_ until TakeSession splits off the two cipher states and
 * moves them into a Session with the same framing. Both classes keep their error in err_ and
 * answer later Feed calls with it.
 */
#include "p2p/noise/handshake.hpp"

#include <algorithm>
#include <cstring>

#include "p2p/proto/noise.pb.h"

namespace p2p::noise {
namespace {

constexpr char kSignaturePrefix[] = "noise-libp2p-static-key:";

std::vector<std::uint8_t> staticKeySigned(const Key32& static_public) {
  // The size minus one leaves out the terminating zero, which is not part of the signed text.
  std::vector<std::uint8_t> out(kSignaturePrefix, kSignaturePrefix + sizeof(kSignaturePrefix) - 1);
  out.insert(out.end(), static_public.begin(), static_public.end());
  return out;
}

// The length goes out high byte first and has room for 65535, so callers must not pass more.
void appendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> msg) {
  out.push_back(static_cast<std::uint8_t>(msg.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
}

}  // namespace

// Progress is kept in members, so a frame may span many calls. The caller has to Clear before the
// next frame: until then Take returns true again with the old frame and consumes nothing. A
// zero-length frame is complete as soon as its header is.
bool FrameReader::Take(std::span<const std::uint8_t>& in) {
  while (have_header_ < 2) {
    if (in.empty()) return false;
    header_[have_header_++] = in[0];
    in = in.subspan(1);
    if (have_header_ == 2) {
      // High byte first: 0x01 0x02 gives 258. Two bytes cap the reserve below at 65535.
      want_ = std::size_t{header_[0]} << 8 | header_[1];
      body_.clear();
      body_.reserve(want_);
    }
  }
  std::size_t n = std::min(want_ - body_.size(), in.size());
  body_.insert(body_.end(), in.begin(), in.begin() + n);
  in = in.subspan(n);
  return body_.size() == want_;
}

// ---- Session ----

std::vector<std::uint8_t> Session::Seal(std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out;
  if (err_) return out;
  // Rounds up: 65520 bytes need one full frame of 65519 and one of 1.
  std::size_t frames = (plaintext.size() + kMaxPlaintext - 1) / kMaxPlaintext;
  out.reserve(plaintext.size() + frames * (2 + kTagLen));
  while (!plaintext.empty()) {
    auto chunk = plaintext.subspan(0, std::min(plaintext.size(), kMaxPlaintext));
    plaintext = plaintext.subspan(chunk.size());
    std::size_t len = chunk.size() + kTagLen;
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    // The frame's length is already in out, so a failure drops the whole output. err_ then closes
    // the receiving direction too.
    if (auto ok = send_.EncryptAppend({}, chunk, out); !ok) {
      err_ = core::Error::Wrap("noise: encrypting", ok.error());
      return {};
    }
  }
  return out;
}

core::Status Session::Feed(std::span<const std::uint8_t> wire) {
  if (err_) return core::Fail(*err_);
  while (reader_.Take(wire)) {
    const auto& frame = reader_.Frame();
    if (frame.size() < kTagLen) {
      err_ = core::Error("noise: frame of " + std::to_string(frame.size()) + " bytes is shorter than its tag");
      return core::Fail(*err_);
    }
    if (auto ok = recv_.DecryptAppend({}, frame, plaintext_); !ok) {
      err_ = core::Error::Wrap("noise: decrypting frame", ok.error());
      return core::Fail(*err_);
    }
    // Only now, because frame refers to the reader's own buffer.
    reader_.Clear();
  }
  return {};
}

std::vector<std::uint8_t> Session::TakePlaintext() { return std::exchange(plaintext_, {}); }

// ---- Handshake ----

Handshake Handshake::Initiator(const crypto::KeyPair& identity, std::optional<multiformats::PeerId> expected) {
  HandshakeOptions o;
  o.expected = std::move(expected);
  return Initiator(identity, std::move(o));
}

Handshake Handshake::Initiator(const crypto::KeyPair& identity, HandshakeOptions options) {
  return Handshake(true, identity, std::move(options), DhKey::Generate(), std::nullopt);
}

Handshake Handshake::Responder(const crypto::KeyPair& identity, HandshakeOptions options) {
  return Handshake(false, identity, std::move(options), DhKey::Generate(), std::nullopt);
}

Handshake Handshake::ForTest(bool initiator, const crypto::KeyPair& identity, HandshakeOptions options, DhKey s,
                             std::optional<DhKey> e) {
  return Handshake(initiator, identity, std::move(options), std::move(s), std::move(e));
}

Handshake::Handshake(bool initiator, const crypto::KeyPair& identity, HandshakeOptions options,
                     core::Result<DhKey> s, std::optional<DhKey> e)
    : identity_(identity), options_(std::move(options)) {
  // Key generation may have failed; the factories pass its Result on unchecked, and the error is
  // kept here for Err() and Feed.
  if (!s) {
    (void)fail(core::Error::Wrap("noise", s.error()));
    return;
  }
  hs_.emplace(initiator, std::move(*s), std::span<const std::uint8_t>{}, std::move(e));
  // Message 1 carries no payload: nothing in it would be encrypted.
  if (initiator) (void)writeMessage({});
}

// Ends the handshake for good: queued output is dropped so that nothing more is sent, and without
// hs_ TakeSession cannot give out keys. done_ keeps its value, so Done() may stay true after a
// late error.
core::Status Handshake::fail(core::Error e) {
  err_ = e;
  out_.clear();
  early_.clear();
  hs_.reset();
  return core::Fail(std::move(e));
}

core::Status Handshake::writeMessage(std::span<const std::uint8_t> payload) {
  auto msg = hs_->WriteMessage(payload);
  if (!msg) return fail(core::Error::Wrap("noise: writing handshake message", msg.error()));
  appendFrame(out_, *msg);
  return {};
}

std::vector<std::uint8_t> Handshake::TakeOutput() { return std::exchange(out_, {}); }

core::Result<std::vector<std::uint8_t>> Handshake::ourPayload() {
  auto sig = identity_.Sign(staticKeySigned(hs_->LocalStatic().Public()));
  if (!sig) return std::unexpected(sig.error());
  pb::NoiseHandshakePayload p;
  auto key = identity_.Public().Marshal();
  p.set_identity_key(key.data(), key.size());
  p.set_identity_sig(sig->data(), sig->size());
  if (!options_.stream_muxers.empty() || !options_.webtransport_certhashes.empty()) {
    auto* ext = p.mutable_extensions();
    for (const auto& m : options_.stream_muxers) ext->add_stream_muxers(m);
    for (const auto& h : options_.webtransport_certhashes) ext->add_webtransport_certhashes(h.data(), h.size());
  }
  std::vector<std::uint8_t> out(p.ByteSizeLong());
  p.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// Accepts the remote's identity in a fixed order: the key is parsed, its signature over the Noise
// static key verified, and only then is the peer id derived from it compared with the expected
// one. Needs RemoteStatic, which message 1 does not deliver.
core::Status Handshake::checkPayload(std::span<const std::uint8_t> payload) {
  pb::NoiseHandshakePayload p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return fail(core::Error("noise: malformed handshake payload"));
  if (!p.has_identity_key() || p.identity_key().empty())
    return fail(core::Error("noise: handshake payload without identity key"));
  const auto& kb = p.identity_key();
  auto key = crypto::PublicKey::Unmarshal(std::span(reinterpret_cast<const std::uint8_t*>(kb.data()), kb.size()));
  if (!key) return fail(core::Error::Wrap("noise: remote identity key", key.error()));
  const auto& sb = p.identity_sig();
  auto ok = key->Verify(staticKeySigned(*hs_->RemoteStatic()),
                        std::span(reinterpret_cast<const std::uint8_t*>(sb.data()), sb.size()));
  if (!ok) return fail(core::Error::Wrap("noise: remote signature of its static key", ok.error()));
  multiformats::PeerId id = crypto::ToPeerId(*key);
  if (options_.expected && id != *options_.expected)
    return fail(core::Error("noise: peer id mismatch: expected " + options_.expected->ToBase58() +
                            ", but remote key matches " + id.ToBase58()));
  // Filled before the certhash check below, so these are meaningful only once Done() is true.
  remote_peer_ = std::move(id);
  remote_key_ = std::move(*key);
  if (p.has_extensions()) remote_muxers_.assign(p.extensions().stream_muxers().begin(), p.extensions().stream_muxers().end());
  if (!options_.required_webtransport_certhashes.empty()) {
    // Every certificate hash we may have accepted must be one the responder uses: else
    // someone between us answered the session with a certificate of its own.
    if (!p.has_extensions() || p.extensions().webtransport_certhashes_size() == 0)
      return fail(core::Error("noise: the peer sent no webtransport certhashes extension"));
    const auto& theirs = p.extensions().webtransport_certhashes();
    // Order and extra hashes do not matter: required {A} passes against {B, A}, required {A, C}
    // does not.
    for (const auto& want : options_.required_webtransport_certhashes) {
      const std::string w(want.begin(), want.end());
      if (std::find(theirs.begin(), theirs.end(), w) == theirs.end())
        return fail(core::Error("noise: the peer's webtransport certhashes lack a certhash of the dialled address"));
    }
  }
  return {};
}

core::Status Handshake::onMessage(const std::vector<std::uint8_t>& msg) {
  auto payload = hs_->ReadMessage(msg);
  if (!payload) return fail(core::Error::Wrap("noise: reading handshake message", payload.error()));
  if (hs_->Initiator() || hs_->Finished()) {
    // Message 2 (read by the initiator) and message 3 (read by the responder) carry the
    // remote's identity. Message 1's payload is unencrypted and ignored.
    if (auto ok = checkPayload(*payload); !ok) return ok;
  }
  // Checked first, written second: an initiator that refuses the responder never sends message 3
  // with its own identity.
  if (hs_->MyTurn()) {
    auto ours = ourPayload();
    if (!ours) return fail(core::Error::Wrap("noise: signing our static key", ours.error()));
    if (auto ok = writeMessage(*ours); !ok) return ok;
  }
  // The initiator finishes by writing message 3, so it is done while that message still waits in
  // TakeOutput.
  if (hs_->Finished()) done_ = true;
  return {};
}

core::Status Handshake::Feed(std::span<const std::uint8_t> wire) {
  if (err_) return core::Fail(*err_);
  while (!done_ && !wire.empty()) {
    if (!reader_.Take(wire)) break;
    // A copy, since Clear empties the reader's buffer before the message is handled.
    auto msg = reader_.Frame();
    reader_.Clear();
    if (auto ok = onMessage(msg); !ok) return ok;
  }
  if (done_ && !wire.empty()) {
    if (taken_) return fail(core::Error("noise: bytes fed to a handshake whose session was taken"));
    // The limit is on the sum over calls: exactly kMaxEarlyData bytes pass, one more ends the
    // handshake.
    if (early_.size() + wire.size() > kMaxEarlyData)
      return fail(core::Error("noise: too much data before the session was taken"));
    early_.insert(early_.end(), wire.begin(), wire.end());
  }
  return {};
}

Session Handshake::TakeSession() {
  // hs_ is also missing after a failure that came once done_ was set. The caller gets a session
  // that carries an error instead of an exception.
  if (!done_ || taken_ || !hs_) {
    Session s{CipherState{}, CipherState{}};
    s.err_ = core::Error(err_ ? err_->Text() : "noise: handshake not complete");
    return s;
  }
  taken_ = true;
  auto [send, recv] = hs_->Split();
  // The early bytes are decrypted at once. An error in them is not returned here but stays in the
  // session's Err().
  Session s(std::move(send), std::move(recv));
  (void)s.Feed(std::exchange(early_, {}));
  return s;
}

}  // namespace p2p::noise
