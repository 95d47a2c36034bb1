// The hosts file reader on any text: the first line is the name looked up, the rest the
// file. Names match without regard to letter case or a trailing dot, so the same lookup
// in other spellings must give the same addresses; a zone only comes with an IPv6
// address.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dnsaddr/resolvconf.hpp"

namespace {
bool Same(const std::vector<dnsaddr::HostAddr>& a, const std::vector<dnsaddr::HostAddr>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (a[i].ip != b[i].ip || a[i].zone != b[i].zone) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string name(in.substr(0, nl));
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto found = dnsaddr::LookupHosts(text, name);
  for (const auto& a : found)
    if (!a.zone.empty() && !a.ip.is_v6()) __builtin_trap();
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!Same(dnsaddr::LookupHosts(text, upper), found)) __builtin_trap();
  if (!name.empty() && !Same(dnsaddr::LookupHosts(text, name + "."), found)) __builtin_trap();
  return 0;
}
