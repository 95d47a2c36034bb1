/*
 * Lets the kernel choose a source address by connecting a throwaway UDP socket, and folds each
 * failed step into the one fallback text.
 */
#include "nettype/nettype.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettype {

std::string PreferLocalV4IP() {
  constexpr const char* kFallback = "0.0.0.0";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kFallback;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(45678);
  ::inet_pton(AF_INET, "6.6.6.6", &dst.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The order matters: the kernel fills in the local address during connect, so getsockname runs
  // only once that succeeded.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET;
  ::close(fd);
  // Checked after the close, so a failed lookup releases the descriptor too.
  if (!ok) return kFallback;
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return kFallback;
  return text;
}

}  // namespace nettype
