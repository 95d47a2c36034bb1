// DNS answers from the network: any bytes, for each query type, must give a response or
// an error, never a crash, a hang or a leak.
//
// Checked: a response that is read answers the query asked (its id, and its name and type
// unless it is an error reply without them) and holds only records of that type (IPv4 addresses for A, IPv6 for AAAA, texts for TXT);
// a framed message that is complete is the bytes its length names, and framing it again
// gives the input's frame back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dnsaddr/message.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  // The id is taken from the message so that the reader gets past the header check.
  std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  for (auto qtype : {dnsaddr::kTypeA, dnsaddr::kTypeAAAA, dnsaddr::kTypeTXT}) {
    auto r = dnsaddr::ParseResponse(msg, id, "x.example", qtype);
    if (!r) continue;
    Check(r->id == id);
    if (r->qname.empty()) {  // an error reply that did not echo the question: nothing in it
      Check(r->rcode != dnsaddr::kRcodeNoError && r->addrs.empty() && r->txts.empty());
      continue;
    }
    Check(r->qname == "x.example." && r->qtype == qtype);
    for (const auto& a : r->addrs) Check(qtype == dnsaddr::kTypeA ? a.is_v4() : qtype == dnsaddr::kTypeAAAA && a.is_v6());
    Check(qtype == dnsaddr::kTypeTXT || r->txts.empty());
  }
  dnsaddr::Deframer d;
  std::size_t used = d.Feed(msg);
  Check(used <= size);
  if (d.Done()) {
    const std::size_t len = size >= 2 ? (std::size_t{data[0]} << 8 | data[1]) : 0;
    Check(size >= 2 + len && used == 2 + len && d.Message() == msg.substr(2, len));
    auto framed = dnsaddr::Frame(d.Message());
    Check(framed && *framed == msg.substr(0, 2 + len));
  } else {
    Check(used == size);  // everything is kept while the message is incomplete
  }
  return 0;
}
