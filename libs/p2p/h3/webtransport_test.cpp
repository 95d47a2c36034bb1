/*
 * Checks the WebTransport over HTTP/3 helpers on bytes in memory, with no network: the SETTINGS
 * exchange, the extended CONNECT request and its response, stream prefixes and session capsules.
 * Encoder output is mostly sent back through FrameReader and the matching decoder, so a test sees
 * what a peer would see. Pinned bytes and a hand-built field section cover what a round trip
 * cannot show, such as an encoder and a decoder that share one mistake. Rejections are mostly
 * tables that compare the whole error text, so rewording an error means updating its row here.
 */
#include "p2p/h3/webtransport.hpp"

#include <gtest/gtest.h>

#include <string>

namespace p2p::h3 {
namespace {

// Joins the parts in the order given and puts nothing between them, so lengths and type bytes have
// to be parts of their own.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The one frame in `bytes`, read as the start of a request stream.
Frame OnlyFrame(ByteView bytes, FrameReader::Kind kind) {
  FrameReader r(kind);
  r.Feed(bytes);
  auto f = r.Next();
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function must
  // return a Frame. A bad frame records a failure, an empty Frame goes back and the caller's own
  // checks still run.
  EXPECT_TRUE(f && *f) << (f ? "incomplete" : f.error().Text());
  // Next succeeding does not show that the input ended with the frame; this check is what notices
  // the start of another one behind it.
  EXPECT_TRUE(r.AtFrameBoundary());
  return f && *f ? **f : Frame{};
}

// Undoes a HEADERS frame in two steps, the framing first and then the field section inside it. On
// a decoding failure the list is empty, which no caller here accepts as a result.
std::vector<Field> HeadersOf(ByteView frame) {
  Frame f = OnlyFrame(frame, FrameReader::Kind::kRequest);
  EXPECT_EQ(f.type, frame_type::kHeaders);
  auto fields = DecodeFieldSection(f.payload);
  EXPECT_TRUE(fields) << fields.error().Text();
  return fields ? *fields : std::vector<Field>{};
}

// What the peer reads from our control stream.
Settings ReadControlStream(ByteView stream) {
  // The false says that the stream is unidirectional, so its type comes first. The consumed count
  // then tells where the frames begin: after one byte for a control stream, whose type 0x00 fits
  // in a single byte.
  auto prefix = ReadStreamPrefix(stream, false);
  EXPECT_TRUE(prefix && *prefix);
  EXPECT_EQ((*prefix)->kind, StreamKind::kControl);
  Frame f = OnlyFrame(stream.subspan((*prefix)->consumed), FrameReader::Kind::kControl);
  auto s = DecodeSettings(f.payload);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : Settings{};
}

// Compares the server's bytes exactly, since peers depend on the identifiers, then checks both
// sides through the decoder. The client's settings serve twice: valid from a client, refused when
// they are taken for a server's.
TEST(WebTransportSettings, OursAreWhatPeersLookFor) {
  // Pinned: QPACK 0s, our field section bound, extended CONNECT (server only),
  // H3_DATAGRAM, and both WebTransport settings (0x2b603742 and 0xc671706a).
  const Bytes server{0x00, 0x04, 0x1b, 0x01, 0x00, 0x06, 0x80, 0x00, 0x40, 0x00, 0x07, 0x00, 0x08, 0x01,
                     0x33, 0x01, 0xab, 0x60, 0x37, 0x42, 0x01, 0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a, 0x01};
  // The bytes read as stream type 0x00, frame type 0x04 and length 0x1b, which is the 27 bytes
  // that follow. The top two bits of an integer give its size: 0x80004000 is four bytes long and
  // holds 0x4000, or 16384, and 0xab603742 holds 0x2b603742.
  EXPECT_EQ(ServerSettings(), server);

  Settings client = ReadControlStream(ClientSettings());
  EXPECT_FALSE(client.contains(setting::kEnableConnectProtocol));
  EXPECT_TRUE(CheckPeerSettings(client, false));
  EXPECT_TRUE(CheckPeerSettings(ReadControlStream(ServerSettings()), true));
  // The flag says whether the peer is the server. Only a server has to announce extended CONNECT,
  // so the settings accepted above with false fail here with true, for that one reason.
  auto r = CheckPeerSettings(client, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "webtransport: peer does not support it (SETTINGS_ENABLE_CONNECT_PROTOCOL missing)");
}

// Either of the two WebTransport settings is enough, so peers that send one, the other or both
// must all pass. H3_DATAGRAM is required from both roles.
TEST(WebTransportSettings, PeerTable) {
  // What Chromium announces as a client: its QPACK table, the early switch and the newer limit.
  const Settings chromium{{setting::kQpackMaxTableCapacity, 65536}, {setting::kMaxFieldSectionSize, 262144},
                          {setting::kQpackBlockedStreams, 100},    {setting::kH3Datagram, 1},
                          {setting::kEnableWebTransport, 1},       {setting::kWebTransportMaxSessions, 1}};
  // What webtransport-go announces as a server: only the early switch.
  const Settings go_server{{setting::kEnableConnectProtocol, 1}, {setting::kH3Datagram, 1},
                           {setting::kEnableWebTransport, 1}};
  const Settings newer_only{{setting::kEnableConnectProtocol, 1}, {setting::kH3Datagram, 1},
                            {setting::kWebTransportMaxSessions, 4}};
  EXPECT_TRUE(CheckPeerSettings(chromium, false));
  EXPECT_TRUE(CheckPeerSettings(go_server, true));
  EXPECT_TRUE(CheckPeerSettings(newer_only, true));

  // missing holds just the part of the message in parentheses; the loop adds the fixed text around
  // it.
  struct Case {
    Settings peer;
    bool server;
    const char* missing;
  };
  // A setting that is present with value 0 counts as missing, as in the second and fourth rows.
  // The last row would pass for a client and fails only because server is true.
  const Case cases[] = {
      {{}, false, "SETTINGS_H3_DATAGRAM missing"},
      {{{setting::kH3Datagram, 0}, {setting::kEnableWebTransport, 1}}, false, "SETTINGS_H3_DATAGRAM missing"},
      {{{setting::kH3Datagram, 1}}, false, "SETTINGS_ENABLE_WEBTRANSPORT and SETTINGS_WEBTRANSPORT_MAX_SESSIONS missing"},
      {{{setting::kH3Datagram, 1}, {setting::kEnableWebTransport, 0}, {setting::kWebTransportMaxSessions, 0}},
       false,
       "SETTINGS_ENABLE_WEBTRANSPORT and SETTINGS_WEBTRANSPORT_MAX_SESSIONS missing"},
      {{{setting::kH3Datagram, 1}, {setting::kEnableWebTransport, 1}}, true, "SETTINGS_ENABLE_CONNECT_PROTOCOL missing"},
  };
  for (const Case& c : cases) {
    auto r = CheckPeerSettings(c.peer, c.server);
    ASSERT_FALSE(r) << c.missing;
    EXPECT_EQ(r.error().Text(), std::string("webtransport: peer does not support it (") + c.missing + ")");
  }
}

TEST(WebTransportConnect, OurRequestParses) {
  // Only the authority is given, so this also pins the default path and shows that no origin field
  // is sent unless one is asked for.
  auto fields = HeadersOf(ConnectRequest("127.0.0.1:4433"));
  EXPECT_EQ(fields, (std::vector<Field>{{":method", "CONNECT"},
                                        {":protocol", "webtransport"},
                                        {":scheme", "https"},
                                        {":authority", "127.0.0.1:4433"},
                                        {":path", "/.well-known/libp2p-webtransport?type=noise"},
                                        {"sec-webtransport-http3-draft02", "1"}}));
  auto info = ParseConnectRequest(fields);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->authority, "127.0.0.1:4433");
  EXPECT_EQ(info->path, kLibp2pPath);
  EXPECT_FALSE(info->origin);

