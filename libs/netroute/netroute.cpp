/*
 * Works out how this Linux host would reach an address: the source IP, the default gateway and the
 * interface. The kernel chooses the source when a UDP socket is connected, and the socket's local
 * address is then read back. That source drives the rest, since its family selects the /proc table
 * searched for a gateway and its value selects the interface that holds it. Only the socket steps
 * can fail a lookup: a gateway that is not found stays empty, and an unmatched interface becomes a
 * placeholder.
 */
#include "netroute/netroute.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/net.hpp"

namespace netroute {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Owns one descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 keeps the destructor from closing a number that the system may have given to
    // another file by then.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Fills `ss` for the address's family and returns the length that bind and connect need with it.
// The memset clears the fields not set here.
socklen_t ToSockaddr(const IP& ip, std::uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    auto b = ip.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  auto v6 = ip.to_v6();
  auto b = v6.to_bytes();
  std::memcpy(&sa->sin6_addr, b.data(), 16);
  // Link-local IPv6 addresses are ambiguous without the scope id, which tells the kernel which
  // interface is meant.
  sa->sin6_scope_id = v6.scope_id();
  return sizeof(sockaddr_in6);
}

std::optional<IP> FromSockaddr(const sockaddr* sa) {
  // An interface entry from getifaddrs can have no address at all. Families other than IPv4 and
  // IPv6, such as AF_PACKET, also give no IP.
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IP(address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    address_v6::bytes_type b;
    std::memcpy(b.data(), &s6->sin6_addr, 16);
    return IP(address_v6(b, s6->sin6_scope_id));
  }
  return std::nullopt;
}

// IP equality as the lookup needs it: mapped forms equal, IPv6 zone ignored.
bool SameIP(const IP& a, const IP& b) {
  IP ca = core::Unmap(a), cb = core::Unmap(b);
  if (ca.is_v4() != cb.is_v4()) return false;
  if (ca.is_v4()) return ca.to_v4() == cb.to_v4();
  // Comparing bytes leaves out the scope id, which the address_v6 comparison would include.
  return ca.to_v6().to_bytes() == cb.to_v6().to_bytes();
}

// Default gateway from /proc/net/route (IPv4) or /proc/net/ipv6_route (IPv6); empty on
// any failure. The route with the lowest metric wins.
std::optional<IP> DefaultGateway(bool v6) {
  if (!v6) {
    std::ifstream in("/proc/net/route");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;  // header
    std::optional<IP> best;
    unsigned long best_metric = ~0ul;
    int lines = 0;
    // The counter bounds the work on a very large routing table.
    while (std::getline(in, line) && ++lines < 100000) {
      std::istringstream ls(line);
      std::string iface, dest, gw, flags, refcnt, use, metric, mask;
      if (!(ls >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
      if (dest != "00000000" || mask != "00000000") continue;
      unsigned long g = std::strtoul(gw.c_str(), nullptr, 16);
      unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
      // A default route without a gateway, such as one on a point-to-point link, is passed over.
      if (!(fl & 0x2) || g == 0) continue;  // RTF_GATEWAY
      unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
      // On equal metrics the earlier line stays. Testing `best` first lets the first candidate in
      // whatever its metric is.
      if (best && m >= best_metric) continue;
      // The file holds the address in host byte order of a little-endian machine, which
      // is the in-memory (network) order of the bytes.
      std::uint32_t raw = static_cast<std::uint32_t>(g);
      address_v4::bytes_type b;
      // On a little-endian machine 0101A8C0 lies in memory as C0 A8 01 01, which is 192.168.1.1.
      std::memcpy(b.data(), &raw, 4);
      best = IP(address_v4(b));
      best_metric = m;
    }
    return best;
  }
  // Unlike the IPv4 table this one has no header, so the first line is already a route.
  std::ifstream in("/proc/net/ipv6_route");
  std::string line;
  std::optional<IP> best;
  unsigned long best_metric = ~0ul;
  int lines = 0;
  while (std::getline(in, line) && ++lines < 100000) {
    std::istringstream ls(line);
    std::string dest, dlen, src, slen, nh, metric;
    if (!(ls >> dest >> dlen >> src >> slen >> nh >> metric)) continue;
    // The length test on the next hop protects the indexing below, and an all-zero next hop means
    // there is no gateway.
    if (dlen != "00" || dest != std::string(32, '0') || nh.size() != 32 || nh == std::string(32, '0')) continue;
    // The metric is hexadecimal in this table but decimal in the IPv4 one.
    unsigned long m = std::strtoul(metric.c_str(), nullptr, 16);
    if (best && m >= best_metric) continue;
    address_v6::bytes_type b;
    bool ok = true;
    for (int i = 0; i < 16 && ok; ++i) {
      char hex[3] = {nh[2 * i], nh[2 * i + 1], 0};
      char* end = nullptr;
      b[i] = static_cast<unsigned char>(std::strtoul(hex, &end, 16));
      // Parsing must stop exactly after two characters; a digit that is not hexadecimal stops it
      // earlier and drops the route.
      ok = end == hex + 2;
    }
    if (!ok) continue;
    best = IP(address_v6(b));
    best_metric = m;
  }
  return best;
}

Interface Placeholder() {
  Interface i;
  i.name = "dummy";
  return i;
}

// The first interface, in the system's order, holding `src`; the placeholder otherwise.
Interface FindInterface(const IP& src) {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return Placeholder();
  struct ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) != 0) {
    ::if_freenameindex(names);
    return Placeholder();
  }
  Interface found = Placeholder();
  bool hit = false;
  // The name list ends with an entry whose index is zero. It sets the search order, and `hit`
  // stops the loop after the first interface that holds the address.
  for (auto* n = names; n->if_index != 0 && n->if_name && !hit; ++n) {
    // getifaddrs returns one entry per address, so an interface can appear several times and is
    // matched by name.
    for (auto* a = addrs; a; a = a->ifa_next) {
      if (!a->ifa_name || std::strcmp(a->ifa_name, n->if_name) != 0) continue;
      auto ip = FromSockaddr(a->ifa_addr);
      if (ip && SameIP(*ip, src)) {
        hit = true;
        break;
      }
    }
    if (!hit) continue;
    found.name = n->if_name;
    found.index = static_cast<int>(n->if_index);
    // A second pass is needed because the hardware address sits in a separate AF_PACKET entry, not
    // in the one that matched the IP.
    for (auto* a = addrs; a; a = a->ifa_next) {
      if (!a->ifa_name || std::strcmp(a->ifa_name, n->if_name) != 0) continue;
      found.flags = a->ifa_flags;
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The length is checked against the array before copying, so a longer hardware address is
        // left out, not read past the end.
        if (ll->sll_halen > 0 && ll->sll_halen <= sizeof ll->sll_addr)
          found.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      }
    }
    // The socket serves only as a handle for the MTU request. If it cannot be opened or the
    // request fails, the MTU keeps its default.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      struct ifreq ifr;
      std::memset(&ifr, 0, sizeof ifr);
      // Copying one byte less than the zeroed field holds leaves the name terminated.
      std::strncpy(ifr.ifr_name, n->if_name, IFNAMSIZ - 1);
      if (::ioctl(s, SIOCGIFMTU, &ifr) == 0) found.mtu = ifr.ifr_mtu;
      ::close(s);
    }
  }
  ::freeifaddrs(addrs);
  ::if_freenameindex(names);
  return found;
}

