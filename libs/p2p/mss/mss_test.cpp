/*
 * Checks protocol negotiation by playing the socket in memory: what one side returns from
 * TakeOutput goes into the other side's Feed until the exchange is done or fails. The round trips
 * run a real Dialer against a real Listener and vary how the bytes are split, while the garbage
 * and list tests mostly feed one side hand-written wire bytes and compare exact error texts or
 * results. Errors are final, so the table tests build a new object for each case.
 */
#include "p2p/mss/mss.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace p2p::mss {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Feeds `bytes` in two pieces split at `at` (clamped).
template <class Side>
core::Status FeedSplit(Side& side, const std::vector<uint8_t>& bytes, size_t at) {
  // Callers let the split run past the end of shorter messages, where first() would be out of
  // range. After clamping, one of the two pieces may be empty, so Feed has to accept an empty
  // span.
  at = std::min(at, bytes.size());
  std::span<const uint8_t> all(bytes);
  if (auto st = side.Feed(all.first(at)); !st) return st;
  return side.Feed(all.subspan(at));
}

TEST(MssWire, MessagesAreVarintLengthTextNewline) {
  std::vector<uint8_t> out;
  AppendMessage(out, "na");
  // The length counts the newline but not itself: two letters and a newline make 3.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x03, 'n', 'a', '\n'}));
  Dialer d({"/noise"});
  // A new dialer queues its header and first proposal together, without waiting for the listener.
  // The header is 18 characters and a newline, 19 or 0x13.
  EXPECT_EQ(Text(d.TakeOutput()), "\x13/multistream/1.0.0\n\x07/noise\n");
  // A message of 200 bytes needs a two-byte length.
  out.clear();
  AppendMessage(out, std::string(199, 'x'));
  ASSERT_EQ(out.size(), 202u);
  // With the newline the text is 200 = 128 + 72 bytes. The first length byte holds the low seven
  // bits, 72, with the continuation bit set (0xc8), the second holds 1, so the total is 2 + 200.
  EXPECT_EQ(out[0], 0xc8);
  EXPECT_EQ(out[1], 0x01);
}

// Dialer and listener talking through every split of each direction's bytes, with
// application bytes pipelined behind the proposal and behind the acceptance.
TEST(MssRoundTrip, EverySplitPosition) {
  const std::vector<std::string> dial_protos = {"/tls/1.0.0", "/noise"};
  const std::vector<std::string> listen_protos = {"/noise", "/yamux/1.0.0"};
  // Reference conversation to learn the lengths.
  size_t max_len = 0;
  {
    Dialer d(dial_protos);
    Listener l(listen_protos);
    // The sum plus 64 spare exceeds the longest buffer fed below, so the last splits put
    // everything in the first piece.
    max_len = d.TakeOutput().size() + l.TakeOutput().size() + 64;
  }
  for (size_t at = 0; at <= max_len; ++at) {
    SCOPED_TRACE(at);
    Dialer d(dial_protos);
    Listener l(listen_protos);
    auto to_listener = d.TakeOutput();
    auto to_dialer = l.TakeOutput();
    ASSERT_TRUE(FeedSplit(l, to_listener, at));
    auto more = l.TakeOutput();  // "na" for /tls/1.0.0
    to_dialer.insert(to_dialer.end(), more.begin(), more.end());
    ASSERT_TRUE(FeedSplit(d, to_dialer, at));
    ASSERT_FALSE(d.Done());
    // Second proposal plus the first application bytes in one write.
    auto second = d.TakeOutput();
    auto app = Bytes("client hello");
    // The listener must stop reading right behind the proposal it accepts and hand on the rest
    // untouched, wherever the split falls.
    second.insert(second.end(), app.begin(), app.end());
    ASSERT_TRUE(FeedSplit(l, second, at));
    ASSERT_TRUE(l.Done());
    EXPECT_EQ(l.Selected(), "/noise");
    EXPECT_EQ(Text(l.TakeRemainder()), "client hello");
    auto accept = l.TakeOutput();
    auto reply = Bytes("server hello");
    accept.insert(accept.end(), reply.begin(), reply.end());
    ASSERT_TRUE(FeedSplit(d, accept, at));
    ASSERT_TRUE(d.Done());
    EXPECT_EQ(d.Selected(), "/noise");
    EXPECT_EQ(Text(d.TakeRemainder()), "server hello");
  }
}