  // The bracketed IPv6 authority has colons of its own and must still parse. origin is optional,
  // so the absent one above and this one can be told apart.
  info = ParseConnectRequest(HeadersOf(ConnectRequest("[::1]:1", "/x", "https://example.com")));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->origin, "https://example.com");
}

// A CONNECT as a browser's encoder writes it: Chromium's field order, every string
// Huffman-coded, names from the static table where it has them, and integers that
// continue past their prefix.
TEST(WebTransportConnect, BrowserStyleRequest) {
  Bytes authority = HuffmanEncode("localhost:4433");
  Bytes path = HuffmanEncode("/.well-known/libp2p-webtransport?type=noise");
  Bytes protocol_name = HuffmanEncode(":protocol");
  Bytes protocol = HuffmanEncode("webtransport");
  Bytes draft_name = HuffmanEncode("sec-webtransport-http3-draft02");
  Bytes origin = HuffmanEncode("http://localhost:8000");
  Bytes agent = HuffmanEncode("Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/131.0.0.0");
  // Puts a pattern and a small number into one byte. The number must fit in the bits that the
  // pattern leaves clear, or it would change the pattern itself.
  auto h = [](std::uint8_t first, std::size_t n) { return Bytes{static_cast<std::uint8_t>(first | n)}; };
  // A literal name, Huffman-coded: 001 N=0 H=1 and a 3-bit length prefix.
  auto huffman_name = [](const Bytes& name) {
    // Three bits hold lengths up to 6; the value 7 means that the rest follows in the next byte. A
    // 10-byte name gives 0x2f, 0x03. One extra byte is enough only while the rest stays below 128.
    Bytes out = name.size() < 7 ? Bytes{static_cast<std::uint8_t>(0x28 | name.size())}
                                : Bytes{0x2f, static_cast<std::uint8_t>(name.size() - 7)};
    out.insert(out.end(), name.begin(), name.end());
    return out;
  };
  // A string length has seven bits beside the Huffman bit 0x80, and 127 would announce a
  // continuation byte that h does not write. These are the two longest inputs, so they are checked
  // before the section is built.
  ASSERT_LT(path.size(), 127u);
  ASSERT_LT(agent.size(), 127u);
  // The two zero bytes are the section prefix, which says that the dynamic table is not used. 0x50
  // and 0x5f start a field whose name comes from the static table by a 4-bit index: 0 and 1 fit
  // directly, while 90 is written as 15 and then 75. The value "1" is the exception to the Huffman
  // coding, with a plain length byte 0x01.
  Bytes section = Cat({
      Bytes{0x00, 0x00},
      Bytes{0xd7},  // :scheme https
      Bytes{0xcf},  // :method CONNECT
      h(0x50, 0), h(0x80, authority.size()), authority,
      h(0x50, 1), h(0x80, path.size()), path,
      huffman_name(protocol_name), h(0x80, protocol.size()), protocol,
      huffman_name(draft_name), Bytes{0x01}, Str("1"),
      Bytes{0x5f, 90 - 15}, h(0x80, origin.size()), origin,
      Bytes{0x5f, 95 - 15}, h(0x80, agent.size()), agent,
  });
  auto fields = DecodeFieldSection(section);
  ASSERT_TRUE(fields) << fields.error().Text();
  // Checked before indexing. The order is that of the section, so 4 and 5 are the two fields with
  // literal names and 7 is the one named by index 95, which shows that the continued index was
  // added up correctly.
  ASSERT_EQ(fields->size(), 8u);
  EXPECT_EQ((*fields)[4], (Field{":protocol", "webtransport"}));
  EXPECT_EQ((*fields)[5], (Field{"sec-webtransport-http3-draft02", "1"}));
  EXPECT_EQ((*fields)[7].name, "user-agent");
  auto info = ParseConnectRequest(*fields);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->authority, "localhost:4433");
  EXPECT_EQ(info->path, kLibp2pPath);
  EXPECT_EQ(info->origin, "http://localhost:8000");
}

