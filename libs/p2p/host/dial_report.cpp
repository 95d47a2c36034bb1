/*
 * Builds the error text for a failed dial, bounding its line count however many addresses failed.
 */
#include "p2p/host/dial_report.hpp"

#include <fmt/format.h>

namespace p2p {

core::Error DialReport(std::string_view peer_b58, std::string_view cause, const std::vector<AddrDialError>& errors) {
  std::string text = fmt::format("failed to dial {}: {}", peer_b58, cause);
  for (std::size_t i = 0; i < errors.size() && i < kMaxReportedDialErrors; ++i)
    text += fmt::format("\n  * [{}] {}", errors[i].addr, errors[i].error);
  // With 20 errors, 16 get a line each and this one reports 4 skipped.
  if (errors.size() > kMaxReportedDialErrors)
    text += fmt::format("\n    ... skipping {} errors ...", errors.size() - kMaxReportedDialErrors);
  return core::Error(std::move(text));
}

}  // namespace p2p
