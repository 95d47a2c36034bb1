#pragma once
// System error texts in the socket layer's wording: strerror with a lower-case first
// letter ("connection refused", "address already in use").
#include <cctype>
#include <cstring>
#include <string>

namespace core {

inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace core
