// "/tls/1.0.0" end to end over a socket pair: both roles of TlsSecurity, the ALPN choice
// of the multiplexer, the secured stream, and refusals of faulty peers with their texts.
#include "p2p/upgrade/tls_security.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/asio.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/tls/testing.hpp"

namespace p2p {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using multiformats::PeerId;
using tls::testing::Fault;
// Completions arrive as a tuple of error code and byte count instead of a thrown exception, so the
// streams below can turn an error into a Result themselves.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::vector<std::string> kYamux = {"/yamux/1.0.0"};

// One end of a socket pair as a byte stream, its waits bounded by the context.
class SocketStream : public ByteStream {
 public:
  SocketStream(asio::any_io_executor ex, local::socket s) : ex_(std::move(ex)), s_(std::move(s)) {}
  // An empty Bytes means the end of the stream, which is how runHandshake and TlsStream::Read
  // recognise it. One call returns whatever has arrived, at most 65536 bytes, and callers loop if
  // they need more.
  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override {
    Bytes buf(std::min<std::size_t>(max, 65536));
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    // Ties this one operation to the context: when the context ends, the pending read is cancelled
    // and the coroutine resumes, so a silent peer cannot hold it for ever.
    core::ContextCancellation cc(ctx, ex_);
    auto r = co_await s_.async_read_some(asio::buffer(buf), cc.Bind(kTuple));
    // The context is asked before the socket's own result, because a cancelled read would
    // otherwise report asio's text for an aborted operation. The last test expects "context
    // deadline exceeded" word for word.
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    if (std::get<0>(r) == asio::error::eof) co_return Bytes{};
    if (std::get<0>(r)) co_return core::Fail(std::get<0>(r).message());
    buf.resize(std::get<1>(r));
    co_return buf;
  }
  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override {
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    core::ContextCancellation cc(ctx, ex_);
    // async_write finishes only when the whole view is sent or an error occurs, so a success here
    // has no partial count to report.
    auto r = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), cc.Bind(kTuple));
    if (std::get<0>(r)) co_return core::Fail(std::get<0>(r).message());
    co_return core::Status{};
  }
  void CloseWrite() override {
    // The error code overloads keep shutdown and close from throwing. Either may be called on a
    // socket whose peer has gone or which is closed already, as TlsSecurity::Secure closes the
    // stream on its failure paths.
    boost::system::error_code ec;
    s_.shutdown(local::socket::shutdown_send, ec);
  }
  void Close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  asio::any_io_executor ex_;
  local::socket s_;
};

struct Peer {
  crypto::KeyPair key;
  std::shared_ptr<TlsSecurity> tls;
  PeerId Id() const { return crypto::ToPeerId(key.Public()); }
};

// A good peer gets the certificate TlsSecurity makes for itself, while a faulty one is given the
// certificate built with that fault. The checks are EXPECT because gtest's ASSERT macros return
// without a value and so do not compile in a function that returns a Peer.
Peer MakePeer(Fault fault = Fault::kNone) {
  auto key = crypto::KeyPair::GenerateEd25519();
  EXPECT_TRUE(key);
  auto cert = tls::testing::Make(*key, std::chrono::system_clock::now(), fault);
  EXPECT_TRUE(cert);
  auto sec = fault == Fault::kNone ? TlsSecurity::Create(*key) : TlsSecurity::Create(*key, *cert);
  EXPECT_TRUE(sec) << sec.error().Text();
  return Peer{*key, *sec};
}

// Each round asks only for what is still missing, so nothing beyond n bytes is taken from the
// stream. TlsStream returns at most 16 KiB per call, so a megabyte takes at least 64 rounds. The
// stream is held by reference and must outlive the coroutine.
asio::awaitable<core::Result<Bytes>> ReadExactly(ByteStream& s, std::size_t n) {
  Bytes out;
  while (out.size() < n) {
    auto in = co_await s.Read(core::Context::Background(), n - out.size());
    if (!in) co_return core::Fail(in.error());
    if (in->empty()) co_return core::Fail("early end of stream");
    out.insert(out.end(), in->begin(), in->end());
  }
  co_return out;
}

