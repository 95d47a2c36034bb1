// Two connections that pass their datagrams to each other in memory: the handshake with
// libp2p certificates, the peer ID check, streams, and what garbage does to a live
// connection.
#include "p2p/quic/connection.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "p2p/quic/packet.hpp"

namespace p2p::quic {
namespace {

using boost::asio::ip::make_address;

struct Wire {
  std::deque<std::pair<Bytes, udp::endpoint>> to_client, to_server;
};

struct Pair {
  udp::endpoint caddr{make_address("127.0.0.1"), 40001};
  udp::endpoint saddr{make_address("127.0.0.1"), 40002};
  crypto::KeyPair ckey = *crypto::KeyPair::GenerateEd25519();
  crypto::KeyPair skey = *crypto::KeyPair::GenerateEd25519();
  std::unique_ptr<Connection> client, server;
  Wire wire;
  Clock::time_point now = Clock::now();
  Limits limits;

  void Dial(const multiformats::PeerId& expected) {
    auto ccred = Credentials::Make(ckey);
    auto scred = Credentials::Make(skey);
    ASSERT_TRUE(ccred && scred);
    auto c = Connection::Client(*ccred, limits, caddr, saddr, expected, now);
    ASSERT_TRUE(c) << c.error().Text();
    client = std::move(*c);
    sc = *scred;
  }
  std::shared_ptr<const Credentials> sc;

  // Moves datagrams both ways until nothing moves; the server is made from the first.
  void Pump(int rounds = 50) {
    for (int i = 0; i < rounds; ++i) {
      bool moved = false;
      if (!client->Closed())
        (void)client->Flush(now, [&](ByteView d, const udp::endpoint&) { wire.to_server.emplace_back(Bytes(d.begin(), d.end()), caddr); });
      if (server && !server->Closed())
        (void)server->Flush(now, [&](ByteView d, const udp::endpoint&) { wire.to_client.emplace_back(Bytes(d.begin(), d.end()), saddr); });
      while (!wire.to_server.empty()) {
        auto d = std::move(wire.to_server.front());
        wire.to_server.pop_front();
        moved = true;
        if (!server) {
          ASSERT_TRUE(Connection::Acceptable(d.first));
          auto s = Connection::Server(sc, limits, saddr, caddr, d.first, now);
          ASSERT_TRUE(s) << s.error().Text();
          server = std::move(*s);
        }
        (void)server->Receive(d.first, caddr, now);
      }
      while (!wire.to_client.empty()) {
        auto d = std::move(wire.to_client.front());
        wire.to_client.pop_front();
        moved = true;
        (void)client->Receive(d.first, saddr, now);
      }
      now += std::chrono::milliseconds(1);
      if (!moved && i > 2) break;
    }
  }