TEST(MssRoundTrip, ByteByByte) {
  Dialer d({"/a", "/b", "/c"});
  Listener l({"/c"});
  // Three rounds are enough: /a and /b are refused, /c is accepted. The cap of ten turns a stalled
  // exchange into a failed expectation instead of a hang.
  for (int round = 0; round < 10 && !(d.Done() && l.Done()); ++round) {
    for (uint8_t b : d.TakeOutput()) ASSERT_TRUE(l.Feed(std::span(&b, 1)));
    for (uint8_t b : l.TakeOutput()) ASSERT_TRUE(d.Feed(std::span(&b, 1)));
  }
  EXPECT_TRUE(d.Done());
  EXPECT_TRUE(l.Done());
  EXPECT_EQ(d.Selected(), "/c");
  EXPECT_EQ(l.Selected(), "/c");
  EXPECT_TRUE(d.TakeRemainder().empty());
}

TEST(MssRoundTrip, AllRefused) {
  Dialer d({"/a", "/b"});
  Listener l({"/c"});
  core::Status st;
  // The default Status is success, so the loop runs until the dialer has no proposal left. Only
  // the dialer fails; to the listener a refusal is no error.
  for (int round = 0; round < 10 && st; ++round) {
    ASSERT_TRUE(l.Feed(d.TakeOutput()));
    st = d.Feed(l.TakeOutput());
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to negotiate protocol: protocols not supported");
  EXPECT_FALSE(d.Done());
  // The error sticks.
  auto again = d.Feed(Bytes("\x03na\n"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), st.error().Text());
}

TEST(MssList, ListBeforeProposalAndAlone) {
  {
    Dialer d({});
    d.RequestList();
    Listener l({"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"});
    ASSERT_TRUE(l.Feed(d.TakeOutput()));
    ASSERT_TRUE(d.Feed(l.TakeOutput()));
    EXPECT_TRUE(d.Done());
    ASSERT_TRUE(d.Listed());
    EXPECT_EQ(*d.Listed(), (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}));
    // Answering a list request selects nothing, so the listener is not done although the dialer,
    // having no proposals, is.
    EXPECT_FALSE(l.Done());
  }
  {
    Dialer d({"/x", "/ipfs/ping/1.0.0"});
    d.RequestList();
    Listener l({"/ipfs/ping/1.0.0"});
    for (int round = 0; round < 5 && !d.Done(); ++round) {
      ASSERT_TRUE(l.Feed(d.TakeOutput()));
      ASSERT_TRUE(d.Feed(l.TakeOutput()));
    }
    ASSERT_TRUE(d.Done());
    EXPECT_EQ(d.Selected(), "/ipfs/ping/1.0.0");
    EXPECT_EQ(*d.Listed(), std::vector<std::string>{"/ipfs/ping/1.0.0"});
  }
  {
    // A listener without protocols answers with an empty message.
    Dialer d({});
    d.RequestList();
    Listener l({});
    ASSERT_TRUE(l.Feed(d.TakeOutput()));
    ASSERT_TRUE(d.Feed(l.TakeOutput()));
    EXPECT_TRUE(d.Done());
    EXPECT_TRUE(d.Listed()->empty());
  }
}

TEST(MssList, ListAnswerBytes) {
  // The listener's answer is one message holding one message per protocol.
  Listener l({"/a", "/bc"});
  l.TakeOutput();
  ASSERT_TRUE(l.Feed(Bytes("\x13/multistream/1.0.0\n\x03ls\n")));
  // The outer length 9 covers both inner messages with their length bytes: 4 for /a and 5 for /bc.
  EXPECT_EQ(Text(l.TakeOutput()), std::string("\x09\x03/a\n\x04/bc\n"));
}