// Every row except the empty one is the valid request with a single change, so the error can only
// come from that change.
TEST(WebTransportConnect, RequestRejectsTable) {
  const std::vector<Field> good{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
                                {":authority", "a:1"},  {":path", "/p"},                {"origin", "o"}};
  // The helpers copy good and leave it untouched, so rows do not affect each other. Index 5 is the
  // only regular header, and replacing it with a pseudo-header keeps all pseudo-headers in front;
  // that way the duplicate and unexpected errors are reached and not the ordering one.
  auto with = [&](std::size_t i, Field f) {
    auto v = good;
    v[i] = std::move(f);
    return v;
  };
  auto without = [&](std::size_t i) {
    auto v = good;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
  };
  auto plus = [&](Field f) {
    auto v = good;
    v.push_back(std::move(f));
    return v;
  };
  struct Case {
    std::vector<Field> fields;
    const char* error;
  };
  // The :foo row is appended behind origin and is unknown as well as late. The expected text shows
  // that the order is checked before the name.
  const Case cases[] = {
      {with(0, {":method", "GET"}), "webtransport CONNECT: :method is GET, not CONNECT"},
      {with(1, {":protocol", "websocket"}), "webtransport CONNECT: :protocol is websocket, not webtransport"},
      {with(2, {":scheme", "http"}), "webtransport CONNECT: :scheme is http, not https"},
      {with(3, {":authority", ""}), "webtransport CONNECT: empty :authority"},
      {with(4, {":path", ""}), "webtransport CONNECT: empty :path"},
      {without(1), "webtransport CONNECT: missing :protocol"},
      {without(4), "webtransport CONNECT: missing :path"},
      {with(5, {":path", "/q"}), "webtransport CONNECT: duplicate :path"},
      {with(5, {":status", "200"}), "webtransport CONNECT: unexpected pseudo-header :status"},
      {with(5, {"Origin", "o"}), "webtransport CONNECT: invalid header name \"Origin\""},
      {with(5, {"", "o"}), "webtransport CONNECT: invalid header name \"\""},
      {with(5, {"x", "a\r\nb"}), "webtransport CONNECT: invalid value of header x"},
      {with(5, {"connection", "close"}), "webtransport CONNECT: connection-specific header connection"},
      {with(5, {"te", "gzip"}), "webtransport CONNECT: connection-specific header te"},
      {plus({":foo", "1"}), "webtransport CONNECT: pseudo-header :foo after regular headers"},
      {{}, "webtransport CONNECT: missing :method"},
  };
  for (const Case& c : cases) {
    auto r = ParseConnectRequest(c.fields);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // te is refused for its value and not its name: "trailers" passes where "gzip" failed above.
  EXPECT_TRUE(ParseConnectRequest(plus({"te", "trailers"})));
}

// The draft header goes out with a 200 but not with a 404, and the reader does not insist on it:
// the 204 row has none and is accepted.
TEST(WebTransportConnect, Response) {
  auto ok = HeadersOf(ConnectResponse(200));
  EXPECT_EQ(ok, (std::vector<Field>{{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}}));
  EXPECT_TRUE(CheckConnectResponse(ok));
  EXPECT_EQ(HeadersOf(ConnectResponse(404)), (std::vector<Field>{{":status", "404"}}));

  struct Case {
    std::vector<Field> fields;
    const char* error;  // nullptr: accepted
  };
  // A well-formed status outside the 2xx range is a refusal that reports the code, redirects
  // included. A malformed one is a different error: "20" is too short, "2x0" is not a number and
  // "099" has three digits but is below 100.
  const Case cases[] = {
      {{{":status", "204"}, {"server", "x"}}, nullptr},
      {{{":status", "404"}}, "webtransport CONNECT refused: HTTP 404"},
      {{{":status", "429"}, {"retry-after", "1"}}, "webtransport CONNECT refused: HTTP 429"},
      {{{":status", "301"}, {"location", "/"}}, "webtransport CONNECT refused: HTTP 301"},
      {{}, "webtransport CONNECT: missing :status"},
      {{{":status", "200"}, {":status", "200"}}, "webtransport CONNECT: duplicate :status"},
      {{{":status", "20"}}, "webtransport CONNECT: invalid :status \"20\""},
      {{{":status", "2x0"}}, "webtransport CONNECT: invalid :status \"2x0\""},
      {{{":status", "099"}}, "webtransport CONNECT: invalid :status \"099\""},
      {{{":status", "200"}, {":path", "/"}}, "webtransport CONNECT: unexpected pseudo-header :path"},
      {{{"server", "x"}, {":status", "200"}}, "webtransport CONNECT: pseudo-header :status after regular headers"},
      {{{":status", "200"}, {"Server", "x"}}, "webtransport CONNECT: invalid header name \"Server\""},
  };
  for (const Case& c : cases) {
    auto r = CheckConnectResponse(c.fields);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// The markers 0x41 and 0x54 are above 63, the most a one-byte integer holds, so each takes two
// bytes: 0x40, 0x41 and 0x40, 0x54. The session id follows.
TEST(WebTransportStreams, PrefixesReadBack) {
  EXPECT_EQ(BidiStreamPrefix(0), (Bytes{0x40, 0x41, 0x00}));
  EXPECT_EQ(UniStreamPrefix(4), (Bytes{0x40, 0x54, 0x04}));
  // The ids 0 and 8 take one byte and 2^40 takes eight, so consumed has to follow the real length
  // of the id.
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{8}, std::uint64_t{1} << 40}) {
    Bytes bidi = Cat({BidiStreamPrefix(id), Str("hello")});
    auto p = ReadStreamPrefix(bidi, true);
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->kind, StreamKind::kWebTransportBidi);
    EXPECT_EQ((*p)->session_id, id);
    // The prefix must stop right before the payload: what remains is the 5 bytes of "hello".
    EXPECT_EQ(bidi.size() - (*p)->consumed, 5u);
    Bytes uni = UniStreamPrefix(id);
    p = ReadStreamPrefix(uni, false);
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->kind, StreamKind::kWebTransportUni);
    EXPECT_EQ((*p)->session_id, id);
    EXPECT_EQ((*p)->consumed, uni.size());
  }
}

