// Feeds arbitrary peer bytes to both negotiation sides, in chunks chosen by the input.
//
// Checked: a side that is done selected one of its own protocols (the listener one it
// speaks, the dialer one it proposed) and hands on a suffix of what it was fed; for the
// listener exactly the bytes after the proposal it took, read here message by message;
// a failure is final.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "p2p/mss/mss.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool OneOf(const std::string& s, const std::vector<std::string>& list) {
  return std::ranges::find(list, s) != list.end();
}

// `rest` is what a side hands on once done, `fed` what it was given.
void CheckRemainder(const std::vector<uint8_t>& rest, std::span<const uint8_t> fed) {
  Check(rest.size() <= fed.size());
  Check(std::equal(rest.begin(), rest.end(), fed.end() - static_cast<std::ptrdiff_t>(rest.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits inside messages are explored too.
  size_t chunk = (data[0] % 16) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  const std::vector<std::string> speaks = {"/noise", "/yamux/1.0.0"};
  const std::vector<std::string> proposes = {"/tls/1.0.0", "/noise"};
  p2p::mss::Listener l(speaks);
  p2p::mss::Dialer d(proposes);
  d.RequestList();
  bool l_ok = true, d_ok = true;
  size_t l_fed = 0, d_fed = 0;  // bytes each side was given (a side stops being fed when done)
  for (size_t off = 0; off < in.size(); off += chunk) {
    auto piece = in.subspan(off, std::min(chunk, in.size() - off));
    if (!l.Done()) {
      bool ok = l.Feed(piece).has_value();
      Check(l_ok || !ok);  // once failed, always failed
      l_ok = ok;
      l_fed = off + piece.size();
    }
    if (!d.Done()) {
      bool ok = d.Feed(piece).has_value();
      Check(d_ok || !ok);
      d_ok = ok;
      d_fed = off + piece.size();
    }
    (void)l.TakeOutput();
    (void)d.TakeOutput();
  }
  if (l.Done()) {
    Check(l_ok && OneOf(l.Selected(), speaks));
    // The listener takes the first proposal it speaks: no message before it names one.
    p2p::mss::MessageReader r;
    r.Append(in.first(l_fed));
    while (true) {
      auto m = r.Next();
      Check(m && *m);
      if (**m == l.Selected()) break;
    }
    const auto rest = l.TakeRemainder();
    Check(rest == r.TakeRest());
    CheckRemainder(rest, in.first(l_fed));
  }
  if (d.Done()) {
    Check(d_ok && OneOf(d.Selected(), proposes));
    CheckRemainder(d.TakeRemainder(), in.first(d_fed));
  }
  return 0;
}
