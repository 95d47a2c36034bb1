/*
 * Exercises sessions in memory, with no sockets. Pair couples a client and a server and Pump
 * carries their output across until neither has more to say; other tests feed hand-built frames to
 * a lone session and decode its replies with Headers. Output and events are drained by the Take
 * calls, so a test that wants to see just the effect of one step empties them first. Together the
 * tests cover data transfer, flow control, the ways a stream can end, pings, GoAway, limits and
 * protocol violations.
 */
#include "p2p/yamux/session.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include <gtest/gtest.h>

namespace p2p::yamux {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The length field is passed separately from the payload, so a test can announce more bytes than
// it supplies, or use the field for a window, ping id or GoAway code.
std::vector<uint8_t> Frame(FrameType type, uint16_t fl, uint32_t id, uint32_t length,
                           std::string_view payload = {}) {
  std::vector<uint8_t> out;
  AppendHeader(out, Header{kVersion, type, fl, id, length});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Splits a byte string into frame headers (payloads skipped) for assertions on output.
std::vector<Header> Headers(const std::vector<uint8_t>& wire) {
  std::vector<Header> hs;
  for (size_t i = 0; i + kHeaderSize <= wire.size();) {
    auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(wire.data() + i, kHeaderSize));
    // Stops at a header that does not decode, so callers check the count as well as the contents.
    if (!h) break;
    hs.push_back(*h);
    // Data is the one frame type whose length counts bytes that follow; for the others the next
    // header starts right after.
    i += kHeaderSize + (h->type == FrameType::kData ? h->length : 0);
  }
  return hs;
}

// A client and a server session wired back to back.
struct Pair {
  // Default configs give both sides a 256 KiB window.
  explicit Pair(Config client_cfg = {}, Config server_cfg = {})
      : client(true, std::move(client_cfg)), server(false, std::move(server_cfg)) {}
  // Moves bytes both ways until both sides are quiet.
  void Pump() {
    // The bound turns an endless exchange of replies into a test failure rather than a hang.
    for (int i = 0; i < 1000; ++i) {
      // Both outputs are taken before either is fed, so each round is one trip in each direction
      // and replies travel in the next round.
      auto c = client.TakeOutput();
      auto s = server.TakeOutput();
      if (c.empty() && s.empty()) return;
      // A fatal assertion here returns from Pump only; the calling test carries on after it.
      ASSERT_TRUE(server.Feed(c));
      ASSERT_TRUE(client.Feed(s));
    }
    FAIL() << "sessions never went quiet";
  }
  Session client;
  Session server;
};

bool Contains(const std::vector<uint32_t>& v, uint32_t x) { return std::ranges::find(v, x) != v.end(); }

TEST(YamuxSession, OpenWriteReadBothWays) {
  Pair p;
  auto id = p.client.OpenStream();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(*p.client.OpenStream(), 3u);  // client ids are odd
  // A new stream starts with kInitialWindow of send window, so nothing has to arrive from the
  // server first.
  ASSERT_TRUE(p.client.Write(*id, Bytes("hello")));  // before the ACK
  p.Pump();
  EXPECT_TRUE(Contains(p.server.TakeEvents(), 0));
  // Streams are accepted in the order their SYNs arrived, and the empty queue then gives nullopt.
  EXPECT_EQ(p.server.AcceptStream(), 1u);
  EXPECT_EQ(p.server.AcceptStream(), 3u);
  EXPECT_EQ(p.server.AcceptStream(), std::nullopt);
  EXPECT_EQ(Text(p.server.Read(1, 100)), "hello");
  ASSERT_EQ(*p.server.Write(1, Bytes("world")), 5u);
  auto sid = p.server.OpenStream();
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, 2u);  // server ids are even
  p.Pump();
  EXPECT_TRUE(Contains(p.client.TakeEvents(), 1));
  // Reading 3 of 5 bytes passes the half-way mark and compacts the buffer; the next read must
  // still begin at "ld".
  EXPECT_EQ(Text(p.client.Read(1, 3)), "wor");
  EXPECT_EQ(Text(p.client.Read(1, 3)), "ld");
  EXPECT_EQ(p.client.AcceptStream(), 2u);
}