// Capsules form a byte stream of their own inside the DATA frames, so there are two readers, one
// feeding the other. The 3000-byte capsule of type 0x00 is unknown to the reader and must be
// skipped, which leaves two of the three capsules.
TEST(WebTransportCapsules, CloseThroughDataFrames) {
  Bytes stream = Cat({ConnectResponse(200), EncodeFrame(frame_type::kData, EncodeCapsule(0x00, Bytes(3000, 1))),
                      EncodeFrame(frame_type::kData, EncodeCapsule(capsule_type::kDrainWebTransportSession, {})),
                      CloseSessionData(0x01020304, "bye")});
  // One byte at a time splits every header and integer, 100 splits the large payload, and the full
  // size delivers everything in one Feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, stream.size()}) {
    FrameReader frames(FrameReader::Kind::kRequest);
    CapsuleReader capsules;
    std::vector<Capsule> got;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      frames.Feed(ByteView(stream).subspan(pos, std::min(chunk, stream.size() - pos)));
      // One Feed can complete several frames, and one payload several capsules, so both readers
      // are drained until they return an empty optional. That means more input is needed and is
      // not an error.
      for (;;) {
        auto f = frames.Next();
        ASSERT_TRUE(f) << f.error().Text();
        if (!*f) break;
        if ((*f)->type != frame_type::kData) continue;
        capsules.Feed((*f)->payload);
        for (;;) {
          auto c = capsules.Next();
          ASSERT_TRUE(c) << c.error().Text();
          if (!*c) break;
          got.push_back(std::move(**c));
        }
      }
    }
    ASSERT_EQ(got.size(), 2u) << chunk;
    EXPECT_EQ(got[0].type, capsule_type::kDrainWebTransportSession);
    EXPECT_EQ(got[1].type, capsule_type::kCloseWebTransportSession);
    auto close = ParseCloseSession(got[1].payload);
    ASSERT_TRUE(close) << close.error().Text();
    // The four bytes of the code all differ, so a writer and a reader that disagree on byte order
    // would be noticed.
    EXPECT_EQ(close->code, 0x01020304u);
    EXPECT_EQ(close->message, "bye");
  }
}

