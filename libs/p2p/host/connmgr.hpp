#pragma once
// The connection manager's choice: which connections to close when the host holds too
// many. Pure code; the host runs it (host.cpp) and closes what it names.
//
// Rules:
//  - Nothing is closed while the open connections (inbound and outbound alike) are at
//    most `high`.
//  - Above it, connections are closed until `low` are left. A connection in use (a
//    Connect waiting on it, an open stream being served, a request of ours on it) is never
//    closed, nor one younger than the grace period: a new connection gets time to become
//    useful.
//  - When too few connections are out of their grace period to get back to `low`, nothing
//    is closed yet (they are waited for, rather than trimming in several rounds), unless
//    no connection is left in its grace period.
//  - Least useful first: inbound connections (nobody here asked for them) before
//    outbound ones, then the oldest first.
#include <chrono>
#include <cstddef>
#include <vector>

#include "core/context.hpp"

namespace p2p {

struct ConnState {
  bool in_use = false;
  bool outbound = false;
  core::Clock::time_point opened;
};

struct Watermarks {
  std::size_t low = 160;
  std::size_t high = 192;
  core::Clock::duration grace = std::chrono::minutes(1);
};

// Indices into `conns` (the open connections) of those to close, least useful first.
std::vector<std::size_t> ConnectionsToTrim(const std::vector<ConnState>& conns, const Watermarks& marks,
                                           core::Clock::time_point now);

}  // namespace p2p
