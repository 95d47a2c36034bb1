#pragma once
// The host's resolver configuration, read the way the C library reads it, sans I/O:
// resolv.conf (RFC-less but well known: nameserver, search/domain, options) and the
// hosts file.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace dnsaddr {

struct ResolvConf {
  // "ip:port" texts ("[v6]:port" for IPv6, with the zone of a scoped address as its
  // interface's name), in file order. Defaults to the local resolver on port 53 when
  // the file names none, as the C library does.
  std::vector<std::string> servers;
  std::vector<std::string> search;  // domains without trailing dot, in order
  int ndots = 1;
  int timeout_seconds = 5;  // per attempt, as the C library's default
  int attempts = 2;
  bool rotate = false;
};

// Reads resolv.conf text. Unknown lines and options are ignored; values are clamped to
// the C library's ranges (timeout 1..30, attempts 1..5, ndots 0..15). The last search
// or domain line gives the search list; when there is neither, the search list is the
// domain of `hostname` (the host's own name; what follows its first dot), if it has one.
ResolvConf ParseResolvConf(std::string_view text, std::string_view hostname = {});

// Reads the file at `path` with the host's own name (gethostname); a missing or
// unreadable file gives the defaults.
ResolvConf LoadResolvConf(const std::string& path = "/etc/resolv.conf");

// An address of the hosts file: the IP and, for scoped IPv6 addresses, the zone text.
struct HostAddr {
  boost::asio::ip::address ip;
  std::string zone;
};

// The addresses the hosts file text gives for `name` (case-insensitive, a trailing dot
// ignored), in file order. Lines whose address does not parse are skipped.
std::vector<HostAddr> LookupHosts(std::string_view text, std::string_view name);

// Reads the whole file (at most 1 MiB); empty when it cannot be read.
std::string ReadSmallFile(const std::string& path);

}  // namespace dnsaddr
