#pragma once
// Settings of a peer host. The defaults are what the probes use; tests shorten the time
// limits to exercise them quickly.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "p2p/conn/resources.hpp"
#include "p2p/transport/ws_server_cert.hpp"

namespace p2p {

class MemoryNetwork;
class NameResolver;
namespace tls {
struct Certificate;
}

struct HostOptions {
  // Where to listen (multiaddresses of a transport the host has). Ports 0: the system
  // picks. Listening succeeds when one opens.
  std::vector<std::string> listen_addrs = {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1",
                                           "/ip4/0.0.0.0/udp/0/quic-v1/webtransport", "/ip6/::/tcp/0",
                                           "/ip6/::/udp/0/quic-v1", "/ip6/::/udp/0/quic-v1/webtransport"};

  // Whole dial of one peer, all addresses included: long enough for a slow relay on a
  // poor link, short enough that a probe always ends.
  std::chrono::milliseconds dial_peer_timeout{60'000};
  // One address attempt (TCP connect, security and multiplexer negotiation): a healthy
  // peer needs a few round trips; anything slower is not worth waiting for.
  std::chrono::milliseconds dial_addr_timeout{15'000};
  // One attempt to a private or loopback address: the peer is close, so a silence means
  // it is not there.
  std::chrono::milliseconds dial_private_addr_timeout{5'000};
  // One identify exchange: bounded so that a peer that never answers cannot hold us.
  std::chrono::milliseconds identify_timeout{60'000};
  // How long addresses handed to Connect are remembered.
  std::chrono::milliseconds addr_ttl{120'000};
  // Delay between starting successive address attempts of one dial (staggered parallel
  // dialling): the first good address usually wins before the next one starts.
  std::chrono::milliseconds dial_stagger{250};
  // QUIC: a connection without a packet from the peer for this long is dead; a stalled
  // handshake is dropped after dial_addr_timeout. Keep-alive PINGs go out after
  // quic_keep_alive of silence, so a live peer is never taken for a dead one.
  std::chrono::milliseconds quic_idle_timeout{30'000};
  std::chrono::milliseconds quic_keep_alive{10'000};
  // Address attempts of one dial in flight at once.
  std::size_t max_parallel_addr_dials = 8;
  // Address attempts of one dial at most (64 attempts outlast the whole dial's time
  // anyway); the other addresses are not dialled and are counted in the dial report.
  std::size_t max_addrs_per_peer = 64;
  // Inbound connections being upgraded at once; more are refused (closed) at once.
  // Scaled to the machine (resources.hpp).
  std::size_t max_inbound_upgrades = MachineLimits().inbound_upgrades;
  // Name our multiplexers in the Noise handshake (and in TLS's ALPN) so that peers doing
  // the same skip the multistream round for the multiplexer (off: always negotiate it
  // with multistream).
  bool early_muxer_negotiation = true;
  // Open connections at most; new inbound ones beyond this are closed. Scaled to the
  // machine (resources.hpp).
  std::size_t max_connections = MachineLimits().connections;
  // Security protocols offered and accepted on byte-stream transports, in order of
  // preference ("/noise", "/tls/1.0.0"); tests narrow it to one.
  std::vector<std::string> security = {"/noise", "/tls/1.0.0"};
  // Tests: the certificate that "/tls/1.0.0" presents instead of a fresh one (hostile
  // peers present faulty ones).
  std::shared_ptr<const tls::Certificate> tls_certificate;
  // Secure WebSocket listening ("/tcp/<port>/tls/ws", or "/tcp/<port>/wss", announced as
  // ".../tls/ws"): the certificate the listener presents; peers check it against their
  // own trusted roots. Unset: a secure WebSocket listen address fails host creation, as
  // does a chain or key that cannot be used.
  std::optional<WsServerCert> ws_server_cert;
  // Connection manager: above the high mark of open connections (inbound and outbound),
  // the least useful are closed until the low mark is left (connmgr.hpp); a connection
  // younger than the grace period is left alone (it gets time to become useful), and
  // the manager looks at least every trim interval (and trims at most once in it).
  std::size_t conn_low_water = 160;
  std::size_t conn_high_water = 192;
  std::chrono::milliseconds conn_grace_period{60'000};
  std::chrono::milliseconds conn_trim_interval{10'000};
  // The resolver of the names in peer addresses: "/dns", "/dns4", "/dns6" (addresses) and
  // "/dnsaddr" (TXT records), transport/resolver.hpp. Unset: the system's resolver for
  // addresses and no TXT records (a "/dnsaddr" address then fails).
  std::shared_ptr<NameResolver> resolver;
  // Tests: the in-memory network whose "/memory/<n>" addresses the host can dial and
  // listen on (memory.hpp). Unset: no in-memory transport.
  std::shared_ptr<MemoryNetwork> memory_network;
};

}  // namespace p2p