std::string Header() { return "\x13/multistream/1.0.0\n"; }

TEST(MssGarbage, ListenerRejects) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  std::string many = Header();
  for (int i = 0; i < 40; ++i) many += "\x03/x\n";
  // Lengths are judged before the body arrives: 0x81 0x08 is 1 + 8 * 128 = 1025, one over the
  // limit, and fails with no text behind it. 0x83 0x00 spells 3 in two bytes where one would do.
  // Inputs holding a zero byte pass their size explicitly, since a C string would end there.
  const Case cases[] = {
      {"wrong header", std::string("\x13/multistream/2.0.0\n"),
       "failed to negotiate protocol: unexpected header \"/multistream/2.0.0\""},
      {"text without length", "\x05hello world",
       "failed to negotiate protocol: message without trailing newline"},
      {"oversized length", std::string("\xff\xff\xff\xff\x0f"),
       "failed to negotiate protocol: message too long (limit 1024 bytes)"},
      {"just over the limit", std::string("\x81\x08"),
       "failed to negotiate protocol: message too long (limit 1024 bytes)"},
      {"endless varint", std::string(12, '\x80'),
       "failed to negotiate protocol: invalid message length"},
      {"non-minimal varint", std::string("\x83\x00na\n", 5),
       "failed to negotiate protocol: invalid message length"},
      {"empty message", std::string("\x00", 1),
       "failed to negotiate protocol: message without trailing newline"},
      {"no newline", Header() + "\x03/ab", "failed to negotiate protocol: message without trailing newline"},
      {"endless proposals", many, "failed to negotiate protocol: too many negotiation rounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l({"/y"});
    auto st = l.Feed(Bytes(c.input));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_FALSE(l.Done());
  }
}

TEST(MssGarbage, DialerRejects) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {"wrong header", "\x04/ab\n", "failed to negotiate protocol: unexpected header \"/ab\""},
      {"other protocol echoed", Header() + "\x03/b\n",
       "failed to negotiate protocol: unrecognized response \"/b\""},
      {"binary response", Header() + std::string("\x03\x01\xff\n", 4),
       "failed to negotiate protocol: unrecognized response \"\\x01\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer d({"/a"});
    d.TakeOutput();
    auto st = d.Feed(Bytes(c.input));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // An answer nobody asked for after the negotiation is not read as one.
  Dialer d({"/a"});
  d.TakeOutput();
  // Acceptance ends the dialer's reading, so the na behind it comes back as application data.
  ASSERT_TRUE(d.Feed(Bytes(Header() + "\x03/a\n\x03na\n")));
  EXPECT_TRUE(d.Done());
  EXPECT_EQ(Text(d.TakeRemainder()), "\x03na\n");
}

TEST(MssList, BothListAnswerForms) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> listed;
  };
  // The optional final newline counts in the outer length, so 9 becomes 10 and 0 becomes 1. Both
  // forms must give the same list.
  const Case cases[] = {
      {"entries only", std::string("\x09\x03/a\n\x04/bc\n"), {"/a", "/bc"}},
      {"entries and a newline", std::string("\x0a\x03/a\n\x04/bc\n\n"), {"/a", "/bc"}},
      {"empty", std::string("\x00", 1), {}},
      {"empty with a newline", std::string("\x01\n"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer d({});
    d.RequestList();
    d.TakeOutput();
    ASSERT_TRUE(d.Feed(Bytes("\x13/multistream/1.0.0\n" + c.answer)));
    ASSERT_TRUE(d.Done());
    EXPECT_EQ(*d.Listed(), c.listed);
  }
}

TEST(MssGarbage, MalformedListAnswer) {
  Dialer d({});
  d.RequestList();
  d.TakeOutput();
  // Outer message of 4 bytes whose inner message claims 9 bytes.
  auto st = d.Feed(Bytes(Header() + "\x04\x09/a\n"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to negotiate protocol: malformed protocol list");
}

}  // namespace
}  // namespace p2p::mss