// The data is taken by value so that the coroutine frame owns the bytes. Write receives only a
// view, which has to stay valid across its suspensions.
asio::awaitable<core::Status> WriteAll(ByteStream& s, Bytes data) {
  co_return co_await s.Write(core::Context::Background(), data);
}

class TlsSecurityTest : public ::testing::Test {
 protected:
  struct Outcome {
    core::Result<SecureConn> client;
    core::Result<SecureConn> server;
  };

  // The dialler's and the answerer's handshakes at once, over a socket pair.
  Outcome Handshake(Peer& client, Peer& server, std::optional<PeerId> expected, std::vector<std::string> client_muxers,
                    std::vector<std::string> server_muxers) {
    // Both ends run on the fixture's strand, so the two handshakes take turns between suspensions
    // and never touch their state at the same moment.
    local::socket a(strand_), b(strand_);
    asio::local::connect_pair(a, b);
    // Ended here once both are done: a pending deadline would outlive the io_context.
    auto limit = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    const auto& ctx = limit.first;
    auto fc = asio::co_spawn(strand_,
                             client.tls->Secure(ctx, std::make_unique<SocketStream>(strand_, std::move(a)), true,
                                                std::move(expected), std::move(client_muxers)),
                             asio::use_future);
    // Both coroutines are spawned before either future is waited for, since each side needs the
    // other's messages to get on.
    auto fs = asio::co_spawn(strand_,
                             server.tls->Secure(ctx, std::make_unique<SocketStream>(strand_, std::move(b)), false,
                                                std::nullopt, std::move(server_muxers)),
                             asio::use_future);
    // get() blocks the test's thread while the threads behind io_ drive the handshakes. The
    // ten-second context turns a stuck handshake into an error instead of a hang.
    Outcome out{fc.get(), fs.get()};
    limit.second();
    return out;
  }

  // Our answering side against raw bytes from a peer that is not TLS.
  core::Result<SecureConn> AnswerRaw(const std::string& send, bool close, std::chrono::milliseconds limit) {
    // Only the answering side is a real TlsSecurity. The other end is the bare socket a, written
    // synchronously from the test's thread.
    auto server = MakePeer();
    local::socket a(strand_), b(strand_);
    asio::local::connect_pair(a, b);
    auto bound = core::WithTimeout(core::Context::Background(), limit);
    const auto& ctx = bound.first;
    auto fs = asio::co_spawn(strand_,
                             server.tls->Secure(ctx, std::make_unique<SocketStream>(strand_, std::move(b)), false,
                                                std::nullopt, kYamux),
                             asio::use_future);
    if (!send.empty()) asio::write(a, asio::buffer(send));
    // Without this, a stays open until the function returns, which is after fs.get(), so the
    // server sees silence and not an end of the stream. With it, the server reads the bytes
    // already sent and then the end.
    if (close) a.close();
    auto r = fs.get();
    bound.second();
    return r;
  }

  // One io_context for the whole binary, never destroyed: the context deadline thread
  // may drop the last reference to a strand (held by a cancellation callback) just after
  // a test ended, and that strand must not outlive its io_context.
  static testing::IoThreads& Io() {
    static auto* io = new testing::IoThreads;
    return *io;
  }
  testing::IoThreads& io_ = Io();
  // gtest builds a new fixture for each test, so each gets its own strand on the shared
  // io_context. It must be declared after io_, because members are initialised in that order and
  // this one uses it.
  asio::strand<asio::any_io_executor> strand_{asio::make_strand(io_.Executor())};
};