// A released stream keeps none of the peer's data: with its write side open it is reset
// and gone; after CloseWrite its buffer is freed, later data is dropped with its window
// given back, and the peer's FIN ends it.
TEST(YamuxSession, ReleasedStreamHoldsNoData) {
  for (bool write_closed : {false, true}) {
    SCOPED_TRACE(write_closed ? "write side closed" : "write side open");
    Pair p;
    uint32_t id = *p.client.OpenStream();
    // Exactly one window, so the single Write takes it whole and leaves the server's receive
    // window at zero.
    std::vector<uint8_t> data(kInitialWindow, 1);
    ASSERT_EQ(*p.client.Write(id, data), data.size());
    p.Pump();
    ASSERT_EQ(p.server.AcceptStream(), id);
    ASSERT_EQ(p.server.Readable(id), data.size());
    // Decides which path Release takes: without the FIN it resets the stream, with it the stream
    // stays until the peer ends it.
    if (write_closed) p.server.CloseWrite(id);
    p.server.Release(id);
    p.Pump();
    if (!write_closed) {
      EXPECT_EQ(p.server.StreamCount(), 0u);
      EXPECT_TRUE(p.client.IsReset(id));
      continue;
    }
    EXPECT_EQ(p.server.Readable(id), 0u);
    EXPECT_FALSE(p.client.IsReset(id));
    // Four windows more: each is dropped on arrival and its window given back.
    for (int i = 0; i < 4; i++) {
      // Accepting the full size proves that the window came back after the previous round. Each
      // round is 16 frames of 16 KiB, and the server grants 128 KiB after every eighth.
      ASSERT_EQ(*p.client.Write(id, data), data.size()) << i;
      p.Pump();
      EXPECT_EQ(p.server.Readable(id), 0u);
    }
    // The server has closed its side, but the peer's FIN is still due, so the stream remains.
    EXPECT_EQ(p.server.StreamCount(), 1u);
    p.client.CloseWrite(id);
    p.Pump();
    // The FIN completes the close with nothing buffered, and the stream is removed.
    EXPECT_EQ(p.server.StreamCount(), 0u);
  }
}

