// DNS message reading and writing, with hostile answers.
#include "dnsaddr/message.hpp"

#include <gtest/gtest.h>

#include "dnsaddr/dnstest.hpp"

namespace {

using dnsaddr::BuildQuery;
using dnsaddr::ParseResponse;
using dnstest::Respond;
using dnstest::Rr;

std::string Query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  auto q = BuildQuery(id, name, type);
  EXPECT_TRUE(q.has_value()) << name;
  return q.value_or("");
}

TEST(DnsQuery, EncodesNamesAndRejectsBadOnes) {
  auto q = Query(0x1234, "a.Example.", dnsaddr::kTypeTXT);
  // Letter case is kept on the wire. The literal is split because a hex escape would swallow the a
  // or E after it, and its length (12 header, 11 name, 4 type and class) is given because it holds
  // zero bytes.
  EXPECT_EQ(q, std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01" "a\x07" "Example\x00\x00\x10\x00\x01", 27));
  EXPECT_EQ(Query(1, "a.example", 1), Query(1, "a.example.", 1));
  for (std::string bad : {std::string(""), std::string("."), std::string("a..b"), std::string(".a"),
                          std::string(64, 'x') + ".example", std::string(), [] {
                            // Each label here is short enough and only the total fails: 50 labels
                            // of 5 wire bytes, 8 for the last and the root byte make 259, over
                            // 255.
                            std::string s;
                            for (int i = 0; i < 50; ++i) s += "abcd.";
                            return s + "example";
                          }()}) {
    EXPECT_FALSE(BuildQuery(1, bad, 1).has_value()) << bad;
  }
}

TEST(DnsResponse, ReadsAddressesTxtAndFollowsCname) {
  auto qa = Query(7, "host.example", dnsaddr::kTypeA);
  auto ra = Respond(qa, 0, {{1, std::string("\x0A\x00\x00\x01", 4)}, {1, std::string("\xC6\x33\x64\x07", 4)}});
  // Asks with other letter case and a trailing dot, which must still match the echoed question.
  auto a = ParseResponse(ra, 7, "HOST.example.", dnsaddr::kTypeA);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_EQ(a->addrs.size(), 2u);
  EXPECT_EQ(a->addrs[0].to_string(), "10.0.0.1");
  EXPECT_EQ(a->addrs[1].to_string(), "198.51.100.7");

  auto q6 = Query(8, "host.example", dnsaddr::kTypeAAAA);
  std::string v6(16, '\0');
  v6[0] = '\xfc', v6[1] = '\x03', v6[15] = 1;
  // CNAME host.example -> alias.example, then the AAAA of alias.example; an AAAA of an
  // unrelated owner is ignored.
  std::string alias = dnstest::WireName("alias.example");
  auto r6 = Respond(q6, 0, {{5, alias}, {28, v6, alias}, {28, v6, dnstest::WireName("other.example")}});
  auto a6 = ParseResponse(r6, 8, "host.example", dnsaddr::kTypeAAAA);
  ASSERT_TRUE(a6.has_value()) << a6.error().Text();
  // Both AAAA records hold the same bytes, so the count, not the value, shows that the unrelated
  // one was dropped.
  ASSERT_EQ(a6->addrs.size(), 1u);
  EXPECT_EQ(a6->addrs[0].to_string(), "fc03::1");

  auto qt = Query(9, "_dnsaddr.example", dnsaddr::kTypeTXT);
  // The first record's two strings join without a separator; the second, one empty string, must
  // stay as an entry of its own.
  auto rt = Respond(qt, 0, {{16, dnstest::TxtRdata({"dnsaddr=/ip4/", "1.2.3.4"})}, {16, dnstest::TxtRdata({""})}});
  auto t = ParseResponse(rt, 9, "_dnsaddr.example", dnsaddr::kTypeTXT);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->txts, (std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4", ""}));
}

TEST(DnsResponse, RejectsHostileAnswers) {
  auto q = Query(5, "x.example", dnsaddr::kTypeA);
  std::string good = Respond(q, 0, {{1, std::string("\x01\x02\x03\x04", 4)}});
  struct Case {
    std::string name, msg, want;
  };
  std::vector<Case> cases;
  // A pointer to itself and a pointer forward (which could make a cycle).
  cases.push_back({"self pointer", Respond(q, 0, {{1, std::string("\x01\x02\x03\x04", 4), std::string("\xC0\x1B", 2)}}),
                   "compression loop"});
  // The answer's owner sits at offset 27, after 12 header and 15 question bytes, which is where
  // 0x1B in the case above points. Here 0x40 is 64, later than 27, and is refused before its
  // distance from the message's end matters.
  cases.push_back({"forward pointer", Respond(q, 0, {{1, std::string("\x01\x02\x03\x04", 4), std::string("\xC0\x40", 2)}}),
                   "compression loop"});
  cases.push_back({"bad label type", Respond(q, 0, {{1, std::string("\x01\x02\x03\x04", 4), std::string("\x80", 1)}}),
                   "bad label type"});
  cases.push_back({"short A", Respond(q, 0, {{1, std::string("\x01\x02\x03", 3)}}), "bad A record"});
  {
    std::string m = good;
    m[1] = 9;
    cases.push_back({"id", m, "id mismatch"});
  }
  {
    std::string m = good;
    m[2] &= 0x7F;
    cases.push_back({"query not response", m, "not a response"});
  }
  cases.push_back({"other question", Respond(Query(5, "y.example", 1), 0, {}), "question mismatch"});
  {
    // rdlength beyond the end of the message
    std::string m = good;
    // The last four bytes are the address, so this is the low byte of rdlength: 4 becomes 127 with
    // four bytes left.
    m[m.size() - 5] = 0x7F;
    cases.push_back({"rdlength", m, "truncated record"});
  }
  {
    auto qt = Query(5, "x.example", dnsaddr::kTypeTXT);
    cases.push_back({"txt string past rdata", Respond(qt, 0, {{16, std::string("\x05" "ab", 3)}}), "bad TXT record"});
  }
  for (auto& c : cases) {
    // The TXT case echoes a TXT question; asked as A it would stop at "question mismatch" before
    // its rdata is read.
    auto type = c.name == "txt string past rdata" ? dnsaddr::kTypeTXT : dnsaddr::kTypeA;
    auto r = ParseResponse(c.msg, 5, "x.example", type);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Every prefix of a good answer fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ParseResponse(good.substr(0, n), 5, "x.example", dnsaddr::kTypeA).has_value()) << n;
  }
}

TEST(DnsResponse, LongPointerChainsAndHugeTxtSetsStayBounded) {
  // A TXT set filling a whole 64 KiB message: hundreds of records, each with many
  // character-strings.
  auto q = Query(3, "big.example", dnsaddr::kTypeTXT);
  std::vector<Rr> rrs;
  std::vector<std::string> parts(20, std::string(10, 'z'));
  size_t size = q.size();
  // A record takes a 2-byte owner, 10 bytes of fixed fields and 20 strings of 11 bytes. From the
  // 29-byte query this gives 282 records, 65453 bytes in all.
  while (size + 2 + 10 + 220 < 65535) {
    rrs.push_back({16, dnstest::TxtRdata(parts)});
    size += 2 + 10 + 220;
  }
  auto r = ParseResponse(Respond(q, 0, rrs), 3, "big.example", dnsaddr::kTypeTXT);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->txts.size(), rrs.size());
  EXPECT_EQ(r->txts[0].size(), 200u);

  // A name made of a long chain of backward pointers, each adding one label, ends at 255
  // bytes with an error instead of growing.
  // The chain sits in the rdata of a record of an unknown type; the next record's owner
  // points at its last link.
  std::string base = Respond(q, 0, {});
  // Where the first record's rdata will start, after its 2-byte owner and 10 bytes of fixed
  // fields. The links hold offsets from the message's start, so the chain must lie exactly there.
  size_t chain_at = base.size() + 12;
  size_t prev = 12;
  std::string chain;
  for (int i = 0; i < 200; ++i) {
    size_t here = chain_at + chain.size();
    // A link is the label "a" and a pointer to the link before; the first points at 12, the
    // question's name.
    chain += std::string("\x01" "a", 2) + static_cast<char>(0xC0 | (prev >> 8)) + static_cast<char>(prev & 0xFF);
    prev = here;
  }
  std::string last_ptr{static_cast<char>(0xC0 | (prev >> 8)), static_cast<char>(prev & 0xFF)};
  std::string m = Respond(q, 0, {{99, chain}, {16, dnstest::TxtRdata({"x"}), last_ptr}});
  auto lr = ParseResponse(m, 3, "big.example", dnsaddr::kTypeTXT);
  ASSERT_FALSE(lr.has_value());
  // Each "a" costs two bytes, so the 128th would make 257 with the root byte. That is step 255 of
  // the reader's 256, so the length limit answers before the step limit.
  EXPECT_EQ(lr.error().Text(), "name too long");
}

