#pragma once
// The peer host's resource limits, scaled to the machine it runs on. This is the one place
// that sets them; HostOptions and the peer store take their defaults from here.
//
// | Limit                        | Value                                           | Why |
// |------------------------------|-------------------------------------------------|-----|
// | open connections             | 128 + 64 per GiB of memory, at most half of the | each connection holds a socket and up to a few |
// |                              | process's file descriptors, at least 64         | MiB of buffers; the other half of the descriptors stays for the service (HTTP, DNS, STUN) |
// | inbound upgrades at once     | a quarter of the connections, 16 to 256         | a handshake costs CPU; a flood of new connections must not starve the dials of a probe |
// | peers in the peer store      | 1024 + 1024 per GiB, at most 65536              | a relay list holds at most 1024 relays; identify answers of inbound peers come on top |
// | addresses in the peer store  | 16 per stored peer                              | one peer may hold many addresses (all are counted in its dial report) |
//
// The connection manager's watermarks (160 and 192, options.hpp) sit below the connection
// limit on any machine with 1 GiB or more; on a smaller one the limit refuses new inbound
// connections before the manager would trim.
#include <cstddef>
#include <cstdint>

namespace p2p {

struct Machine {
  std::uint64_t memory_bytes = 0;  // physical memory
  std::uint64_t fd_limit = 0;      // the process's soft limit on open descriptors
};

struct ResourceLimits {
  std::size_t connections = 0;
  std::size_t inbound_upgrades = 0;
  std::size_t stored_peers = 0;
  std::size_t stored_addrs = 0;
};

// What this machine has (read once; fallbacks of 1 GiB and 1024 descriptors when the
// system does not say).
Machine ThisMachine();

// The limits for `m`, by the table above.
ResourceLimits ScaledLimits(const Machine& m);

// ScaledLimits(ThisMachine()), computed once.
const ResourceLimits& MachineLimits();

}  // namespace p2p