TEST(YamuxSession, FlowControlStopsAtTheWindowAndResumes) {
  Pair p;
  uint32_t id = *p.client.OpenStream();
  p.Pump();
  ASSERT_EQ(p.server.AcceptStream(), id);

  std::vector<uint8_t> data(1 << 20);
  // Each value is cut to a byte, giving a pattern that repeats every 256 bytes, so missing or
  // misplaced data can show in the final comparison.
  std::iota(data.begin(), data.end(), 0);
  size_t sent = *p.client.Write(id, data);
  // The write is cut to 262144 of the 1048576 bytes; the rest is offered again later.
  EXPECT_EQ(sent, kInitialWindow);
  EXPECT_EQ(p.client.SendWindow(id), 0u);
  // A closed window is a successful write of 0 bytes, not an error.
  EXPECT_EQ(*p.client.Write(id, std::span(data).subspan(sent)), 0u);  // window closed
  p.Pump();
  // A read below half the window does not reopen it.
  auto got = p.server.Read(id, 100 * 1024);
  p.Pump();
  // 100 KiB read is 102400 bytes, less than the 131072 needed for a grant.
  EXPECT_EQ(p.client.SendWindow(id), 0u);
  // Reading the rest does.
  p.client.TakeEvents();
  // Takes the 159744 bytes still buffered. Together with the first read that frees the whole
  // window, so a single update of 262144 follows.
  auto more = p.server.Read(id, kInitialWindow);
  got.insert(got.end(), more.begin(), more.end());
  p.Pump();
  EXPECT_TRUE(Contains(p.client.TakeEvents(), id));
  EXPECT_EQ(p.client.SendWindow(id), kInitialWindow);

  // Move the rest, reading as the server would.
  while (sent < data.size()) {
    // May accept 0 bytes while the window is shut; the reads below reopen it and the loop moves
    // on.
    auto n = p.client.Write(id, std::span(data).subspan(sent));
    ASSERT_TRUE(n);
    sent += *n;
    p.Pump();
    auto chunk = p.server.Read(id, 64 * 1024);
    got.insert(got.end(), chunk.begin(), chunk.end());
    p.Pump();
  }
  // FIN travels behind the data, so the server may still hold unread bytes when it arrives.
  p.client.CloseWrite(id);
  p.Pump();
  while (!p.server.ReadClosed(id)) {
    auto chunk = p.server.Read(id, 64 * 1024);
    // An empty read while ReadClosed is false would keep this loop spinning.
    ASSERT_FALSE(chunk.empty());
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(got, data);
}

TEST(YamuxSession, LargerWindowAnnouncedWithSynAndAck) {
  Config big;
  big.max_stream_window = 1 << 20;
  Pair p(big, big);
  uint32_t id = *p.client.OpenStream();
  // Taking the output also removes the SYN from the client's queue, which is why the same frame is
  // built by hand and fed to the server below.
  auto syn = Headers(p.client.TakeOutput());
  ASSERT_EQ(syn.size(), 1u);
  // The surplus over the initial window: 1048576 - 262144 = 786432.
  EXPECT_EQ(syn[0], (Header{0, FrameType::kWindowUpdate, flags::kSyn, id, (1 << 20) - kInitialWindow}));
  ASSERT_TRUE(p.server.Feed(Frame(FrameType::kWindowUpdate, flags::kSyn, id, syn[0].length)));
  // The stream starts at 262144 and the length on the SYN adds 786432, all before the server has
  // sent anything.
  EXPECT_EQ(p.server.SendWindow(id), 1u << 20);
  // Brings the server's ACK to the client, which raises the client's send window in the same way.
  p.Pump();
  EXPECT_EQ(p.client.SendWindow(id), 1u << 20);
  // The server accepts a full megabyte without a window update in between.
  std::vector<uint8_t> data(1 << 20, 7);
  EXPECT_EQ(*p.client.Write(id, data), data.size());
  p.Pump();
  EXPECT_EQ(p.server.Readable(id), data.size());
}

TEST(YamuxSession, HalfCloseBothWaysThenForgotten) {
  Pair p;
  uint32_t id = *p.client.OpenStream();
  ASSERT_TRUE(p.client.Write(id, Bytes("request")));
  p.client.CloseWrite(id);
  // Fails on the local FIN although the stream still exists and has window left.
  auto err = p.client.Write(id, Bytes("more"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "yamux: stream closed for writing");
  p.Pump();
  ASSERT_EQ(p.server.AcceptStream(), id);
  EXPECT_FALSE(p.server.ReadClosed(id));  // data still buffered
  // The FIN has already been received, so draining the buffer is what makes ReadClosed true.
  EXPECT_EQ(Text(p.server.Read(id, 100)), "request");
  EXPECT_TRUE(p.server.ReadClosed(id));
  ASSERT_TRUE(p.server.Write(id, Bytes("response")));  // the other direction stays open
  p.server.CloseWrite(id);
  EXPECT_EQ(p.server.StreamCount(), 0u);  // both sides closed, nothing unread
  p.Pump();
  EXPECT_TRUE(Contains(p.client.TakeEvents(), id));
  // Both sides have closed, but the unread response keeps the stream in the client's map.
  EXPECT_EQ(p.client.StreamCount(), 1u);  // until the response is read
  EXPECT_EQ(Text(p.client.Read(id, 100)), "response");
  EXPECT_TRUE(p.client.ReadClosed(id));
  EXPECT_EQ(p.client.StreamCount(), 0u);
  // The streams ended by FIN, so they are remembered with the reset flag off.
  EXPECT_FALSE(p.client.IsReset(id));
  EXPECT_FALSE(p.server.IsReset(id));
}

TEST(YamuxSession, ManyShortStreamsLeaveNothingBehind) {
  Pair p;
  // 5000 streams is well past the limits of 256 inbound and 1024 outbound, so a count that was not
  // lowered on removal would soon make opening fail.
  for (int i = 0; i < 5000; ++i) {
    uint32_t id = *p.client.OpenStream();
    ASSERT_TRUE(p.client.Write(id, Bytes("x")));
    p.client.CloseWrite(id);
    p.Pump();
    ASSERT_EQ(p.server.AcceptStream(), id);
    p.server.Read(id, 10);
    // Alternates the two ways to end the server's side: odd rounds finish with FIN, even rounds
    // with RST. Both must free the stream on each end.
    if (i % 2) {
      p.server.CloseWrite(id);
    } else {
      p.server.Reset(id);
    }
    p.Pump();
  }
  EXPECT_EQ(p.client.StreamCount(), 0u);
  EXPECT_EQ(p.server.StreamCount(), 0u);
  // The inbound limit counts open streams only, so more can still be opened.
  EXPECT_TRUE(p.client.OpenStream());
}

TEST(YamuxSession, ResetReachesThePeer) {
  Pair p;
  uint32_t id = *p.client.OpenStream();
  ASSERT_TRUE(p.client.Write(id, Bytes("partial")));
  p.Pump();
  ASSERT_EQ(p.server.AcceptStream(), id);
  // The server writes while the client resets: the data in flight is dropped quietly.
  ASSERT_TRUE(p.server.Write(id, Bytes("late")));
  // The server's "late" is queued but not yet delivered, so it reaches the client after the stream
  // is gone there.
  p.client.Reset(id);
  EXPECT_TRUE(p.client.IsReset(id));
  p.Pump();
  EXPECT_TRUE(Contains(p.server.TakeEvents(), id));
  EXPECT_TRUE(p.server.IsReset(id));
  EXPECT_TRUE(p.server.ReadClosed(id));
  EXPECT_TRUE(p.server.Read(id, 100).empty());  // unread data is gone with the reset
  auto w = p.server.Write(id, Bytes("x"));
  ASSERT_FALSE(w);
  // The stream is no longer in the map; Write picks this text over "stream closed" from the
  // remembered reset flag.
  EXPECT_EQ(w.error().Text(), "yamux: stream reset");
  EXPECT_EQ(p.server.StreamCount(), 0u);
  EXPECT_EQ(p.client.StreamCount(), 0u);
  // Data for a stream that was reset locally is expected traffic and must not fail the session.
  EXPECT_FALSE(p.client.Failure());
}

TEST(YamuxSession, PingAnsweredAndMeasured) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  Config cfg;
  // Captures t by reference, so changing t below moves the client's clock; t is declared before
  // the Pair and outlives it.
  cfg.now = [&] { return t; };
  Pair p(cfg);
  uint32_t ping = p.client.Ping();
  auto out = p.client.TakeOutput();
  ASSERT_TRUE(p.server.Feed(out));
  auto answer = p.server.TakeOutput();
  // The answer repeats the ping's id in the length field with ACK in place of SYN.
  EXPECT_EQ(answer, Frame(FrameType::kPing, flags::kAck, 0, ping));
  // Advanced between sending and answering, so the measured time is exactly 25ms with no real
  // waiting.
  t += 25ms;
  ASSERT_TRUE(p.client.Feed(answer));
  EXPECT_TRUE(Contains(p.client.TakeEvents(), 0));
  auto results = p.client.TakePingResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, ping);
  EXPECT_EQ(results[0].rtt, 25ms);
  // A repeated or unknown answer is ignored.
  ASSERT_TRUE(p.client.Feed(answer));
  // The first answer removed the pending entry and its result was already taken, so the repeat
  // leaves nothing.
  EXPECT_TRUE(p.client.TakePingResults().empty());
}