TEST_F(TlsSecurityTest, MutualAuthenticationAndEarlyMultiplexer) {
  auto client = MakePeer();
  auto server = MakePeer();
  struct Case {
    const char* name;
    std::vector<std::string> client_muxers, server_muxers;
    std::vector<std::string> agreed;  // empty: "libp2p", multistream-select follows
  };
  // The answerer walks its own list first, so in the last case it takes yamux although the dialler
  // put mplex ahead of it. With nothing in common both fall back to "libp2p", which Secure leaves
  // out of remote_muxers, hence the empty expectation.
  const Case cases[] = {
      {"both name yamux", kYamux, kYamux, kYamux},
      {"dialler names none", {}, kYamux, {}},
      {"answerer names none", kYamux, {}, {}},
      {"nothing in common", {"/mplex/6.7.0"}, kYamux, {}},
      {"answerer's preference", {"/mplex/6.7.0", "/yamux/1.0.0"}, {"/yamux/1.0.0", "/mplex/6.7.0"}, kYamux},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Handshake(client, server, server.Id(), c.client_muxers, c.server_muxers);
    ASSERT_TRUE(out.client) << out.client.error().Text();
    ASSERT_TRUE(out.server) << out.server.error().Text();
    EXPECT_EQ(out.client->remote_peer, server.Id());
    EXPECT_EQ(out.server->remote_peer, client.Id());
    ASSERT_TRUE(out.server->remote_key);
    EXPECT_TRUE(*out.server->remote_key == client.key.Public());
    EXPECT_EQ(out.client->remote_muxers, c.agreed);
    EXPECT_EQ(out.server->remote_muxers, c.agreed);
  }
}

