/*
 * Checks HTTP/3 framing: varints, SETTINGS and GOAWAY payloads, the incremental frame reader, and
 * the prefix that tells stream kinds apart. The reader tests build wire bytes with the encoders
 * and hand-written pieces, join them, and feed them in chunks of a chosen size, so results can be
 * shown not to depend on where the input is cut. Malformed input is mostly listed in tables that
 * pin the exact error text, so rewording an error message breaks these tests.
 */
#include "p2p/h3/frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace p2p::h3 {
namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(H3Varint, RfcExamplesAndRoundTrip) {
  // RFC 9000 A.1, including the 2-byte encoding of 37 that is longer than needed.
  struct Case {
    Bytes bytes;
    std::uint64_t value;
  };
  const Case cases[] = {
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
      {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
      {{0x7b, 0xbd}, 15293},
      {{0x25}, 37},
      {{0x40, 0x25}, 37},
  };
  for (const Case& c : cases) {
    auto v = ReadVarint(c.bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->length, c.bytes.size());
    // The first byte fixes the length, so dropping the last byte must give no result. For the
    // one-byte 37 this passes an empty view, which covers empty input too.
    EXPECT_FALSE(ReadVarint(ByteView(c.bytes).first(c.bytes.size() - 1))) << "a part is not a varint";
  }
  // Apart from 0 and the maximum, the values sit on both sides of each length step: 63 fits the 6
  // value bits of one byte and 64 needs two bytes, 16383 and 16384 split two from four, 2^30 - 1
  // and 2^30 split four from eight.
  for (std::uint64_t v : std::initializer_list<std::uint64_t>{0, 63, 64, 16383, 16384, (1ull << 30) - 1, 1ull << 30, kMaxVarint}) {
    Bytes out;
    AppendVarint(out, v);
    EXPECT_EQ(out.size(), VarintLength(v));
    auto back = ReadVarint(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, v);
  }
}

TEST(H3Settings, RoundTripAndRejects) {
  // 0x21 is a reserved identifier with no meaning, so comparing with `s` afterwards also shows
  // that unknown settings are kept, not dropped.
  Settings s{{setting::kQpackMaxTableCapacity, 0}, {setting::kEnableWebTransport, 1}, {0x21, 7}};
  Bytes frame = EncodeSettings(s);
  ASSERT_EQ(frame[0], frame_type::kSettings);
  // Skips one type byte and one length byte. Three pairs of at most 8 + 8 bytes take at most 48,
  // so the length stays below 64 and fits a one-byte varint; a longer list could need a larger
  // offset.
  auto back = DecodeSettings(ByteView(frame).subspan(2));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);

  struct Case {
    Bytes payload;
    const char* error;
  };
  // The duplicate is refused although its second value differs (0, then 5). The last two payloads
  // end early: one has an identifier without a value, the other a value whose first byte 0x40
  // announces two bytes.
  const Case cases[] = {
      {{0x01, 0x00, 0x01, 0x05}, "http3: duplicate setting 0x1"},
      {{0x02, 0x00}, "http3: HTTP/2 setting 0x2 in SETTINGS"},
      {{0x05, 0x00}, "http3: HTTP/2 setting 0x5 in SETTINGS"},
      {{0x01}, "http3: malformed SETTINGS frame"},
      {{0x01, 0x40}, "http3: malformed SETTINGS frame"},
  };
  for (const Case& c : cases) {
    auto r = DecodeSettings(c.payload);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(H3GoAway, Decode) {
  // 0x40 0x08 is 8 in a two-byte varint, so an encoding longer than needed is accepted here.
  EXPECT_EQ(DecodeGoAway(Bytes{0x40, 0x08}).value(), 8u);
  EXPECT_FALSE(DecodeGoAway(Bytes{}));
  // The id 4 is complete after one byte; the byte left over makes the payload invalid.
  EXPECT_FALSE(DecodeGoAway(Bytes{0x04, 0x00}));
}

// Collects what a reader gives for `in` fed in pieces of `chunk` bytes.
struct Read {
  std::vector<Frame> frames;
  std::optional<std::string> error;
};
// After each piece, Next is called until it gives an empty optional, meaning that it needs more
// input. The first error ends the run, and the frames read before it stay in the result.
Read ReadAll(FrameReader::Kind kind, ByteView in, std::size_t chunk) {
  FrameReader r(kind);
  Read out;
  for (std::size_t pos = 0; pos < in.size() || pos == 0; pos += chunk) {
    r.Feed(in.subspan(pos, std::min(chunk, in.size() - pos)));
    for (;;) {
      auto f = r.Next();
      if (!f) {
        out.error = f.error().Text();
        return out;
      }
      if (!*f) break;
      out.frames.push_back(std::move(**f));
    }
    // Matters when `chunk` is 0, as when a caller passes in.size() for empty input: `pos` would
    // stay 0 and the loop would not end.
    if (in.empty()) break;
  }
  return out;
}

// Joins consecutive DATA pieces (the reader may split a DATA frame where the input was split).
std::vector<Frame> JoinData(std::vector<Frame> frames) {
  std::vector<Frame> out;
  for (Frame& f : frames) {
    if (!out.empty() && f.type == frame_type::kData && out.back().type == frame_type::kData)
      out.back().payload.insert(out.back().payload.end(), f.payload.begin(), f.payload.end());
    else
      out.push_back(std::move(f));
  }
  return out;
}

TEST(H3FrameReader, RequestStreamInPieces) {
  Bytes headers(100, 0xaa), body(3000, 0xbb), trailers{0x00, 0x00};
  Bytes unknown(5000, 0xcc);
  // Six frames go in and three come out after JoinData: both unknown types are skipped and the
  // empty DATA frame adds nothing to the body. Type 0x1f * 7 + 0x21 is 250, which takes a two-byte
  // varint, so one-byte chunks also cut inside a frame type.
  Bytes stream = Cat({EncodeFrame(frame_type::kHeaders, headers), EncodeFrame(0x21, unknown),
                      EncodeFrame(frame_type::kData, body), EncodeFrame(frame_type::kData, {}),
                      EncodeFrame(0x1f * 7 + 0x21, {}), EncodeFrame(frame_type::kHeaders, trailers)});
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, stream.size()}) {
    Read r = ReadAll(FrameReader::Kind::kRequest, stream, chunk);
    ASSERT_FALSE(r.error) << *r.error;
    auto frames = JoinData(r.frames);
    ASSERT_EQ(frames.size(), 3u) << chunk;
    EXPECT_EQ(frames[0].type, frame_type::kHeaders);
    EXPECT_EQ(frames[0].payload, headers);
    EXPECT_EQ(frames[1].type, frame_type::kData);
    EXPECT_EQ(frames[1].payload, body);
    EXPECT_EQ(frames[2].payload, trailers);
  }
}