TEST(YamuxSession, GoAwayStopsNewStreamsOnly) {
  Pair p;
  uint32_t id = *p.client.OpenStream();
  p.Pump();
  ASSERT_EQ(p.server.AcceptStream(), id);
  // Queued but not yet delivered, so the server can still open a stream below.
  p.client.GoAway();
  EXPECT_TRUE(p.client.Closed());
  auto again = p.client.OpenStream();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "yamux: session shutdown");
  // The server's SYN crossing the GoAway is refused with RST.
  uint32_t sid = *p.server.OpenStream();
  // The GoAway and the server's SYN cross in the first round; the client's RST for that SYN
  // arrives in the second.
  p.Pump();
  EXPECT_EQ(p.server.RemoteGoAway(), GoAwayCode::kNormal);
  EXPECT_TRUE(p.server.Closed());
  EXPECT_TRUE(p.server.IsReset(sid));
  auto refused = p.server.OpenStream();
  ASSERT_FALSE(refused);
  // The side that received the GoAway gets a different error from the side that sent it.
  EXPECT_EQ(refused.error().Text(), "yamux: remote end is not accepting connections");
  // The open stream still carries data.
  ASSERT_TRUE(p.server.Write(id, Bytes("still here")));
  p.Pump();
  EXPECT_EQ(Text(p.client.Read(id, 100)), "still here");
}