// The source address the kernel picks towards `dst_in` (bound to `src` first when given).
core::Result<IP> PreferredSource(const IP* src, const IP& dst_in) {
  IP dst = core::Unmap(dst_in);
  // On Linux, connecting to the unspecified address reaches the host itself, so a fixed outside
  // address stands in to find the source used for the default route.
  if (dst.is_v4() && dst.to_v4().is_unspecified()) dst = ipv4Default();
  if (dst.is_v6() && dst.to_v6().is_unspecified()) dst = ipv6Default();
  const bool v6 = dst.is_v6();
  const std::string net = v6 ? "udp6" : "udp4";
  const std::string local_text = src ? core::AddrText(*src, 0) : std::string();
  const std::string remote_text = core::AddrText(dst, kProbePort);
  // Callers pass errno as an argument, so it is captured before building the text can change it.
  auto fail = [&](std::string_view syscall, int err) {
    return core::Fail(core::OpErrorText("dial", net, local_text, remote_text,
                                        core::SyscallErrorText(syscall, {err, boost::system::system_category()})));
  };

  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("socket", errno);
  if (src) {
    IP s = core::Unmap(*src);
    // A source of the other family cannot be bound to this socket, so the mismatch is reported as
    // a bind error without making the call.
    if (s.is_v6() != v6) return fail("bind", EAFNOSUPPORT);
    sockaddr_storage ss;
    // Port 0 lets the kernel pick a free port.
    socklen_t len = ToSockaddr(s, 0, ss);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(dst, kProbePort, ss);
  // Connecting a UDP socket sends no packet; it makes the kernel choose a route and fix the local
  // address. A destination with no route fails here.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("connect", errno);
  sockaddr_storage local;
  socklen_t llen = sizeof local;
  std::memset(&local, 0, sizeof local);
  int rc = ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &llen);
  fd.Close();
  std::optional<IP> chosen;
  if (rc == 0) chosen = FromSockaddr(reinterpret_cast<sockaddr*>(&local));
  // If the local address cannot be read, the result is the unspecified address of the probed
  // family and not an error.
  return chosen ? *chosen : (v6 ? IP(address_v6()) : IP(address_v4()));
}

core::Result<RouteInfo> Lookup(const IP* src, const IP& dst) {
  auto chosen = PreferredSource(src, dst);
  if (!chosen) return std::unexpected(chosen.error());
  RouteInfo out;
  out.preferred_src = *chosen;
  // The gateway is that of the main default route for the family; `dst` itself plays no part in
  // choosing it.
  out.gateway = DefaultGateway(chosen->is_v6());
  out.iface = FindInterface(out.preferred_src);
  return out;
}

}  // namespace

// The static is built once on first use, so the returned reference stays valid for later callers.
const IP& ipv4Default() {
  static const IP ip = boost::asio::ip::make_address("6.6.6.6");
  return ip;
}

const IP& ipv6Default() {
  static const IP ip = boost::asio::ip::make_address("2000::6666");
  return ip;
}

core::Result<RouteInfo> udpNetroute::Route(const IP& dst) const { return Lookup(nullptr, dst); }

core::Result<IP> udpNetroute::PreferredSrc(const IP& dst) const { return PreferredSource(nullptr, dst); }

// The first argument is ignored; only `src` steers the lookup, by being bound before the connect.
core::Result<RouteInfo> udpNetroute::RouteWithSrc(std::span<const std::uint8_t>, const IP& src, const IP& dst) const {
  return Lookup(&src, dst);
}

}  // namespace netroute
