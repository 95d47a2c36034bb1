/*
 * Turns a name and type into query bytes, and reply bytes back into addresses or texts, without
 * touching a socket. ParseResponse walks a reply with one cursor: it matches header and question
 * against the query, notes the records, follows the CNAMEs and only then decodes record data,
 * since a record's owner can be judged only once the chain is complete. Names are compared as
 * text, so both sides are put in lower case with a trailing dot. Frame and Deframer add and strip
 * the stream length prefix and work apart from the rest.
 */
#include "dnsaddr/message.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace dnsaddr {

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Cursor over a message it does not own, so the bytes must outlive it. A failed read should end
// the parse: U32 and Name may have moved the position before failing.
class Reader {
 public:
  explicit Reader(std::string_view m) : m_(m) {}
  size_t Pos() const { return pos_; }
  bool U8(std::uint8_t& v) {
    if (pos_ + 1 > m_.size()) return false;
    v = static_cast<std::uint8_t>(m_[pos_++]);
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (pos_ + 2 > m_.size()) return false;
    v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(m_[pos_]) << 8 | static_cast<std::uint8_t>(m_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    std::uint16_t a, b;
    if (!U16(a) || !U16(b)) return false;
    v = std::uint32_t(a) << 16 | b;
    return true;
  }
  bool Skip(size_t n) {
    if (n > m_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  // Reads a possibly compressed name at the current position into `out` ("a.b." lower
  // case; "." for the root). Pointers must point strictly before the label that holds
  // them, so every jump goes backwards and the walk ends.
  core::Status Name(std::string& out) {
    out.clear();
    size_t p = pos_;
    bool jumped = false;
    size_t wire_len = 0;
    // Counts labels and pointers alike. The longest name, 127 one-byte labels with a pointer after
    // each, takes 255 steps with the root, so it still fits, while long runs of pointers to
    // pointers are cut off.
    for (int guard = 0; guard < 256; ++guard) {
      if (p >= m_.size()) return core::Fail("truncated message");
      auto len = static_cast<std::uint8_t>(m_[p]);
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= m_.size()) return core::Fail("truncated message");
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | static_cast<std::uint8_t>(m_[p + 1]);
        if (target >= p) return core::Fail("compression loop");
        // The caller goes on after the first pointer, wherever later ones lead; what is read after
        // a jump belongs to another part of the message.
        if (!jumped) pos_ = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) return core::Fail("bad label type");
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        if (out.empty()) out = ".";
        return {};
      }
      if (p + 1 + len > m_.size()) return core::Fail("truncated message");
      wire_len += len + 1;
      // The extra 1 is the root byte. This limit also ends a walk whose pointer leads back to the
      // label just before it: 01 61 C0 0C at offset 12 passes the backward check each round, but
      // each round adds two bytes.
      if (wire_len + 1 > 255) return core::Fail("name too long");
      for (size_t i = 0; i < len; ++i) out.push_back(Lower(m_[p + 1 + i]));
      out.push_back('.');
      p += 1 + len;
    }
    return core::Fail("compression loop");
  }
  std::string_view Bytes(size_t n) {
    auto s = m_.substr(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::string_view m_;
  size_t pos_ = 0;
};

}  // namespace

std::string CanonicalName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) out.push_back(Lower(c));
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

core::Result<std::string> BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  std::string m;
  // 18 is the 12-byte header, 4 bytes of type and class, the first length byte and the root byte;
  // each inner dot gives its place to a length byte.
  m.reserve(18 + name.size());
  auto u16 = [&](std::uint16_t v) {
    m.push_back(static_cast<char>(v >> 8));
    m.push_back(static_cast<char>(v & 0xFF));
  };
  u16(id);
  u16(0x0100);  // RD
  u16(1);       // QDCOUNT
  u16(0);
  u16(0);
  u16(0);
  // Only one dot goes, so "a.." still fails on its empty last label, and "." becomes empty and is
  // refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return core::Fail("invalid name");
  size_t total = 1;
  while (true) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return core::Fail("invalid name");
    total += label.size() + 1;
    if (total > 255) return core::Fail("invalid name");
    m.push_back(static_cast<char>(label.size()));
    m.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  m.push_back('\0');
  u16(qtype);
  u16(kClassIN);
  return m;
}