// What js-libp2p sends right after the upgrade: a ping and a new stream with its first
// bytes, in one write.
TEST(YamuxSession, JsStyleOpening) {
  // A server session on its own, so the exact bytes and their split are under the test's control.
  Session server(false);
  auto wire = Concat({Frame(FrameType::kPing, flags::kSyn, 0, 42),
                      Frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0),
                      Frame(FrameType::kData, 0, 1, 20, "\x13/multistream/1.0.0\n")});
  // Byte by byte, to cover every split inside headers and payloads.
  for (uint8_t b : wire) ASSERT_TRUE(server.Feed(std::span(&b, 1)));
  auto hs = Headers(server.TakeOutput());
  // The Data frame draws no reply: 20 bytes are far too few for a window update.
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0], (Header{0, FrameType::kPing, flags::kAck, 0, 42}));
  // With the default window there is no surplus to announce, hence a length of 0.
  EXPECT_EQ(hs[1], (Header{0, FrameType::kWindowUpdate, flags::kAck, 1, 0}));
  EXPECT_EQ(server.AcceptStream(), 1u);
  EXPECT_EQ(Text(server.Read(1, 100)), "\x13/multistream/1.0.0\n");
}

TEST(YamuxSession, SynFloodBeyondTheLimitIsRefused) {
  Config cfg;
  cfg.max_inbound_streams = 256;
  Session server(false, cfg);
  std::vector<uint8_t> flood;
  // Odd ids from 1 to 599, which makes 300 SYNs.
  for (uint32_t id = 1; id < 2 * 300; id += 2) AppendHeader(flood, {0, FrameType::kWindowUpdate, flags::kSyn, id, 0});
  ASSERT_TRUE(server.Feed(flood));
  auto hs = Headers(server.TakeOutput());
  ASSERT_EQ(hs.size(), 300u);
  // Ids 1 to 511 fill the 256 places, and the 44 from 513 to 599 are refused.
  EXPECT_EQ(std::ranges::count_if(hs, [](const Header& h) { return h.flags == flags::kAck; }), 256);
  EXPECT_EQ(std::ranges::count_if(hs, [](const Header& h) { return h.flags == flags::kRst; }), 44);
  EXPECT_EQ(hs.back(), (Header{0, FrameType::kWindowUpdate, flags::kRst, 599, 0}));
  EXPECT_EQ(server.StreamCount(), 256u);
  // Data riding on a refused SYN is skipped and the session stays in step.
  ASSERT_TRUE(server.Feed(Concat({Frame(FrameType::kData, flags::kSyn, 601, 3, "abc"),
                                  Frame(FrameType::kPing, flags::kSyn, 0, 9)})));
  hs = Headers(server.TakeOutput());
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].flags, flags::kRst);
  // The ping is answered correctly only if "abc" was skipped; otherwise those bytes would have
  // been taken for the next header.
  EXPECT_EQ(hs[1], (Header{0, FrameType::kPing, flags::kAck, 0, 9}));
  // Once one stream is reset by the peer, a new one fits.
  ASSERT_TRUE(server.Feed(Frame(FrameType::kWindowUpdate, flags::kRst, 1, 0)));
  ASSERT_TRUE(server.Feed(Frame(FrameType::kWindowUpdate, flags::kSyn, 603, 0)));
  hs = Headers(server.TakeOutput());
  // The RST for stream 1 gets no reply, so the one frame is the ACK for 603, which took the freed
  // place.
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].flags, flags::kAck);
  EXPECT_FALSE(server.Failure());
}