TEST(H3FrameReader, UnknownFramesAreNotBuffered) {
  FrameReader r(FrameReader::Kind::kRequest);
  Bytes header;
  AppendVarint(header, 0x3f);  // unknown frame type
  AppendVarint(header, 1u << 30);
  // The header promises 2^30 bytes but the loop supplies only 4 MiB, so the reader has to stay
  // inside this frame throughout. The length is far above kMaxFramePayload, which must therefore
  // not be applied to skipped types.
  r.Feed(header);
  Bytes junk(64 * 1024, 0);
  for (int i = 0; i < 64; ++i) {  // 4 MiB of an unknown frame, read in 64 KiB pieces
    r.Feed(junk);
    auto f = r.Next();
    ASSERT_TRUE(f);
    ASSERT_FALSE(*f);
    EXPECT_FALSE(r.AtFrameBoundary());
  }
}

TEST(H3FrameReader, ControlStream) {
  Bytes settings = EncodeSettings({{setting::kH3Datagram, 1}});
  Bytes stream = Cat({settings, EncodeFrame(0x21, Bytes{1, 2}), EncodeFrame(frame_type::kGoAway, Bytes{0x04}),
                      EncodeFrame(frame_type::kMaxPushId, Bytes{0x00})});
  // Chunks of 3 bytes cut across frame borders. The unknown 0x21 frame leaves no trace, so four
  // frames give three.
  Read r = ReadAll(FrameReader::Kind::kControl, stream, 3);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0].type, frame_type::kSettings);
  EXPECT_EQ(r.frames[1].type, frame_type::kGoAway);
  EXPECT_EQ(r.frames[2].type, frame_type::kMaxPushId);
}