core::Result<Response> ParseResponse(std::string_view msg, std::uint16_t id, std::string_view name,
                                     std::uint16_t qtype) {
  Reader r(msg);
  Response out;
  std::uint16_t flags, qd, an, ns, ar;
  if (!r.U16(out.id) || !r.U16(flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar))
    return core::Fail("truncated message");
  (void)ns;
  (void)ar;
  if (out.id != id) return core::Fail("id mismatch");
  if (!(flags & 0x8000)) return core::Fail("not a response");
  out.truncated = flags & 0x0200;
  out.authoritative = flags & 0x0400;
  out.recursion_available = flags & 0x0080;
  out.rcode = flags & 0x000F;
  const std::string want = CanonicalName(name);
  if (qd != 1) {
    // Servers echo the question; an error reply may omit it.
    if (qd == 0 && out.rcode != kRcodeNoError) return out;
    return core::Fail("bad question count");
  }
  if (auto st = r.Name(out.qname); !st) return core::Fail(st.error());
  std::uint16_t qclass;
  if (!r.U16(out.qtype) || !r.U16(qclass)) return core::Fail("truncated message");
  if (out.qname != want || out.qtype != qtype || qclass != kClassIN) return core::Fail("question mismatch");

  struct Rr {
    std::string owner;
    std::uint16_t type;
    size_t rdata_at, rdlen;
  };
  std::vector<Rr> answers;
  std::vector<std::string> cname_targets;  // parallel to CNAME entries of `answers`
  for (unsigned i = 0; i < an; ++i) {
    Rr rr;
    if (auto st = r.Name(rr.owner); !st) return core::Fail(st.error());
    std::uint16_t cls, rdlen;
    std::uint32_t ttl;
    if (!r.U16(rr.type) || !r.U16(cls) || !r.U32(ttl) || !r.U16(rdlen)) return core::Fail("truncated message");
    rr.rdata_at = r.Pos();
    rr.rdlen = rdlen;
    // Checked before any rdata is used, so the later Skip and substr stay inside the message.
    if (rdlen > msg.size() - r.Pos()) return core::Fail("truncated record");
    if (cls != kClassIN) {
      r.Skip(rdlen);
      continue;
    }
    if (rr.type == kTypeCNAME) {
      std::string target;
      if (auto st = r.Name(target); !st) return core::Fail(st.error());
      // Name leaves the cursor after the first pointer, so a compressed target also ends where its
      // rdata does; otherwise rdlen and the name disagree.
      if (r.Pos() != rr.rdata_at + rdlen) return core::Fail("bad CNAME record");
      answers.push_back(std::move(rr));
      cname_targets.push_back(std::move(target));
      continue;
    }
    r.Skip(rdlen);
    if (rr.type == qtype) answers.push_back(std::move(rr));
  }

  // The names that stand for the asked one: the name itself and the CNAME chain from it.
  std::vector<std::string> names{want};
  // Each pass follows one link from the newest name and rescans all records, so CNAMEs may come in
  // any order: b -> c before a -> b still gives a, b, c. A target already listed is not followed,
  // so a -> b -> a stops.
  for (size_t hops = 0; hops < cname_targets.size() + 1; ++hops) {
    bool moved = false;
    size_t ci = 0;
    for (auto& rr : answers) {
      if (rr.type != kTypeCNAME) continue;
      // ci advances for each CNAME seen, matched or not, to keep step with cname_targets.
      const auto& target = cname_targets[ci++];
      if (rr.owner == names.back() && std::find(names.begin(), names.end(), target) == names.end()) {
        names.push_back(target);
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  auto belongs = [&](const std::string& owner) { return std::find(names.begin(), names.end(), owner) != names.end(); };

  for (auto& rr : answers) {
    // Records of unrelated owners are passed over before their data is looked at, so a wrong size
    // there does not fail the reply.
    if (rr.type != qtype || !belongs(rr.owner)) continue;
    std::string_view rd = msg.substr(rr.rdata_at, rr.rdlen);
    if (qtype == kTypeA) {
      if (rd.size() != 4) return core::Fail("bad A record");
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(rd.begin(), rd.end(), b.begin());
      out.addrs.emplace_back(boost::asio::ip::address_v4(b));
    } else if (qtype == kTypeAAAA) {
      if (rd.size() != 16) return core::Fail("bad AAAA record");
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(rd.begin(), rd.end(), b.begin());
      out.addrs.emplace_back(boost::asio::ip::address_v6(b));
    } else if (qtype == kTypeTXT) {
      // At least one string is needed, though it may be empty: a single 00 byte gives "", while no
      // bytes at all fail.
      if (rd.empty()) return core::Fail("bad TXT record");
      std::string joined;
      size_t p = 0;
      while (p < rd.size()) {
        size_t len = static_cast<std::uint8_t>(rd[p]);
        if (p + 1 + len > rd.size()) return core::Fail("bad TXT record");
        joined.append(rd.substr(p + 1, len));
        p += 1 + len;
      }
      out.txts.push_back(std::move(joined));
    }
  }
  return out;
}

core::Result<std::string> Frame(std::string_view msg) {
  if (msg.size() > 0xFFFF) return core::Fail("message too long");
  std::string out;
  out.reserve(msg.size() + 2);
  out.push_back(static_cast<char>(msg.size() >> 8));
  out.push_back(static_cast<char>(msg.size() & 0xFF));
  out.append(msg);
  return out;
}

size_t Deframer::Feed(std::string_view data) {
  size_t used = 0;
  // The two length bytes may come in separate calls, so head_ keeps the first one between them.
  while (!have_len_ && used < data.size()) {
    head_.push_back(data[used++]);
    if (head_.size() == 2) {
      len_ = static_cast<size_t>(static_cast<std::uint8_t>(head_[0])) << 8 | static_cast<std::uint8_t>(head_[1]);
      have_len_ = true;
    }
  }
  // Takes no more than the message still lacks, so a return below data.size() means the rest lies
  // after it. A length of 0 needs no body and is complete at once.
  if (have_len_ && buf_.size() < len_) {
    size_t take = std::min(len_ - buf_.size(), data.size() - used);
    buf_.append(data.substr(used, take));
    used += take;
  }
  return used;
}

}  // namespace dnsaddr