// A frame carrying both FIN and RST ends a stream whose own side is already closed: the
// reset wins, and the stream is removed once, whether the frame is data or a window update.
TEST(YamuxSession, FinAndResetTogetherOnAHalfClosedStream) {
  for (FrameType type : {FrameType::kData, FrameType::kWindowUpdate}) {
    SCOPED_TRACE(static_cast<int>(type));
    Session server(false);
    ASSERT_TRUE(server.Feed(Frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0)));
    ASSERT_EQ(server.AcceptStream(), 1u);
    // With the local side closed, a FIN handled first would remove the stream as ended normally,
    // and the RST would then find nothing.
    server.CloseWrite(1);
    // Discards the ACK and FIN queued so far, leaving the ping's answer as the sole expected
    // output.
    server.TakeOutput();
    ASSERT_TRUE(server.Feed(Concat({Frame(type, flags::kFin | flags::kRst, 1, 0),
                                    Frame(FrameType::kPing, flags::kSyn, 0, 5)})));
    // Shows that the removal was recorded as a reset and not as a normal close.
    EXPECT_TRUE(server.IsReset(1));
    EXPECT_EQ(server.StreamCount(), 0u);
    EXPECT_EQ(Headers(server.TakeOutput()), (std::vector<Header>{{0, FrameType::kPing, flags::kAck, 0, 5}}));
    EXPECT_FALSE(server.Failure());
  }
}

TEST(YamuxSession, DataOnUnknownStreamIsDropped) {
  Session server(false);
  // Neither id was ever opened. The five payload bytes of the first frame are skipped and the
  // window update is ignored, which the answered ping confirms.
  ASSERT_TRUE(server.Feed(Concat({Frame(FrameType::kData, 0, 7, 5, "stale"),
                                  Frame(FrameType::kWindowUpdate, flags::kAck, 9, 100),
                                  Frame(FrameType::kPing, flags::kSyn, 0, 1)})));
  auto hs = Headers(server.TakeOutput());
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].type, FrameType::kPing);
  EXPECT_EQ(server.StreamCount(), 0u);
}