TEST(H3FrameReader, RejectsTable) {
  using K = FrameReader::Kind;
  // A SETTINGS frame without entries still counts as the required first frame.
  Bytes settings = EncodeSettings({});
  Bytes headers = EncodeFrame(frame_type::kHeaders, Bytes{0, 0});
  Bytes data = EncodeFrame(frame_type::kData, Bytes{1});
  struct Case {
    K kind;
    Bytes in;
    const char* error;
  };
  // ReadAll stops at the first error, so whatever precedes the offending frame has to be valid. On
  // a request stream the second HEADERS after DATA is the trailer, and neither DATA nor HEADERS
  // may follow it. The raw bytes 0x40 0x41 are the two-byte varint 0x41, the WebTransport signal,
  // here placed after a HEADERS frame.
  const Case cases[] = {
      {K::kControl, data, "http3: first frame on the control stream is not SETTINGS"},
      {K::kControl, EncodeFrame(0x21, {}), "http3: first frame on the control stream is not SETTINGS"},
      {K::kControl, Cat({settings, settings}), "http3: second SETTINGS frame"},
      {K::kControl, Cat({settings, data}), "http3: DATA frame on the control stream"},
      {K::kControl, Cat({settings, headers}), "http3: HEADERS frame on the control stream"},
      {K::kControl, Cat({settings, EncodeFrame(frame_type::kPushPromise, Bytes{0})}),
       "http3: PUSH_PROMISE frame on the control stream"},
      {K::kControl, Cat({settings, EncodeFrame(0x06, Bytes(8, 0))}), "http3: HTTP/2 frame type 0x6"},
      {K::kControl, EncodeFrame(frame_type::kSettings, Bytes(kMaxFramePayload + 1, 0)),
       "http3: frame too long (SETTINGS, 16385 bytes)"},
      {K::kRequest, data, "http3: DATA frame before HEADERS"},
      {K::kRequest, Cat({headers, data, headers, data}), "http3: frame after the trailing HEADERS"},
      {K::kRequest, Cat({headers, data, headers, headers}), "http3: frame after the trailing HEADERS"},
      {K::kRequest, settings, "http3: SETTINGS frame on a request stream"},
      {K::kRequest, Cat({headers, EncodeFrame(frame_type::kGoAway, Bytes{0})}),
       "http3: GOAWAY frame on a request stream"},
      {K::kRequest, EncodeFrame(frame_type::kPushPromise, Bytes{0}), "http3: PUSH_PROMISE frame but no push was allowed"},
      {K::kRequest, Cat({headers, Bytes{0x40, 0x41, 0x00}}), "http3: WebTransport stream signal inside a request stream"},
      {K::kRequest, EncodeFrame(0x09, {}), "http3: HTTP/2 frame type 0x9"},
      {K::kRequest, EncodeFrame(frame_type::kHeaders, Bytes(20000, 0)), "http3: frame too long (HEADERS, 20000 bytes)"},
  };
  for (const Case& c : cases) {
    Read r = ReadAll(c.kind, c.in, c.in.size());
    ASSERT_TRUE(r.error) << c.error;
    EXPECT_EQ(*r.error, c.error);
  }
  // The error sticks.
  FrameReader r(K::kRequest);
  r.Feed(data);
  EXPECT_FALSE(r.Next());
  // A valid HEADERS frame after the failure must not revive the reader: Next has to repeat the
  // first error.
  r.Feed(headers);
  auto again = r.Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "http3: DATA frame before HEADERS");
}

TEST(H3StreamPrefix, Table) {
  struct Case {
    const char* name;
    Bytes in;
    // The direction decides how the same bytes are read: 0x01 opens a request on a bidirectional
    // stream but a push stream on a unidirectional one.
    bool bidi;
    StreamKind kind;
    std::uint64_t session_id;
    // Bytes the caller must skip. It is 0 for a request, whose first bytes already belong to a
    // frame. In "wt bidi, long id" the type takes 2 bytes and the id 256 takes 4, giving 6, and
    // the 9 after them is stream data.
    std::size_t consumed;
  };
  const Case cases[] = {
      {"request", {0x01, 0x10}, true, StreamKind::kRequest, 0, 0},
      {"request, unknown first frame", {0x21, 0x00}, true, StreamKind::kRequest, 0, 0},
      {"wt bidi", {0x40, 0x41, 0x04, 0xff}, true, StreamKind::kWebTransportBidi, 4, 3},
      {"wt bidi, long id", {0x40, 0x41, 0x80, 0x00, 0x01, 0x00, 9}, true, StreamKind::kWebTransportBidi, 256, 6},
      {"control", {0x00, 0x04}, false, StreamKind::kControl, 0, 1},
      {"push", {0x01}, false, StreamKind::kPush, 0, 1},
      {"encoder", {0x02}, false, StreamKind::kQpackEncoder, 0, 1},
      {"decoder", {0x03, 0x00}, false, StreamKind::kQpackDecoder, 0, 1},
      {"wt uni", {0x40, 0x54, 0x00, 'x'}, false, StreamKind::kWebTransportUni, 0, 3},
      {"reserved", {0x21}, false, StreamKind::kUnknown, 0, 1},
      {"unknown", {0x80, 0x00, 0x12, 0x34}, false, StreamKind::kUnknown, 0, 4},
  };
  for (const Case& c : cases) {
    auto p = ReadStreamPrefix(c.in, c.bidi);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    ASSERT_TRUE(*p) << c.name;
    EXPECT_EQ((*p)->kind, c.kind) << c.name;
    EXPECT_EQ((*p)->session_id, c.session_id) << c.name;
    EXPECT_EQ((*p)->consumed, c.consumed) << c.name;
    // Every shorter start asks for more, unless it is already complete.
    for (std::size_t n = 0; n < c.consumed; ++n) {
      auto part = ReadStreamPrefix(ByteView(c.in).first(n), c.bidi);
      ASSERT_TRUE(part) << c.name;
      EXPECT_FALSE(*part) << c.name << " with " << n << " bytes";
    }
  }
  // Client-initiated bidirectional stream ids are multiples of 4, because the two lowest bits hold
  // the initiator and the direction. 5 has the server bit set, and 2 below has the unidirectional
  // bit set.
  auto bad = ReadStreamPrefix(Bytes{0x40, 0x54, 0x05}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "http3: WebTransport session id 5 is not a client-initiated bidirectional stream");
  bad = ReadStreamPrefix(Bytes{0x40, 0x41, 0x02}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "http3: WebTransport session id 2 is not a client-initiated bidirectional stream");
  // No bytes at all is a request for more input, not an error.
  EXPECT_FALSE(*ReadStreamPrefix({}, true));
}

}  // namespace
}  // namespace p2p::h3