TEST(DnsResponse, ErrorAnswersWithoutQuestion) {
  // Flags 8183 mark a response with rcode 3, and the question count is 0; with rcode 0 the missing
  // question would be refused.
  std::string m("\x00\x05\x81\x83\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  auto r = ParseResponse(m, 5, "x.example", dnsaddr::kTypeA);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rcode, dnsaddr::kRcodeNXDomain);
}

TEST(DnsFraming, FrameAndDeframeInPieces) {
  std::string msg(300, 'm');
  auto f = dnsaddr::Frame(msg);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->substr(0, 2), std::string("\x01\x2c", 2));
  EXPECT_FALSE(dnsaddr::Frame(std::string(65536, 'x')).has_value());
  // A step of 1 splits the length prefix, 2 ends right after it, 299 cuts the body, and 1000
  // offers all 310 bytes at once, where the trailing eight must stay unconsumed.
  for (size_t step : {1u, 2u, 3u, 299u, 1000u}) {
    dnsaddr::Deframer d;
    std::string in = *f + "trailing";
    size_t used = 0;
    while (!d.Done() && used < in.size()) used += d.Feed(std::string_view(in).substr(used, step));
    EXPECT_TRUE(d.Done()) << step;
    EXPECT_EQ(d.Message(), msg) << step;
    EXPECT_EQ(used, f->size()) << step;
  }
  dnsaddr::Deframer empty;
  empty.Feed(std::string("\x00\x00", 2));
  EXPECT_TRUE(empty.Done());
}

}  // namespace