TEST(WebTransportCapsules, Rejects) {
  // Three bytes cannot hold the 4-byte code that a close payload starts with.
  auto r = ParseCloseSession(Bytes{0, 0, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "webtransport: malformed CLOSE_WEBTRANSPORT_SESSION capsule");
  // The payload is 4 bytes of code and 1025 of message, one more than the limit of 1024.
  r = ParseCloseSession(Bytes(4 + kMaxCloseMessage + 1, 'm'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "webtransport: session close message longer than 1024 bytes");
  // Our own close cuts a long message to what the peer accepts.
  CapsuleReader c;
  FrameReader fr(FrameReader::Kind::kRequest);
  fr.Feed(Cat({ConnectResponse(200), CloseSessionData(7, std::string(5000, 'm'))}));
  (void)fr.Next();
  // The first frame, dropped above, is the response's HEADERS; the capsule is in the second.
  auto data = fr.Next();
  ASSERT_TRUE(data && *data);
  c.Feed((*data)->payload);
  auto capsule = c.Next();
  ASSERT_TRUE(capsule && *capsule);
  EXPECT_EQ(ParseCloseSession((*capsule)->payload)->message.size(), kMaxCloseMessage);

  CapsuleReader big;
  big.Feed(EncodeCapsule(capsule_type::kCloseWebTransportSession, Bytes(kMaxCapsulePayload + 1, 0)));
  auto e = big.Next();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "webtransport: capsule too long (4097 bytes)");
  // This capsule is valid on its own, so a failure here can only come from the earlier error.
  big.Feed(EncodeCapsule(capsule_type::kDrainWebTransportSession, {}));
  EXPECT_FALSE(big.Next()) << "the error sticks";
}

}  // namespace
}  // namespace p2p::h3
