/*
 * Measures the machine's memory and descriptor limit and derives the connection and peer store
 * limits from them. MachineLimits does so on its first call and then returns the same object, so a
 * descriptor limit changed later has no effect.
 */
#include "p2p/conn/resources.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace p2p {

namespace {
constexpr std::uint64_t kGiB = 1ull << 30;
}  // namespace

Machine ThisMachine() {
  Machine m{kGiB, 1024};
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) m.memory_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) m.fd_limit = rl.rlim_cur;
  else if (rl.rlim_cur == RLIM_INFINITY) m.fd_limit = 1u << 20;
  return m;
}

ResourceLimits ScaledLimits(const Machine& m) {
  const std::uint64_t gib = m.memory_bytes / kGiB;
  ResourceLimits l;
  const std::uint64_t by_memory = 128 + 64 * gib;
  const std::uint64_t by_fds = m.fd_limit / 2;
  // With 8 GiB and 1024 descriptors, min(640, 512) gives 512 connections and so 128 upgrades. With
  // 100 descriptors the floor lifts 50 to 64.
  l.connections = static_cast<std::size_t>(std::max<std::uint64_t>(64, std::min(by_memory, by_fds)));
  l.inbound_upgrades = std::clamp<std::size_t>(l.connections / 4, 16, 256);
  l.stored_peers = static_cast<std::size_t>(std::min<std::uint64_t>(65536, 1024 + 1024 * gib));
  l.stored_addrs = 16 * l.stored_peers;
  return l;
}

const ResourceLimits& MachineLimits() {
  static const ResourceLimits limits = ScaledLimits(ThisMachine());
  return limits;
}

}  // namespace p2p
