/*
 * Picks the open connections to give up, as indices into the caller's list, by counting the
 * surplus, filtering, sorting and cutting to size; it closes nothing itself.
 */
#include "p2p/host/connmgr.hpp"

#include <algorithm>

namespace p2p {

std::vector<std::size_t> ConnectionsToTrim(const std::vector<ConnState>& conns, const Watermarks& marks,
                                           core::Clock::time_point now) {
  if (conns.size() <= marks.high) return {};
  // With 200 open and `low` at 160, 40 must go; the min gives 0 instead of an unsigned wrap when
  // `low` exceeds the count.
  const std::size_t need = conns.size() - std::min(marks.low, conns.size());
  std::vector<std::size_t> candidates;
  std::size_t young = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].in_use) continue;
    if (now - conns[i].opened < marks.grace) ++young;
    else candidates.push_back(i);
  }
  if (candidates.size() < need && young > 0) return {};
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    if (conns[a].outbound != conns[b].outbound) return !conns[a].outbound;
    return conns[a].opened < conns[b].opened;
  });
  if (candidates.size() > need) candidates.resize(need);
  return candidates;
}

}  // namespace p2p
