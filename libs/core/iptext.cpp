/*
 * Pure text formatting: one function compresses sixteen address bytes, the other joins a host and
 * port.
 */
#include "core/iptext.hpp"

#include <array>

#include <fmt/format.h>

namespace core {

std::string IPv6Text(std::span<const std::uint8_t, 16> b) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; i++) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // Strictly longer, so the first of equal runs wins: groups 1 0 0 2 0 0 3 4 give 1::2:0:0:3:4.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // The loop's own i++ then steps past the run's last group.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace core