TEST_F(TlsSecurityTest, SecuredStreamCarriesBothDirectionsAtOnce) {
  auto client = MakePeer();
  auto server = MakePeer();
  auto out = Handshake(client, server, server.Id(), kYamux, kYamux);
  ASSERT_TRUE(out.client && out.server);
  // A megabyte each way at the same time: reads and writes of one TLS session interleave
  // while the socket buffers fill up.
  Bytes up(1 << 20), down(1 << 20);
  // The two directions carry different bytes, 7 against 13 at index 1, so data returned to its own
  // sender would not pass for the other side's.
  for (std::size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<std::uint8_t>(i * 7);
    down[i] = static_cast<std::uint8_t>(i * 13);
  }
  // All four coroutines are started before the first get(). Waiting for a writer while no reader
  // exists could block for good once the socket buffers are full, and the contexts used here have
  // no deadline.
  auto w1 = asio::co_spawn(strand_, WriteAll(*out.client->stream, up), asio::use_future);
  auto w2 = asio::co_spawn(strand_, WriteAll(*out.server->stream, down), asio::use_future);
  auto r1 = asio::co_spawn(strand_, ReadExactly(*out.server->stream, up.size()), asio::use_future);
  auto r2 = asio::co_spawn(strand_, ReadExactly(*out.client->stream, down.size()), asio::use_future);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  auto got_up = r1.get();
  auto got_down = r2.get();
  ASSERT_TRUE(got_up && got_down);
  EXPECT_TRUE(*got_up == up);
  EXPECT_TRUE(*got_down == down);
  // The dialler's end of writing reads as the end of the stream.
  out.client->stream->CloseWrite();
  // CloseWrite only shuts down the socket below and sends no close_notify. TlsStream::Read takes
  // the end of the inner stream as its own end, so this is a success with no bytes and not an
  // error.
  auto end = io_.Run(out.server->stream->Read(core::Context::Background(), 100));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

TEST_F(TlsSecurityTest, FaultyCertificatesAreRefusedByEitherRole) {
  struct Case {
    Fault fault;
    const char* error;
  };
  // The texts are compared whole and lack the "tls: " prefix: verifyPeer stores the reason in
  // Handshake::refused, and runHandshake returns that in place of OpenSSL's own error.
  const Case cases[] = {
      {Fault::kNoExtension, "certificate: missing libp2p extension"},
      {Fault::kGarbageExtension, "certificate: malformed libp2p extension"},
      {Fault::kForeignKeySignature, "certificate: libp2p extension signature: invalid Ed25519 signature"},
      {Fault::kClaimedKeyType, "certificate: libp2p extension key: invalid EC public key encoding"},
      {Fault::kBadSelfSignature, "certificate: invalid self-signature"},
      {Fault::kExpired, "certificate: expired"},
      {Fault::kNotYetValid, "certificate: not yet valid"},
      {Fault::kUnknownCriticalExtension, "certificate: unknown critical extension 1.3.6.1.4.1.99999.1"},
  };
  auto good = MakePeer();
  for (const auto& c : cases) {
    SCOPED_TRACE(tls::testing::FaultName(c.fault));
    auto bad = MakePeer(c.fault);
    // We dial the faulty peer: refused before we finish the handshake.
    auto out = Handshake(good, bad, bad.Id(), kYamux, kYamux);
    ASSERT_FALSE(out.client);
    EXPECT_EQ(out.client.error().Text(), c.error);
    EXPECT_FALSE(out.server);  // it got our alert
    // The faulty peer dials us: our answering side refuses it.
    out = Handshake(bad, good, good.Id(), kYamux, kYamux);
    // Only the answerer's result is checked. In TLS 1.3 the dialler is done once it has sent its
    // certificate and Finished message, before the answerer has judged them, so out.client may
    // well hold a connection.
    ASSERT_FALSE(out.server);
    EXPECT_EQ(out.server.error().Text(), c.error);
  }
}

TEST_F(TlsSecurityTest, ChainOfTwoIsRefused) {
  auto good = MakePeer();
  auto key = crypto::KeyPair::GenerateEd25519();
  auto cert = tls::Generate(*key, std::chrono::system_clock::now());
  auto issuer = tls::Generate(*key, std::chrono::system_clock::now());
  ASSERT_TRUE(key && cert && issuer);
  // The second certificate goes out behind the first one, so verifyPeer collects two and hands
  // both to tls::VerifyChain. Both are generated in the ordinary way, which leaves their number as
  // the reason for refusal.
  auto sec = TlsSecurity::Create(*key, *cert, {issuer->cert_der});
  ASSERT_TRUE(sec) << sec.error().Text();
  Peer bad{*key, *sec};
  auto out = Handshake(good, bad, bad.Id(), kYamux, kYamux);
  ASSERT_FALSE(out.client);
  EXPECT_EQ(out.client.error().Text(), "certificate: expected exactly one certificate, got a chain of 2");
  out = Handshake(bad, good, good.Id(), kYamux, kYamux);
  ASSERT_FALSE(out.server);
  EXPECT_EQ(out.server.error().Text(), "certificate: expected exactly one certificate, got a chain of 2");
}

TEST_F(TlsSecurityTest, PeerOtherThanDialled) {
  auto client = MakePeer();
  auto server = MakePeer();
  auto other = MakePeer();
  // The server's certificate is in order, but the dialler expects the identity of a third peer.
  // This reaches the comparison in verifyPeer that follows a successful tls::VerifyChain.
  auto out = Handshake(client, server, other.Id(), kYamux, kYamux);
  ASSERT_FALSE(out.client);
  EXPECT_EQ(out.client.error().Text(), "tls: peer id mismatch: expected " + other.Id().ToBase58() +
                                           ", but remote key matches " + server.Id().ToBase58());
  ASSERT_FALSE(out.server);
  // The server learns of the refusal through the dialler's alert. The words after the prefix come
  // from OpenSSL, so only the prefix is fixed here.
  EXPECT_TRUE(out.server.error().Text().starts_with("tls: ")) << out.server.error().Text();
}

TEST_F(TlsSecurityTest, PeersThatDoNotSpeakTls) {
  // Not TLS at all; a record header announcing far more than a record holds; an end of
  // the stream in the middle; silence until the context ends.
  auto r = AnswerRaw(std::string(1000, 'H'), false, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("tls: ")) << r.error().Text();
  // The last two header bytes announce 65535 bytes, while a TLS record carries about 16 KiB.
  // OpenSSL refuses the header at once and does not wait for the rest.
  r = AnswerRaw(std::string("\x16\x03\x01\xff\xff", 5) + std::string(100, 'x'), false, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("tls: ")) << r.error().Text();
  // The explicit length keeps the zero byte inside the string. The header announces 0x0200, or 512
  // bytes, and one follows, so OpenSSL asks for more and the next read finds the end of the
  // stream.
  r = AnswerRaw(std::string("\x16\x03\x01\x02\x00\x01", 6), true, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tls: connection closed during the handshake");
  // Nothing is sent and the socket stays open, so the 200 ms deadline ends the read. runHandshake
  // passes the stream's error on unchanged, without a "tls: " prefix.
  r = AnswerRaw("", false, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
}

}  // namespace
}  // namespace p2p
