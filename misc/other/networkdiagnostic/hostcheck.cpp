#include "hostcheck.hpp"

#include <array>

namespace server {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool IsOwnHost(std::string_view host) {
  // Exact forms only: a browser writes the address and the name as shown, and nothing
  // gains from accepting other spellings of them ("0x7f.1", "localhost.", "08000").
  static constexpr std::array<std::string_view, 4> kOwn = {"127.0.0.1:8000", "localhost:8000", "127.0.0.1",
                                                           "localhost"};
  for (std::string_view own : kOwn)
    if (EqualFold(host, own)) return true;
  return false;
}

bool IsOwnOrigin(std::string_view origin) {
  // The scheme is compared without regard to case, as URL schemes are; a trailing slash
  // or path never appears in an Origin.
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || !EqualFold(origin.substr(0, kScheme.size()), kScheme)) return false;
  return IsOwnHost(origin.substr(kScheme.size()));
}

bool IsSameOriginFetch(std::string_view sec_fetch_site) {
  return sec_fetch_site == "same-origin" || sec_fetch_site == "none";
}

}  // namespace server