TEST(YamuxSession, HostileInputEndsTheSession) {
  auto syn1 = Frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string error;
  };
  // One frame of 200 KiB fits the 256 KiB window and two do not: after the first, 262144 - 204800
  // = 57344 bytes remain.
  const uint32_t over = 200 * 1024;
  // In each case the last frame is the bad one, and earlier frames only set up the state it needs.
  // Several Data frames announce a payload that is not supplied, because they must be rejected on
  // the header alone.
  const Case cases[] = {
      {"bad version", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: invalid protocol version 1"},
      {"bad type", {0, 9, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: invalid frame type 9"},
      {"data on stream 0", Frame(FrameType::kData, 0, 0, 1, "x"), "yamux: data frame on stream 0"},
      {"window update on stream 0", Frame(FrameType::kWindowUpdate, flags::kSyn, 0, 0),
       "yamux: window update frame on stream 0"},
      {"huge length on unknown stream", Frame(FrameType::kData, 0, 5, 0xffffffff),
       "yamux: data frame of 4294967295 bytes on stream 5 exceeds the window"},
      {"window overrun in one frame", Concat({syn1, Frame(FrameType::kData, 0, 1, kInitialWindow + 1)}),
       "yamux: data frame of 262145 bytes on stream 1 exceeds the window"},
      {"window overrun over two frames",
       Concat({syn1, Frame(FrameType::kData, 0, 1, over, std::string(over, 'a')),
               Frame(FrameType::kData, 0, 1, over)}),
       "yamux: receive window of stream 1 exceeded (204800 bytes sent, 57344 allowed)"},
      {"duplicate SYN", Concat({syn1, syn1}), "yamux: duplicate stream 1"},
      {"SYN with the server's parity", Frame(FrameType::kWindowUpdate, flags::kSyn, 2, 0),
       "yamux: invalid stream id 2 opened by the peer"},
      {"window overflow", Concat({syn1, Frame(FrameType::kWindowUpdate, 0, 1, 0xffffffff)}),
       "yamux: window update overflows the window of stream 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session server(false);
    auto st = server.Feed(c.wire);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    auto hs = Headers(server.TakeOutput());
    ASSERT_FALSE(hs.empty());
    // The GoAway comes last, and its length field carries the code.
    EXPECT_EQ(hs.back(), (Header{0, FrameType::kGoAway, 0, 0, 1}));  // protocol error
    EXPECT_TRUE(server.Closed());
    EXPECT_EQ(server.StreamCount(), 0u);
    // A leading ACK means that stream 1 was opened before the violation, so it must now read as
    // reset.
    if (hs.front().flags == flags::kAck) {
      EXPECT_TRUE(server.IsReset(1));
    }
    // The session stays failed and quiet.
    auto again = server.Feed(Frame(FrameType::kPing, flags::kSyn, 0, 1));
    ASSERT_FALSE(again);
    // A valid ping gets the original error back, not a new one.
    EXPECT_EQ(again.error().Text(), c.error);
    // The first TakeOutput emptied the queue, so this proves that neither a ping answer nor a
    // second GoAway was added.
    EXPECT_TRUE(server.TakeOutput().empty());
    EXPECT_FALSE(server.OpenStream());
  }
}

TEST(YamuxSession, OutboundLimitAndPeerGoAwayCode) {
  Config cfg;
  cfg.max_outbound_streams = 2;
  Session client(true, cfg);
  uint32_t a = *client.OpenStream();
  ASSERT_TRUE(client.OpenStream());
  auto third = client.OpenStream();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Text(), "yamux: too many open streams");
  // A stream that ends makes room again.
  client.Reset(a);
  // Reset lowered the outbound count from 2 to 1, so one more stream fits.
  EXPECT_TRUE(client.OpenStream());

  // A GoAway from the peer is a valid frame: it closes the session to new streams without failing
  // it.
  ASSERT_TRUE(client.Feed(Frame(FrameType::kGoAway, 0, 0, 2)));
  EXPECT_EQ(client.RemoteGoAway(), GoAwayCode::kInternalError);
  EXPECT_TRUE(client.Closed());
  EXPECT_FALSE(client.Failure());
  EXPECT_TRUE(Contains(client.TakeEvents(), 0));
}

TEST(YamuxSession, AbortResetsEveryStream) {
  Pair p;
  uint32_t a = *p.client.OpenStream();
  uint32_t b = *p.client.OpenStream();
  p.client.TakeEvents();
  p.client.Abort(core::Error("connection reset by peer"));
  // Opening streams raises no events, so these come from Abort: one for each stream and 0 for the
  // session.
  auto ev = p.client.TakeEvents();
  EXPECT_TRUE(Contains(ev, a) && Contains(ev, b) && Contains(ev, 0));
  EXPECT_TRUE(p.client.IsReset(a));
  // An unread, never finished stream also counts as closed for reading once it has been removed.
  EXPECT_TRUE(p.client.ReadClosed(b));
  auto w = p.client.Write(a, Bytes("x"));
  ASSERT_FALSE(w);
  // Write checks the session's failure before it looks up the stream, so the reason given to Abort
  // wins over "stream reset".
  EXPECT_EQ(w.error().Text(), "connection reset by peer");
}

}  // namespace
}  // namespace p2p::yamux
