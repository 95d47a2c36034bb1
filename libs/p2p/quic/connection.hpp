#pragma once
// One libp2p QUIC v1 connection without I/O: ngtcp2 for the transport, GnuTLS for its
// TLS 1.3 handshake with the libp2p certificate (p2p/tls/certificate.hpp), ALPN
// "libp2p", the client's certificate required, and the remote peer ID taken from the
// certificate's extension (and, when dialling, checked against the expected one).
//
// The owner feeds received datagrams (Receive), asks for datagrams to send (Flush) after
// every call that changes the state, and calls HandleExpiry at Expiry(). Streams are
// QUIC bidirectional streams; their data is copied in and out, so the caller's buffers
// need not outlive a call.
//
// Contracts:
//  - Not thread-safe; one owner drives it.
//  - Any error returned by Receive, Flush or HandleExpiry ends the connection (Closed()
//    is then true) and its text says why ("handshake timeout", "idle timeout",
//    "peer id mismatch: ...", "certificate: ...", "connection closed by peer").
//  - Memory is bounded by the limits of Limits: the peer can open at most
//    max_remote_streams streams at once and send at most the flow-control windows ahead
//    of what we read; what we write waits in at most max_unacked_per_stream bytes per
//    stream until the peer acknowledges it.
//  - Events() names what changed since the last call: stream IDs whose read or write
//    side may progress, and kConnEvent for the connection itself (handshake done,
//    closed, a new stream to accept, the set of connection IDs changed).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "multiformats/peer.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/quic/webtransport_cert.hpp"

