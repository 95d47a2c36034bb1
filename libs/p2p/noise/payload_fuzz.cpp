// Fuzzes the reading of the libp2p handshake payload (identity key, its signature of the
// Noise static key, extensions), which a peer sends encrypted in messages 2 and 3. A
// mutated message never gets past its MAC; here the input is the payload itself, which a
// peer controls entirely, and a Noise state of fixed keys encrypts it as a genuine
// message. The first byte picks the reader: even, the initiator reads it in message 2;
// odd, the responder reads it in message 3.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "p2p/crypto/keys.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/noise/xx.hpp"

namespace {
using p2p::noise::DhKey;
using p2p::noise::Handshake;
using p2p::noise::HandshakeOptions;
using p2p::noise::HandshakeState;

DhKey Key(std::uint8_t fill) { return *DhKey::FromPrivate(std::vector<std::uint8_t>(32, fill)); }
const DhKey& InitStatic() { static const DhKey k = Key(1); return k; }
const DhKey& InitEphemeral() { static const DhKey k = Key(2); return k; }
const DhKey& RespStatic() { static const DhKey k = Key(3); return k; }
const DhKey& RespEphemeral() { static const DhKey k = Key(4); return k; }

const p2p::crypto::KeyPair& Identity() {
  static const auto k = *p2p::crypto::KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, 7));
  return k;
}

HandshakeOptions Options() { return {.expected = {}, .stream_muxers = {"/yamux/1.0.0"}}; }

std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> msg) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

std::span<const std::uint8_t> Unframe(const std::vector<std::uint8_t>& wire) {
  if (wire.size() < 2) __builtin_trap();
  return std::span(wire).subspan(2);
}

// The remote side in plain Noise, at the point where it writes the payload under test:
// a responder that has read message 1, and an initiator that has read message 2. Both
// are the same for every input (fixed keys), so they are made once and copied.
const HandshakeState& ResponderAfter1() {
  static const HandshakeState s = [] {
    auto init = Handshake::ForTest(true, Identity(), Options(), InitStatic(), InitEphemeral());
    HandshakeState resp(false, RespStatic(), {}, RespEphemeral());
    if (!resp.ReadMessage(Unframe(init.TakeOutput()))) __builtin_trap();
    return resp;
  }();
  return s;
}

const HandshakeState& InitiatorAfter2() {
  static const HandshakeState s = [] {
    HandshakeState init(true, InitStatic(), {}, InitEphemeral());
    auto resp = Handshake::ForTest(false, Identity(), Options(), RespStatic(), RespEphemeral());
    auto m1 = init.WriteMessage({});
    if (!m1 || !resp.Feed(Frame(*m1))) __builtin_trap();
    if (!init.ReadMessage(Unframe(resp.TakeOutput()))) __builtin_trap();
    return init;
  }();
  return s;
}

// What a completed handshake reports must be what the payload said.
void CheckDone(const Handshake& hs) {
  if (!hs.Done()) return;
  if (!hs.RemoteKey() || p2p::crypto::ToPeerId(*hs.RemoteKey()) != hs.RemotePeer()) __builtin_trap();
}
}  // namespace

// Parse failures of protobuf are expected here; its log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> payload(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto init = Handshake::ForTest(true, Identity(), Options(), InitStatic(), InitEphemeral());
    (void)init.TakeOutput();
    HandshakeState resp = ResponderAfter1();
    auto m2 = resp.WriteMessage(payload);
    if (!m2) return 0;  // too large for one message
    (void)init.Feed(Frame(*m2));
    CheckDone(init);
  } else {
    auto resp = Handshake::ForTest(false, Identity(), Options(), RespStatic(), RespEphemeral());
    HandshakeState init = InitiatorAfter2();
    auto m1 = HandshakeState(true, InitStatic(), {}, InitEphemeral()).WriteMessage({});
    if (!m1 || !resp.Feed(Frame(*m1))) __builtin_trap();
    (void)resp.TakeOutput();
    auto m3 = init.WriteMessage(payload);
    if (!m3) return 0;
    (void)resp.Feed(Frame(*m3));
    CheckDone(resp);
  }
  return 0;
}
