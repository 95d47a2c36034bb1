// The resolver configuration reader on any text: the first line is the host's own name,
// the rest the resolv.conf text. What it gives must stay within the C library's bounds,
// and every server it names must be an address the dialer takes as it is ("ip:53",
// "[v6]:53", no name to look up).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "dnsaddr/internal.hpp"
#include "dnsaddr/resolvconf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view hostname = in.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto c = dnsaddr::ParseResolvConf(text, hostname);
  if (c.servers.empty() || c.servers.size() > 3) __builtin_trap();
  for (const auto& s : c.servers) {
    auto hp = dnsaddr::detail::SplitHostPort(s);
    if (!hp || hp->second != 53) __builtin_trap();
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(hp->first, ec);
    if (ec) __builtin_trap();
  }
  if (c.search.size() > 6) __builtin_trap();
  for (const auto& d : c.search)
    if (d.empty() || d.back() == '.') __builtin_trap();
  if (c.ndots < 0 || c.ndots > 15 || c.timeout_seconds < 1 || c.timeout_seconds > 30 || c.attempts < 1 ||
      c.attempts > 5)
    __builtin_trap();
  return 0;
}