namespace p2p::quic {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using udp = boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t kConnEvent = -1;
// The ALPN of HTTP/3, which WebTransport sessions run over.
inline constexpr std::string_view kAlpnH3 = "h3";

// A dial with ALPN "h3" (WebTransport): the server's certificate is accepted when its
// SHA-256 hash is one of `certhashes`, with no other check (no trusted roots, no name);
// we send no certificate. `sni`, when set, is the TLS server name.
struct H3Dial {
  std::vector<Sha256> certhashes;
  std::string sni;
};

// What a server offers besides ALPN "libp2p": with `certs`, also "h3", answered with
// the current WebTransport certificate (and no client certificate asked for).
struct H3Serve {
  std::shared_ptr<ServerCerts> certs;
};

// GnuTLS is loaded on first use (gnutls_lib.hpp). LoadTls loads it on the calling thread
// when it is not loaded yet (a few milliseconds of file reads: an owner on an I/O thread
// runs its first call on a thread that may block) and gives the load error, if any.
// TlsLoaded says whether it has been loaded (or found missing) already; it never loads.
core::Status LoadTls();
bool TlsLoaded();

// Returns whether a stream ID names a unidirectional stream.
inline bool IsUniStream(std::int64_t id) { return (id & 0x2) != 0; }

struct Limits {
  // The handshake must finish within this time: a peer that stalls it is dropped.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A connection without any packet from the peer for this long is dead.
  std::chrono::milliseconds idle_timeout{30'000};
  // We send a PING after this much silence, so a live peer keeps the connection up and a
  // dead one is noticed within the idle timeout.
  std::chrono::milliseconds keep_alive{10'000};
  std::uint64_t max_remote_streams = 256;
  std::uint64_t stream_window = 256 * 1024;
  std::uint64_t conn_window = 1024 * 1024;
  std::size_t max_unacked_per_stream = 256 * 1024;
};

// The host's TLS material for QUIC: the libp2p certificate of its identity, made once.
// Make loads GnuTLS on the calling thread when LoadTls did not, and fails with
// "quic: cannot load GnuTLS: ..." when it cannot be loaded.
class Credentials {
 public:
  static core::Result<std::shared_ptr<Credentials>> Make(const crypto::KeyPair& identity);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  void* Native() const { return cred_; }  // gnutls_certificate_credentials_t
  const std::array<std::uint8_t, 32>& ResetSecret() const { return reset_secret_; }

 private:
  Credentials() = default;
  void* cred_ = nullptr;
  std::array<std::uint8_t, 32> reset_secret_{};
};

class Connection {
 public:
  // A dial: `local` is the address the packets leave from (as far as we know it).
  static core::Result<std::unique_ptr<Connection>> Client(std::shared_ptr<const Credentials> cred,
                                                          const Limits& limits, udp::endpoint local,
                                                          udp::endpoint remote, multiformats::PeerId expected,
                                                          Clock::time_point now, std::optional<H3Dial> h3 = {});
  // An answer to the client's first Initial packet `first` (checked with Acceptable).
  static core::Result<std::unique_ptr<Connection>> Server(std::shared_ptr<const Credentials> cred,
                                                          const Limits& limits, udp::endpoint local,
                                                          udp::endpoint remote, ByteView first,
                                                          Clock::time_point now, H3Serve h3 = {});
  // Whether `datagram` may open a new connection (a client's Initial packet of QUIC v1).
  static bool Acceptable(ByteView datagram);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  core::Status Receive(ByteView datagram, const udp::endpoint& remote, Clock::time_point now);
  // Hands every datagram that is due now to `send`, at most `max_datagrams` of them.
  core::Status Flush(Clock::time_point now, const std::function<void(ByteView, const udp::endpoint&)>& send,
                     std::size_t max_datagrams = 64);
  Clock::time_point Expiry() const;
  core::Status HandleExpiry(Clock::time_point now);
  // Ends the connection with a CONNECTION_CLOSE the owner sends through `send`.
  void Close(Clock::time_point now, const std::function<void(ByteView, const udp::endpoint&)>& send);

  bool HandshakeDone() const { return handshake_done_; }
  bool Closed() const { return closed_.has_value(); }
  const std::optional<core::Error>& CloseError() const { return closed_; }
  const multiformats::PeerId& RemotePeer() const { return remote_peer_; }
  const std::optional<crypto::PublicKey>& RemoteKey() const { return remote_key_; }
  bool IsServer() const { return server_; }
  // After the handshake: whether ALPN "h3" was agreed (a WebTransport connection, with
  // no libp2p certificate and so no RemotePeer).
  bool IsH3() const { return h3_; }
  const udp::endpoint& Local() const { return local_; }
  const udp::endpoint& Remote() const { return remote_; }
  // Our connection IDs the peer may use (for the owner's demultiplexing), and the
  // client's first destination ID, which also reaches a server connection.
  std::vector<std::string> Cids() const;
  // Whether `ids` equals what Cids() would return now; allocates nothing for the usual
  // handful of IDs, so the owner may ask after every datagram.
  bool SameCids(const std::vector<std::string>& ids) const;

  std::vector<std::int64_t> TakeEvents() { return std::exchange(events_, {}); }

  // ---- streams ----
  // Unidirectional streams exist only on "h3" connections (HTTP/3 control and QPACK
  // streams); on libp2p connections the peer may open none.
  core::Result<std::int64_t> OpenStream();
  core::Result<std::int64_t> OpenUniStream();
  std::optional<std::int64_t> AcceptStream();
  std::optional<std::int64_t> AcceptUniStream();
  // Up to `max` bytes; empty with `fin` set at the end of the stream; nullopt when
  // nothing is there yet. An error when the stream was reset.
  core::Result<std::optional<Bytes>> Read(std::int64_t id, std::size_t max);
  // Takes what fits into the stream's send buffer (0 when it is full: wait for an event).
  core::Result<std::size_t> Write(std::int64_t id, ByteView data);
  void CloseWrite(std::int64_t id);
  // Resets both directions; the stream is forgotten once QUIC closed it.
  void Reset(std::int64_t id);
  // The owner holds no handle on the stream any more.
  void Release(std::int64_t id);

  // ---- for the C callbacks ----
  struct Stream;
  struct Callbacks;

 private:
  Connection(std::shared_ptr<const Credentials> cred, const Limits& limits, bool server, udp::endpoint local,
             udp::endpoint remote);
  core::Status SetupTls();
  core::Result<std::int64_t> Open(bool uni);
  core::Error Fatal(int liberr, std::string_view where);
  Stream* Find(std::int64_t id);
  void Event(std::int64_t id) { events_.push_back(id); }
  void MaybeForget(std::int64_t id);

  std::shared_ptr<const Credentials> cred_;
  Limits limits_;
  bool server_;
  udp::endpoint local_, remote_;
  void* conn_ = nullptr;     // ngtcp2_conn*
  void* session_ = nullptr;  // gnutls_session_t
  struct ConnRef;
  std::unique_ptr<ConnRef> ref_;
  multiformats::PeerId expected_;
  multiformats::PeerId remote_peer_;
  std::optional<crypto::PublicKey> remote_key_;
  std::optional<std::string> verify_error_;
  bool handshake_done_ = false;
  std::optional<core::Error> closed_;
  std::map<std::int64_t, std::unique_ptr<Stream>> streams_;
  std::deque<std::int64_t> incoming_, incoming_uni_;
  std::optional<H3Dial> h3_dial_;
  H3Serve h3_serve_;
  std::shared_ptr<const ServerCert> h3_cert_;  // the certificate this server connection serves
  bool h3_ = false;
  std::vector<std::int64_t> events_;
  std::vector<std::string> retired_cids_;
  std::string first_dcid_;  // client's first DCID (server side)
  std::vector<std::uint8_t> send_buf_;
};

}  // namespace p2p::quic