  // Takes the server's first incoming stream once it is there and reads into `got` what
  // has arrived on it; sets `fin` at its end.
  void ServerReads(std::optional<std::int64_t>& sid, Bytes& got, bool& fin) {
    if (!sid) sid = server->AcceptStream();
    if (!sid) return;
    while (true) {
      auto r = server->Read(*sid, 100000);
      ASSERT_TRUE(r) << r.error().Text();
      if (!r->has_value()) return;
      if ((*r)->empty()) {
        fin = true;
        return;
      }
      got.insert(got.end(), (*r)->begin(), (*r)->end());
    }
  }
};

TEST(QuicConnection, HandshakeAuthenticatesBothSidesAndCarriesStreams) {
  Pair p;
  p.Dial(crypto::ToPeerId(p.skey.Public()));
  p.Pump();
  ASSERT_TRUE(p.client->HandshakeDone()) << (p.client->CloseError() ? p.client->CloseError()->Text() : "");
  ASSERT_TRUE(p.server->HandshakeDone());
  EXPECT_EQ(p.client->RemotePeer(), crypto::ToPeerId(p.skey.Public()));
  EXPECT_EQ(p.server->RemotePeer(), crypto::ToPeerId(p.ckey.Public()));

  // 600 KiB one way: more than a stream window and the unacknowledged limit, so flow
  // control and acknowledgements must both move it along.
  auto id = p.client->OpenStream();
  ASSERT_TRUE(id);
  Bytes data(600 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::size_t off = 0;
  Bytes got;
  std::optional<std::int64_t> sid;
  bool fin = false;
  for (int round = 0; round < 2000 && !fin; ++round) {
    if (off < data.size()) {
      auto n = p.client->Write(*id, ByteView(data).subspan(off));
      ASSERT_TRUE(n);
      off += *n;
      if (off == data.size()) p.client->CloseWrite(*id);
    }
    p.Pump(3);
    p.ServerReads(sid, got, fin);
  }
  EXPECT_TRUE(fin);
  EXPECT_EQ(got, data);
}

// Every chunk queued before CloseWrite goes out before the FIN, however many there are:
// one packet carries at most 16 of them, so more must take further packets and the FIN
// only the last (one case spans several packets per chunk batch).
TEST(QuicConnection, CloseWriteSendsEveryQueuedChunkBeforeTheEnd) {
  struct Case {
    std::size_t chunks, size;
  };
  for (const Case c : {Case{17, 10}, Case{20, 10}, Case{40, 10}, Case{40, 1000}}) {
    SCOPED_TRACE(testing::Message() << c.chunks << " chunks of " << c.size);
    Pair p;
    p.Dial(crypto::ToPeerId(p.skey.Public()));
    p.Pump();
    ASSERT_TRUE(p.client->HandshakeDone() && p.server->HandshakeDone());
    auto id = p.client->OpenStream();
    ASSERT_TRUE(id);
    Bytes sent;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      Bytes chunk(c.size, static_cast<std::uint8_t>(i + 1));
      auto n = p.client->Write(*id, chunk);
      ASSERT_TRUE(n && *n == chunk.size());
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    p.client->CloseWrite(*id);
    Bytes got;
    bool fin = false;
    std::optional<std::int64_t> sid;
    for (int round = 0; round < 100 && !fin; ++round) {
      p.Pump(3);
      p.ServerReads(sid, got, fin);
    }
    EXPECT_TRUE(fin) << "no end of stream";
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes differ";
  }
}

TEST(QuicConnection, WrongPeerIdEndsTheHandshakeWithAClearError) {
  Pair p;
  auto other = *crypto::KeyPair::GenerateEd25519();
  p.Dial(crypto::ToPeerId(other.Public()));
  p.Pump();
  EXPECT_FALSE(p.client->HandshakeDone());
  ASSERT_TRUE(p.client->Closed());
  EXPECT_NE(p.client->CloseError()->Text().find("peer id mismatch"), std::string::npos)
      << p.client->CloseError()->Text();
}

TEST(QuicConnection, GarbageDatagramsLeaveALiveConnectionAlone) {
  Pair p;
  p.Dial(crypto::ToPeerId(p.skey.Public()));
  p.Pump();
  ASSERT_TRUE(p.server->HandshakeDone());
  std::vector<Bytes> garbage = {Bytes(1, 0x40), Bytes(1200, 0xff), Bytes(50, 0x00)};
  Bytes shorthdr(60, 0x41);  // short header with a random connection ID
  garbage.push_back(shorthdr);
  for (auto& g : garbage) {
    EXPECT_FALSE(Connection::Acceptable(g));
    EXPECT_TRUE(p.server->Receive(g, p.caddr, p.now)) << "garbage ended the connection";
  }
  auto id = p.client->OpenStream();
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client->Write(*id, Bytes{1, 2, 3}));
  p.Pump();
  auto sid = p.server->AcceptStream();
  ASSERT_TRUE(sid);
  auto r = p.server->Read(*sid, 10);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, (Bytes{1, 2, 3}));
}

// The owner routes datagrams by our connection IDs and asks SameCids after each one:
// it must see every change the handshake makes (new IDs issued) and every altered list.
TEST(QuicConnection, SameCidsSeesEveryChangeOfTheIds) {
  Pair p;
  p.Dial(crypto::ToPeerId(p.skey.Public()));
  const auto client_first = p.client->Cids();
  EXPECT_TRUE(p.client->SameCids(client_first));
  p.Pump(1);
  ASSERT_TRUE(p.server);
  const auto server_first = p.server->Cids();
  EXPECT_TRUE(p.server->SameCids(server_first));
  p.Pump();
  ASSERT_TRUE(p.client->HandshakeDone() && p.server->HandshakeDone());
  for (auto* c : {p.client.get(), p.server.get()}) {
    const auto ids = c->Cids();
    const auto& first = c == p.client.get() ? client_first : server_first;
    ASSERT_NE(ids, first) << "the handshake issued no new connection IDs";
    EXPECT_FALSE(c->SameCids(first));
    EXPECT_TRUE(c->SameCids(ids));
    ASSERT_GE(ids.size(), 2u);
    auto fewer = ids;
    fewer.pop_back();
    auto more = ids;
    more.push_back(ids.front());
    auto first_altered = ids;
    first_altered.front()[0] ^= 1;
    auto last_altered = ids;
    last_altered.back().back() ^= 1;
    auto swapped = ids;
    std::swap(swapped.front(), swapped.back());
    for (const auto& wrong : {fewer, more, first_altered, last_altered, swapped, std::vector<std::string>{}})
      EXPECT_FALSE(c->SameCids(wrong));
  }
}

TEST(QuicConnection, SilentPeerEndsOnTheHandshakeTimeout) {
  Pair p;
  p.limits.handshake_timeout = std::chrono::milliseconds(2000);
  p.Dial(crypto::ToPeerId(p.skey.Public()));
  core::Status st;
  for (int i = 0; i < 1000 && st; ++i) {
    (void)p.client->Flush(p.now, [](ByteView, const udp::endpoint&) {});  // every packet lost
    p.now = std::max(p.now, p.client->Expiry());
    st = p.client->HandleExpiry(p.now);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "handshake did not complete in time");
}

TEST(QuicPacket, PeekNamesTheConnection) {
  Bytes s(30, 0);
  s[0] = 0x40;
  for (std::size_t i = 0; i < kCidLength; ++i) s[1 + i] = static_cast<std::uint8_t>(i);
  auto h = Peek(s);
  EXPECT_EQ(h.kind, PacketKind::kShort);
  EXPECT_EQ(h.dcid.size(), kCidLength);
  EXPECT_EQ(h.dcid[5], 5);
  EXPECT_EQ(Peek(Bytes{}).kind, PacketKind::kDrop);
  EXPECT_EQ(Peek(Bytes(5, 0x40)).kind, PacketKind::kDrop);  // shorter than its ID
  // A long header of an unknown version asks for Version Negotiation.
  Bytes vn = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 4, 1, 2, 3, 4, 2, 9, 9};
  vn.resize(1200);
  EXPECT_EQ(Peek(vn).kind, PacketKind::kVersionNegotiation);
  // Lengths past the end are refused.
  Bytes bad = {0xc0, 0, 0, 0, 1, 200, 1};
  EXPECT_EQ(Peek(bad).kind, PacketKind::kDrop);
}

}  // namespace
}  // namespace p2p::quic
