/*
 * Runs one QUIC connection without owning a socket or a timer: the owner feeds datagrams to
 * Receive, calls HandleExpiry when Expiry has passed, and calls Flush to obtain outgoing datagrams
 * through a callback. ngtcp2 does the packet work and GnuTLS the handshake; both call back into
 * Callbacks, which updates per-stream state and raises events for the owner. Write and CloseWrite
 * just queue, so their effect reaches the wire with a later Flush. The first fatal error or Close
 * sets closed_, after which the streams count as reset and no more packets are taken or produced.
 */
#include "p2p/quic/connection.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "p2p/quic/gnutls_lib.hpp"
#include "p2p/quic/packet.hpp"
#include "p2p/tls/certificate.hpp"

namespace p2p::quic {

namespace {

// GnuTLS and ngtcp2's crypto helpers. Every caller runs on behalf of Credentials, whose
// Make has loaded them.
const detail::GnuTlsLib& Tls() { return *detail::GnuTls(); }

// TLS 1.3 only, with the AEADs QUIC defines; no middlebox compatibility mode (QUIC has
// no ChangeCipherSpec). X25519 is the preferred key exchange (every QUIC stack has it and
// it costs a fraction of a P-256 exchange); the NIST curves stay for peers without it.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// kPriority parsed once for every session (GnuTLS shares a priority cache between
// sessions and threads); null when GnuTLS refuses it.
gnutls_priority_t Priority() {
  // Initialised on first use, once for the process. A refusal is remembered as null too, which is
  // why SetupTls tests the result before using it.
  static gnutls_priority_t p = [] {
    gnutls_priority_t out = nullptr;
    if (Tls().gnutls_priority_init(&out, kPriority, nullptr) != 0) return gnutls_priority_t{};
    return out;
  }();
  return p;
}

// Largest UDP payload we send (no path MTU discovery beyond it) and read.
constexpr std::size_t kMaxPacket = 1452;

// ngtcp2 counts time in nanoseconds from an origin of the caller's choice. Here that is the epoch
// of Clock, and Expiry converts back on the same basis, so the times passed in must come from that
// one clock.
ngtcp2_tstamp Ts(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Scales to ngtcp2's nanoseconds: 30000 ms become 30,000,000,000.
ngtcp2_duration Dur(std::chrono::milliseconds d) { return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS; }

void Random(std::uint8_t* dest, std::size_t len) {
  if (Tls().gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::memset(dest, 0, len);
}

void RandCb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

ngtcp2_cid NewCid() {
  ngtcp2_cid c{};
  c.datalen = kCidLength;
  Random(c.data, kCidLength);
  return c;
}

// The raw bytes, not a hex rendering; the string may contain zero bytes and is meant for
// comparison, not for printing.
std::string CidText(const ngtcp2_cid& c) { return std::string(reinterpret_cast<const char*>(c.data), c.datalen); }

// Our source connection IDs as ngtcp2 has them now, the usual handful held in place.
class Scids {
 public:
  explicit Scids(ngtcp2_conn* conn) {
    ngtcp2_cid* buf = small_.data();
    // ngtcp2_conn_get_scid writes every current id and takes no buffer size, so the count is asked
    // first. Up to 16 ids fit in the array; 17 or more go to the vector.
    if (const std::size_t n = ngtcp2_conn_get_num_scid(conn); n > small_.size()) {
      big_.resize(n);
      buf = big_.data();
    }
    ids_ = {buf, ngtcp2_conn_get_scid(conn, buf)};
  }
  std::span<const ngtcp2_cid> ids() const { return ids_; }

 private:
  std::array<ngtcp2_cid, 16> small_;
  std::vector<ngtcp2_cid> big_;
  std::span<const ngtcp2_cid> ids_;
};

// Client- and server-initiated bidirectional streams have bit 1 clear.
bool IsBidi(std::int64_t id) { return (id & 0x2) == 0; }

ngtcp2_conn* C(void* p) { return static_cast<ngtcp2_conn*>(p); }
gnutls_session_t S(void* p) { return static_cast<gnutls_session_t>(p); }

}  // namespace

// `ref` must stay the first member: ngtcp2 and GnuTLS carry a pointer to it, and GetConn,
// VerifyPeer and PostClientHello cast that pointer back to ConnRef to reach the connection.
struct Connection::ConnRef {
  ngtcp2_crypto_conn_ref ref{};
  Connection* self = nullptr;
};

// State of one stream, kept until both sides are done with it: ngtcp2 has closed it (quic_closed)
// and the owner has let go (released). MaybeForget checks for both.
struct Connection::Stream {
  std::int64_t id = 0;
  // Received and not yet read.
  std::deque<Bytes> rx;
  // Bytes of rx.front() that Read has already handed out; back to 0 whenever that chunk is popped.
  std::size_t rx_front_off = 0;
  // The peer's FIN has arrived. Read reports the end only after rx has been emptied.
  bool rx_fin = false;
  bool reset = false;  // by the peer (RESET_STREAM or STOP_SENDING) or by us
  // Written and not yet acknowledged: chunks from absolute offset tx_base.
  std::deque<Bytes> tx;
  // Absolute stream offsets with tx_base <= tx_sent <= tx_end. After writes of 100 and 50 bytes,
  // with the first acknowledged and 20 bytes of the second sent, they are 100, 120 and 150.
  // Unacked then gives 50, since bytes not sent yet count as well.
  std::uint64_t tx_base = 0;
  std::uint64_t tx_end = 0;
  std::uint64_t tx_sent = 0;
  // CloseWrite queues the FIN; fin_sent follows when Flush has put it in a packet together with
  // the last byte.
  bool fin_queued = false;
  bool fin_sent = false;
  bool blocked = false;     // flow control: wait for the peer's window
  bool quic_closed = false; // ngtcp2 forgot it
  bool released = false;   // the owner forgot it
  std::size_t Unacked() const { return static_cast<std::size_t>(tx_end - tx_base); }
};

// The C callbacks of ngtcp2 and GnuTLS, with access to the connection.
struct Connection::Callbacks {
  static Connection* Of(void* user_data) { return static_cast<Connection*>(user_data); }

  // Buffers incoming bytes for Read. The flow-control windows are not moved for buffered data
  // here; Read moves them as the owner consumes it, so a slow reader holds the peer back instead
  // of growing rx without limit.
  static int RecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* ud, void*) {
    Connection* c = Of(ud);
    Stream* s = c->Find(id);
    if (!s) {
      // A stream we reset: its bytes count against the window only.
      ngtcp2_conn_extend_max_offset(C(c->conn_), len);
      return 0;
    }
    if (s->released) {
      // Nobody reads it any more: dropped, and the windows move on.
      if (!s->reset && !s->quic_closed) ngtcp2_conn_extend_max_stream_offset(C(c->conn_), id, len);
      ngtcp2_conn_extend_max_offset(C(c->conn_), len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
      return 0;
    }
    if (len > 0 && !s->reset) s->rx.emplace_back(data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    c->Event(id);
    return 0;
  }

  static int StreamOpen(ngtcp2_conn* conn, std::int64_t id, void* ud) {
    Connection* c = Of(ud);
    // No Stream entry is made for a refused stream, so data still in flight for it takes the path
    // for unknown ids in RecvStreamData and is credited to the connection window alone.
    if (!IsBidi(id) && !c->h3_) {
      // libp2p uses bidirectional streams only.
      ngtcp2_conn_shutdown_stream_read(conn, id, 0);
      return 0;
    }
    auto s = std::make_unique<Stream>();
    s->id = id;
    // Stored before this callback returns, because ngtcp2 may deliver the stream's first data
    // right after it. The owner learns of the stream through the connection event and collects the
    // id with AcceptStream or AcceptUniStream.
    c->streams_[id] = std::move(s);
    (IsBidi(id) ? c->incoming_ : c->incoming_uni_).push_back(id);
    c->Event(kConnEvent);
    return 0;
  }

  static int StreamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
    Connection* c = Of(ud);
    // Each stream of the peer that ends gives it one new stream to open. Without this the peer
    // would be stuck once it had used up its initial allowance.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (IsBidi(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    if (Stream* s = c->Find(id)) {
      s->quic_closed = true;
      // A close counts as orderly only if the peer's FIN came in and ours went out; otherwise one
      // direction was cut short. Bytes already in rx stay readable, since Read looks at them
      // before it looks at reset.
      if (!(s->rx_fin && s->fin_sent)) s->reset = true;
      c->Event(id);
      // Must come last: it erases the stream if the owner has released it, and `s` dangles
      // afterwards.
      c->MaybeForget(id);
    }
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
    Connection* c = Of(ud);
    if (Stream* s = c->Find(id)) {
      s->reset = true;
      c->Event(id);
    }
    return 0;
  }

  static int StopSending(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, void* ud, void*) {
    Connection* c = Of(ud);
    if (Stream* s = c->Find(id)) {
      s->reset = true;
      // One reset flag covers both directions here, so a peer that refuses our data ends the whole
      // stream. ngtcp2 is told to shut down both sides to match.
      ngtcp2_conn_shutdown_stream(conn, id, 0);
      c->Event(id);
    }
    return 0;
  }

  // ngtcp2 keeps pointers into the tx chunks for retransmission, so a chunk is freed only when its
  // last byte is acknowledged. With chunks of 100 and 50 bytes, an acknowledgement up to 120 frees
  // the first and moves tx_base to 100; one up to 150 frees the second. The event tells a writer
  // that was out of room to try again.
  static int Acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
    Connection* c = Of(ud);
    Stream* s = c->Find(id);
    if (!s) return 0;
    const std::uint64_t acked = offset + len;
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= acked) {
      s->tx_base += s->tx.front().size();
      s->tx.pop_front();
    }
    c->Event(id);
    return 0;
  }

  static int ExtendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    Connection* c = Of(ud);
    if (Stream* s = c->Find(id)) {
      // Flush skips a blocked stream, so it stays silent until the peer's larger window clears the
      // flag here.
      s->blocked = false;
      c->Event(id);
    }
    return 0;
  }

  // The peer allows more streams: an OpenStream or OpenUniStream that failed with "too many open
  // streams" can be tried again.
  static int ExtendLocalStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
    Of(ud)->Event(kConnEvent);
    return 0;
  }

  // Decides whether a finished TLS handshake is good enough. The reason for a refusal goes to
  // verify_error_, because ngtcp2 passes on nothing but a callback failure and Fatal prefers the
  // stored text.
  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    Connection* c = Of(ud);
    gnutls_datum_t alpn{};
    const std::string_view want = c->h3_ ? kAlpnH3 : tls::kAlpn;
    if (Tls().gnutls_alpn_get_selected_protocol(S(c->session_), &alpn) != 0 ||
        std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != want) {
      c->verify_error_ = fmt::format("the peer does not speak ALPN \"{}\"", want);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // VerifyPeer fills in remote_peer_, so an empty id means that no certificate was checked. A
    // libp2p connection needs that identity; an h3 connection does without it at this layer.
    if (!c->h3_ && c->remote_peer_.Empty()) {
      c->verify_error_ = "the peer presented no certificate";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->handshake_done_ = true;
    c->Event(kConnEvent);
    return 0;
  }

  static int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    Connection* c = Of(ud);
    cid->datalen = cidlen;
    Random(cid->data, cidlen);
    const auto& secret = c->cred_->ResetSecret();
    // The token is derived from the shared secret and the id, so it need not be stored per id. The
    // event that follows tells the owner that the set from Cids has changed and that datagrams
    // with the new id belong here.
    if (Tls().ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c->Event(kConnEvent);
    return 0;
  }

  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid*, void* ud) {
    Of(ud)->Event(kConnEvent);
    return 0;
  }

  // A server that offers "h3" besides "libp2p": once ALPN is agreed (before the
  // certificate is chosen), an "h3" connection gets the WebTransport certificate and asks
  // for no client certificate.
  static int PostClientHello(gnutls_session_t session) {
    auto* ref = static_cast<ConnRef*>(Tls().gnutls_session_get_ptr(session));
    if (!ref || !ref->self) return GNUTLS_E_INTERNAL_ERROR;
    Connection* c = ref->self;
    gnutls_datum_t alpn{};
    if (Tls().gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return 0;
    if (std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kAlpnH3 || !c->h3_serve_.certs)
      return 0;
    // Kept in a member because GnuTLS stores a pointer to the credentials, not a copy; they must
    // live as long as the session. Setting h3_ next also changes which ALPN HandshakeCompleted
    // expects and permits unidirectional streams.
    c->h3_cert_ = c->h3_serve_.certs->Current(std::chrono::system_clock::now());
    c->h3_ = true;
    if (Tls().gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, c->h3_cert_->Native()) != 0)
      return GNUTLS_E_INTERNAL_ERROR;
    Tls().gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
    return 0;
  }

  // HTTP/3 datagrams are announced (WebTransport needs the setting) but not used.
  static int RecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t, void*) { return 0; }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    // conn_ is read at the time of the call, since the constructor installs this function before
    // the ngtcp2 connection exists.
    return C(reinterpret_cast<ConnRef*>(ref)->self->conn_);
  }

  // GnuTLS's check of the peer's certificate, during the handshake.
  static int VerifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ConnRef*>(Tls().gnutls_session_get_ptr(session));
    if (!ref || !ref->self) return GNUTLS_E_CERTIFICATE_ERROR;
    Connection* c = ref->self;
    unsigned n = 0;
    const gnutls_datum_t* certs = Tls().gnutls_certificate_get_peers(session, &n);
    std::vector<std::vector<std::uint8_t>> chain;
    for (unsigned i = 0; certs && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    if (chain.empty()) {
      c->verify_error_ = "the peer presented no certificate";
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (c->h3_dial_) {
      // WebTransport: the hash decides, nothing else (self-signed, no name, no roots).
      const Sha256 got = Sha256Of(chain.front());
      const auto& want = c->h3_dial_->certhashes;
      // One match is enough, so an address may list several hashes, for instance of the current
      // and the next certificate. This path leaves remote_peer_ empty.
      if (std::find(want.begin(), want.end(), got) == want.end()) {
        c->verify_error_ = "the server's certificate hash is not one of the address's certhashes";
        return GNUTLS_E_CERTIFICATE_ERROR;
      }
      return 0;
    }
    auto key = tls::VerifyChain(chain, std::chrono::system_clock::now());
    if (!key) {
      c->verify_error_ = key.error().Text();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    auto peer = crypto::ToPeerId(*key);
    // A server cannot know who is calling, and a dial without an expected id takes whoever
    // answers. In both cases the proven id is recorded below and not compared.
    if (!c->server_ && !c->expected_.Empty() && !(peer == c->expected_)) {
      c->verify_error_ =
          fmt::format("peer id mismatch: expected {}, but remote key matches {}", c->expected_.ToBase58(),
                      peer.ToBase58());
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    c->remote_peer_ = std::move(peer);
    c->remote_key_ = std::move(*key);
    return 0;
  }
};

// ---- credentials ----

bool TlsLoaded() { return detail::GnuTlsLoaded(); }

// Has to succeed before anything calls Tls(), which dereferences the loaded library without a
// check.
core::Status LoadTls() {
  auto t = detail::RequireGnuTls();
  if (!t) return std::unexpected(t.error());
  return {};
}

core::Result<std::shared_ptr<Credentials>> Credentials::Make(const crypto::KeyPair& identity) {
  if (auto loaded = LoadTls(); !loaded) return core::Fail(loaded.error());
  auto cert = tls::Generate(identity, std::chrono::system_clock::now());
  if (!cert) return core::Fail(cert.error());
  std::shared_ptr<Credentials> out(new Credentials());
  gnutls_certificate_credentials_t cred = nullptr;
  if (Tls().gnutls_certificate_allocate_credentials(&cred) != 0) return core::Fail("quic: cannot allocate credentials");
  // Handed to `out` at once, so its destructor frees the credentials on the error returns below.
  out->cred_ = cred;
  gnutls_datum_t c{cert->cert_der.data(), static_cast<unsigned>(cert->cert_der.size())};
  gnutls_datum_t k{cert->key_der.data(), static_cast<unsigned>(cert->key_der.size())};
  int rv = Tls().gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  std::fill(cert->key_der.begin(), cert->key_der.end(), 0);
  if (rv < 0) return core::Fail(fmt::format("quic: certificate: {}", Tls().gnutls_strerror(rv)));
  Tls().gnutls_certificate_set_verify_function(cred, &Connection::Callbacks::VerifyPeer);
  // One secret for all connections that share these credentials: the same connection id yields the
  // same reset token whichever connection derives it.
  Random(out->reset_secret_.data(), out->reset_secret_.size());
  return out;
}

Credentials::~Credentials() {
  if (cred_) Tls().gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// ---- connection ----

Connection::Connection(std::shared_ptr<const Credentials> cred, const Limits& limits, bool server,
                       udp::endpoint local, udp::endpoint remote)
    : cred_(std::move(cred)), limits_(limits), server_(server), local_(local), remote_(remote),
      ref_(std::make_unique<ConnRef>()) {
  // Set up before any TLS session exists, because SetupTls passes the address of this heap object
  // to GnuTLS, which uses it for the session's whole life.
  ref_->ref.get_conn = &Callbacks::GetConn;
  ref_->self = this;
  send_buf_.resize(kMaxPacket);
}

// The session pointer is cleared first, so a GnuTLS callback during teardown finds null, which
// VerifyPeer and PostClientHello test for. Either handle may be null here when Client or Server
// failed halfway.
Connection::~Connection() {
  if (session_) {
    Tls().gnutls_session_set_ptr(S(session_), nullptr);
    Tls().gnutls_deinit(S(session_));
  }
  if (conn_) ngtcp2_conn_del(C(conn_));
}

namespace {

// The role decides who starts: a client builds the first Initial packet and may have to answer a
// Retry, while a server reacts to that first packet. The rest is the same for both. The stream
// handlers get their Connection through the user data given when the ngtcp2 connection is made.
ngtcp2_callbacks MakeCallbacks(bool server) {
  using CB = Connection::Callbacks;
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = Tls().ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = Tls().ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = Tls().ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = Tls().ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = Tls().ngtcp2_crypto_encrypt_cb;
  cb.decrypt = Tls().ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = Tls().ngtcp2_crypto_hp_mask_cb;
  cb.update_key = Tls().ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = Tls().ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = Tls().ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = Tls().ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = Tls().ngtcp2_crypto_version_negotiation_cb;
  cb.rand = RandCb;
  cb.recv_stream_data = CB::RecvStreamData;
  cb.stream_open = CB::StreamOpen;
  cb.stream_close = CB::StreamClose;
  cb.stream_reset = CB::StreamReset;
  cb.stream_stop_sending = CB::StopSending;
  cb.acked_stream_data_offset = CB::Acked;
  cb.extend_max_stream_data = CB::ExtendStreamData;
  cb.extend_max_local_streams_bidi = CB::ExtendLocalStreams;
  cb.extend_max_local_streams_uni = CB::ExtendLocalStreams;
  cb.handshake_completed = CB::HandshakeCompleted;
  cb.get_new_connection_id = CB::NewConnectionId;
  cb.remove_connection_id = CB::RemoveConnectionId;
  cb.recv_datagram = CB::RecvDatagram;
  return cb;
}

void FillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, const Limits& l, Clock::time_point now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = Ts(now);
  s.handshake_timeout = Dur(l.handshake_timeout);
  s.max_tx_udp_payload_size = kMaxPacket;
  // The initial windows further down equal these ceilings, so the peer gets the full allowance
  // from the start and ngtcp2 has no room to enlarge it.
  s.max_window = l.conn_window;
  s.max_stream_window = l.stream_window;
  ngtcp2_transport_params_default(&p);
  // Named from the side that sends the parameters: "local" covers streams we open, "remote" those
  // the peer opens. Both limit what the peer may send.
  p.initial_max_stream_data_bidi_local = l.stream_window;
  p.initial_max_stream_data_bidi_remote = l.stream_window;
  // Together with the zero stream count below, this keeps the peer from opening unidirectional
  // streams. AllowH3 raises both and must therefore run after this function.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = l.conn_window;
  p.initial_max_streams_bidi = l.max_remote_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = Dur(l.idle_timeout);
  p.active_connection_id_limit = 4;
}

// An "h3" connection (or a server that may agree to "h3"): the peer's HTTP/3 control and
// QPACK streams (a few bytes each), and the DATAGRAM frames that HTTP datagrams need.
void AllowH3(ngtcp2_transport_params& p) {
  p.initial_max_streams_uni = 16;
  p.initial_max_stream_data_uni = 64 * 1024;
  p.max_datagram_frame_size = 65535;
}

// Owns the bytes that Addr points to. An ngtcp2_path made from it holds only pointers, so the
// Sockaddr must outlive the calls that use the path.
struct Sockaddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  explicit Sockaddr(const udp::endpoint& ep) {
    len = static_cast<socklen_t>(ep.size());
    std::memcpy(&ss, ep.data(), ep.size());
  }
  ngtcp2_addr Addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&ss), len}; }
};

}  // namespace

// Needs conn_ to be set, since the last step gives the session to ngtcp2, and needs the h3 options
// in place, since they choose the ALPN list. session_ is stored as soon as it exists, so a failure
// in a later step still has it freed by the destructor.
core::Status Connection::SetupTls() {
  gnutls_session_t s = nullptr;
  // A client offers one key share, of the preferred group: a server without X25519 asks
  // for another with a HelloRetryRequest, which no libp2p QUIC stack needs.
  const unsigned flags =
      (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (Tls().gnutls_init(&s, flags) != 0) return core::Fail("quic: cannot start TLS");
  session_ = s;
  if (!Priority() || Tls().gnutls_priority_set(s, Priority()) != 0) return core::Fail("quic: TLS priorities refused");
  int rv = server_ ? Tls().ngtcp2_crypto_gnutls_configure_server_session(s)
                   : Tls().ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return core::Fail("quic: cannot configure TLS for QUIC");
  // ngtcp2's crypto helpers expect exactly this pointer type in the session and use it to find the
  // connection.
  Tls().gnutls_session_set_ptr(s, &ref_->ref);
  if (Tls().gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_->Native()) != 0)
    return core::Fail("quic: cannot set credentials");
  // libp2p authenticates both ends, so a client without a certificate is turned away.
  // PostClientHello lifts this for connections that agree on h3.
  if (server_) Tls().gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  auto datum = [](std::string_view v) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(v.data())), static_cast<unsigned>(v.size())};
  };
  std::vector<gnutls_datum_t> alpn;
  if (h3_dial_) {
    alpn.push_back(datum(kAlpnH3));
    if (!h3_dial_->sni.empty() &&
        Tls().gnutls_server_name_set(s, GNUTLS_NAME_DNS, h3_dial_->sni.data(), h3_dial_->sni.size()) != 0)
      return core::Fail("quic: cannot set the server name");
  } else {
    alpn.push_back(datum(tls::kAlpn));
    if (server_ && h3_serve_.certs) {
      alpn.push_back(datum(kAlpnH3));
      Tls().gnutls_handshake_set_post_client_hello_function(s, &Callbacks::PostClientHello);
    }
  }
  // MANDATORY makes the handshake fail when the two sides share no protocol, instead of continuing
  // without one.
  if (Tls().gnutls_alpn_set_protocols(s, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY) != 0)
    return core::Fail("quic: cannot set ALPN");
  ngtcp2_conn_set_tls_native_handle(C(conn_), s);
  return {};
}

core::Result<std::unique_ptr<Connection>> Connection::Client(std::shared_ptr<const Credentials> cred,
                                                             const Limits& limits, udp::endpoint local,
                                                             udp::endpoint remote, multiformats::PeerId expected,
                                                             Clock::time_point now, std::optional<H3Dial> h3) {
  std::unique_ptr<Connection> c(new Connection(std::move(cred), limits, false, local, remote));
  // These are set before the parameters and the TLS session are built, because both depend on
  // them, and VerifyPeer later compares the peer with expected_.
  c->expected_ = std::move(expected);
  c->h3_ = h3.has_value();
  c->h3_dial_ = std::move(h3);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillSettings(settings, params, limits, now);
  if (c->h3_) AllowH3(params);
  auto cb = MakeCallbacks(false);
  // A client invents the first destination id as well as its own. The server answers with an id it
  // chose itself, and the invented one goes out of use.
  ngtcp2_cid dcid = NewCid(), scid = NewCid();
  Sockaddr la(local), ra(remote);
  ngtcp2_path path{la.Addr(), ra.Addr(), nullptr};
  ngtcp2_conn* conn = nullptr;
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) return core::Fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  // Stored before SetupTls, which needs it, and before any further return, so that the destructor
  // frees it.
  c->conn_ = conn;
  ngtcp2_conn_set_keep_alive_timeout(conn, Dur(limits.keep_alive));
  if (auto st = c->SetupTls(); !st) return core::Fail(st.error());
  return c;
}

bool Connection::Acceptable(ByteView datagram) { return MayOpenConnection(datagram); }

// Only the header of `first` is looked at here, to create the connection. The caller still has to
// pass the same datagram to Receive, or the handshake does not start.
core::Result<std::unique_ptr<Connection>> Connection::Server(std::shared_ptr<const Credentials> cred,
                                                             const Limits& limits, udp::endpoint local,
                                                             udp::endpoint remote, ByteView first,
                                                             Clock::time_point now, H3Serve h3) {
  ngtcp2_pkt_hd hd{};
  if (first.size() < kMinInitialDatagram || ngtcp2_accept(&hd, first.data(), first.size()) != 0)
    return core::Fail("quic: not a client's first packet");
  std::unique_ptr<Connection> c(new Connection(std::move(cred), limits, true, local, remote));
  // Until the client has seen our own id, its packets carry the one it invented. Cids lists it
  // too, so the owner can route those packets here.
  c->first_dcid_ = CidText(hd.dcid);
  c->h3_serve_ = std::move(h3);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillSettings(settings, params, limits, now);
  if (c->h3_serve_.certs) AllowH3(params);
  // Points into `first`, which must stay valid until the connection has been created.
  settings.token = hd.token;
  // Sent back to the client, which checks it against the id it used first. This ties the handshake
  // to the packet that opened the connection.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_cid scid = NewCid();
  const auto& secret = c->cred_->ResetSecret();
  // ngtcp2 asks NewConnectionId for later ids only. The first one is made here, so its token is
  // derived here in the same way.
  if (Tls().ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                         &scid) != 0)
    return core::Fail("quic: cannot make a reset token");
  auto cb = MakeCallbacks(true);
  Sockaddr la(local), ra(remote);
  ngtcp2_path path{la.Addr(), ra.Addr(), nullptr};
  ngtcp2_conn* conn = nullptr;
  // What the client calls its source id is the destination of our packets, hence hd.scid comes
  // first.
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) return core::Fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  c->conn_ = conn;
  ngtcp2_conn_set_keep_alive_timeout(conn, Dur(limits.keep_alive));
  if (auto st = c->SetupTls(); !st) return core::Fail(st.error());
  return c;
}

// Turns an ngtcp2 error into text and closes the connection. verify_error_ comes first because it
// names the real cause, where the library code would report just a failed callback or alert. If
// the connection is already closed, the first error stands and is returned again.
core::Error Connection::Fatal(int liberr, std::string_view where) {
  std::string text;
  if (verify_error_) text = *verify_error_;
  else if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) text = "connection closed by peer";
  else if (liberr == NGTCP2_ERR_IDLE_CLOSE) text = "idle timeout: no answer from the peer";
  else if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) text = "handshake did not complete in time";
  else if (liberr == NGTCP2_ERR_CRYPTO) {
    const int tls_err = ngtcp2_conn_get_tls_error(C(conn_));
    text = tls_err ? fmt::format("TLS handshake failed: {}", Tls().gnutls_strerror(tls_err)) : "TLS handshake failed";
  } else {
    text = fmt::format("{}: {}", where, ngtcp2_strerror(liberr));
  }
  if (!closed_) {
    closed_ = core::Error(text);
    // Every stream is marked before the first event goes out, so whoever reacts to one event does
    // not find another stream still looking usable.
    for (auto& kv : streams_) kv.second->reset = true;
    Event(kConnEvent);
    for (auto& kv : streams_) Event(kv.first);
  }
  return *closed_;
}

core::Status Connection::Receive(ByteView datagram, const udp::endpoint& remote, Clock::time_point now) {
  if (closed_) return core::Fail(*closed_);
  Sockaddr la(local_), ra(remote);
  ngtcp2_path path{la.Addr(), ra.Addr(), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(C(conn_), &path, &pi, datagram.data(), datagram.size(), Ts(now));
  if (rv == 0) {
    // Follows the sender of the latest packet taken without error. Flush falls back on this
    // address when ngtcp2 names no path, and Close sends to it.
    remote_ = remote;
    return {};
  }
  // A packet that does not decrypt or parse is dropped; the connection goes on.
  if (rv == NGTCP2_ERR_DISCARD_PKT) return {};
  return core::Fail(Fatal(rv, "read"));
}

// Success does not mean that everything went out: the cap, the congestion window or a stream's
// window may leave data for a later call. `send` gets a view of send_buf_, which the next packet
// overwrites, so it must send or copy the bytes before it returns.
core::Status Connection::Flush(Clock::time_point now, const std::function<void(ByteView, const udp::endpoint&)>& send,
                               std::size_t max_datagrams) {
  if (closed_) return core::Fail(*closed_);
  ngtcp2_conn* conn = C(conn_);
  const ngtcp2_tstamp ts = Ts(now);
  std::size_t sent = 0;
  auto emit = [&](ngtcp2_ssize n, const ngtcp2_path_storage& ps) {
    // Starts from the known address and is overwritten by the one ngtcp2 chose, which can differ
    // while another path is being probed.
    udp::endpoint to = remote_;
    if (ps.path.remote.addrlen > 0 && ps.path.remote.addrlen <= sizeof(sockaddr_storage)) {
      std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    }
    send(ByteView(send_buf_.data(), static_cast<std::size_t>(n)), to);
    ++sent;
  };
  // Stream data first, one stream after the other; then whatever else is due (ACKs,
  // handshake, control frames).
  for (auto& kv : streams_) {
    Stream& s = *kv.second;
    while (sent < max_datagrams && !s.blocked && !s.quic_closed && !s.reset &&
           (s.tx_sent < s.tx_end || (s.fin_queued && !s.fin_sent))) {
      // At most kMaxVec unsent chunks per packet; `upto` is where the last one taken ends,
      // so the FIN goes only with a packet that can carry every byte still unsent.
      constexpr std::size_t kMaxVec = 16;
      std::vector<ngtcp2_vec> vec;
      std::uint64_t off = s.tx_base;
      std::uint64_t upto = s.tx_sent;
      for (auto& chunk : s.tx) {
        if (vec.size() == kMaxVec) break;
        const std::uint64_t end = off + chunk.size();
        // Skips what has been sent. With tx_base 0, chunks of 100 and 50 bytes and tx_sent 120,
        // the first chunk ends at 100 and is passed over; the second ends at 150, so skip is 20,
        // 30 bytes are offered and upto becomes 150.
        if (end > s.tx_sent) {
          const std::size_t skip = s.tx_sent > off ? static_cast<std::size_t>(s.tx_sent - off) : 0;
          vec.push_back(ngtcp2_vec{chunk.data() + skip, chunk.size() - skip});
          upto = end;
        }
        off = end;
      }
      // Also true when nothing is unsent, so a FIN queued after the last byte went out travels in
      // a frame without data.
      const bool all = upto == s.tx_end;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (s.fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      // Stays -1 when the packet carries no frame of this stream, for example when handshake data
      // took the room. Zero is a real result: an empty frame, as for a lone FIN.
      ngtcp2_ssize datalen = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, send_buf_.data(), send_buf_.size(), &datalen,
                                                flags, s.id, vec.data(), vec.size(), ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // Only this stream waits; the loop goes on with the next one, and ExtendStreamData
          // clears the flag.
          s.blocked = true;
          break;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          s.reset = true;
          Event(s.id);
          break;
        }
        return core::Fail(Fatal(static_cast<int>(n), "write"));
      }
      if (datalen >= 0) {
        // ngtcp2 may take less than was offered. Of 3000 bytes perhaps 1400 fit in the packet; the
        // next round then starts at the new tx_sent. In that case the FIN was not sent either,
        // hence the comparison with tx_end.
        s.tx_sent += static_cast<std::uint64_t>(datalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.tx_sent == s.tx_end) s.fin_sent = true;
      }
      if (n == 0) return {};  // congestion window full: the rest waits for ACKs
      emit(n, ps);
    }
  }
  while (sent < max_datagrams) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, send_buf_.data(), send_buf_.size(), ts);
    if (n < 0) return core::Fail(Fatal(static_cast<int>(n), "write"));
    if (n == 0) break;
    emit(n, ps);
  }
  return {};
}

Clock::time_point Connection::Expiry() const {
  if (closed_ || !conn_) return Clock::time_point::max();
  const ngtcp2_tstamp t = ngtcp2_conn_get_expiry(C(conn_));
  // UINT64_MAX means that no timer is running. It is caught before the conversion, where it would
  // not fit the signed duration.
  if (t == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
}

// Updates timers and loss state but sends nothing itself: a Flush has to follow for
// retransmissions and probes to leave. An idle or handshake timeout arrives here as an error and
// closes the connection.
core::Status Connection::HandleExpiry(Clock::time_point now) {
  if (closed_) return core::Fail(*closed_);
  const int rv = ngtcp2_conn_handle_expiry(C(conn_), Ts(now));
  if (rv != 0) return core::Fail(Fatal(rv, "timer"));
  return {};
}

void Connection::Close(Clock::time_point now, const std::function<void(ByteView, const udp::endpoint&)>& send) {
  if (closed_) return;
  ngtcp2_conn* conn = C(conn_);
  // In these periods the connection is already ending on the wire, so no further close frame is
  // written; the local state below is still brought to closed.
  if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // An application close belongs to an established connection. Before that the default stays, a
    // transport-level close without an error.
    if (handshake_done_) ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, send_buf_.data(), send_buf_.size(), &ccerr, Ts(now));
    // Sent once and not repeated. If it is lost, the peer finds out through its idle timeout.
    if (n > 0) send(ByteView(send_buf_.data(), static_cast<std::size_t>(n)), remote_);
  }
  closed_ = core::Error("connection closed");
  for (auto& kv : streams_) {
    kv.second->reset = true;
    Event(kv.first);
  }
  Event(kConnEvent);
}

std::vector<std::string> Connection::Cids() const {
  std::vector<std::string> out;
  if (!conn_) return out;
  for (const auto& c : Scids(C(conn_)).ids()) out.push_back(CidText(c));
  if (!first_dcid_.empty()) out.push_back(first_dcid_);
  return out;
}

// Tells whether `ids`, taken from Cids earlier, is still current, without building strings for the
// comparison. It relies on the order Cids uses, ngtcp2's ids first and first_dcid_ last; the same
// ids in another order count as a change.
bool Connection::SameCids(const std::vector<std::string>& ids) const {
  if (!conn_) return ids.empty();
  const Scids now(C(conn_));
  // A server with 3 current ids and a first_dcid_ must have been given 4 entries. The check also
  // keeps the index below within `ids`.
  if (ids.size() != now.ids().size() + (first_dcid_.empty() ? 0 : 1)) return false;
  for (std::size_t i = 0; i < now.ids().size(); ++i)
    if (ids[i] != std::string_view(reinterpret_cast<const char*>(now.ids()[i].data), now.ids()[i].datalen))
      return false;
  return first_dcid_.empty() || ids.back() == first_dcid_;
}

// ---- streams ----

Connection::Stream* Connection::Find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Called from both ends of a stream's life, StreamClose and Release; whichever comes second erases
// it. Erasing earlier would free tx chunks that ngtcp2 may still resend, or take the stream from
// an owner still reading it.
void Connection::MaybeForget(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (it->second->quic_closed && it->second->released) streams_.erase(it);
}

core::Result<std::int64_t> Connection::OpenStream() { return Open(false); }

core::Result<std::int64_t> Connection::OpenUniStream() {
  if (!h3_) return core::Fail("quic: no unidirectional streams on a libp2p connection");
  return Open(true);
}

// Reserves an id and the local state. The peer hears of the stream only when Flush sends its first
// data or FIN.
core::Result<std::int64_t> Connection::Open(bool uni) {
  if (closed_) return core::Fail(*closed_);
  if (!handshake_done_) return core::Fail("quic: handshake not done");
  std::int64_t id = -1;
  int rv = uni ? ngtcp2_conn_open_uni_stream(C(conn_), &id, nullptr) : ngtcp2_conn_open_bidi_stream(C(conn_), &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return core::Fail("too many open streams");
  if (rv != 0) return core::Fail(fmt::format("quic: open stream: {}", ngtcp2_strerror(rv)));
  auto s = std::make_unique<Stream>();
  s->id = id;
  streams_[id] = std::move(s);
  return id;
}

std::optional<std::int64_t> Connection::AcceptStream() {
  while (!incoming_.empty()) {
    auto id = incoming_.front();
    incoming_.pop_front();
    // A stream may have ended and been erased while its id waited in the queue; such ids are
    // skipped, so a returned id exists.
    if (Find(id)) return id;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Connection::AcceptUniStream() {
  while (!incoming_uni_.empty()) {
    auto id = incoming_uni_.front();
    incoming_uni_.pop_front();
    if (Find(id)) return id;
  }
  return std::nullopt;
}

// Has four outcomes: bytes, an empty Bytes for the peer's end of stream, nullopt when nothing has
// arrived yet, and an error after a reset or close. Buffered bytes come first, so data received
// before a reset or close can still be read.
core::Result<std::optional<Bytes>> Connection::Read(std::int64_t id, std::size_t max) {
  Stream* s = Find(id);
  if (!s) return core::Fail("stream reset");
  if (!s->rx.empty()) {
    Bytes out;
    while (!s->rx.empty() && out.size() < max) {
      Bytes& front = s->rx.front();
      // Takes from as many chunks as needed. With chunks of 10 and 20 bytes and max 15, the first
      // goes whole and is popped, then 5 bytes of the second, leaving rx_front_off at 5.
      const std::size_t take = std::min(max - out.size(), front.size() - s->rx_front_off);
      out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(s->rx_front_off),
                 front.begin() + static_cast<std::ptrdiff_t>(s->rx_front_off + take));
      s->rx_front_off += take;
      if (s->rx_front_off == front.size()) {
        s->rx.pop_front();
        s->rx_front_off = 0;
      }
    }
    // Consumed bytes are credited to the stream's window and to the connection's. Missing the
    // second would in time stall every stream, not just this one.
    if (!closed_ && !s->quic_closed) ngtcp2_conn_extend_max_stream_offset(C(conn_), id, out.size());
    if (!closed_) ngtcp2_conn_extend_max_offset(C(conn_), out.size());
    return std::optional<Bytes>(std::move(out));
  }
  if (s->rx_fin) return std::optional<Bytes>(Bytes{});
  if (s->reset || closed_) return core::Fail("stream reset");
  return std::optional<Bytes>();
}

// Accepts what fits and returns that count; 0 means the stream is full, and the caller should wait
// for the event from Acked. With a limit of 1000 and 900 bytes unacknowledged, a write of 300
// takes 100.
core::Result<std::size_t> Connection::Write(std::int64_t id, ByteView data) {
  Stream* s = Find(id);
  if (!s || s->reset || closed_) return core::Fail("stream reset");
  if (s->fin_queued) return core::Fail("write on a closed stream");
  const std::size_t room = limits_.max_unacked_per_stream > s->Unacked() ? limits_.max_unacked_per_stream - s->Unacked() : 0;
  const std::size_t take = std::min(room, data.size());
  if (take == 0) return std::size_t{0};
  // Each write becomes a chunk of its own that is not changed afterwards. Appending to an existing
  // chunk could move bytes ngtcp2 still points to, whereas adding to the end of a deque leaves the
  // other chunks in place.
  s->tx.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  s->tx_end += take;
  return take;
}

void Connection::CloseWrite(std::int64_t id) {
  Stream* s = Find(id);
  if (!s || s->reset || closed_) return;
  // Just a mark: Flush sends the FIN behind the bytes still queued, and Write refuses more from
  // here on. Calling it again changes nothing.
  s->fin_queued = true;
}

void Connection::Reset(std::int64_t id) {
  Stream* s = Find(id);
  if (!s) return;
  // Ends both directions. It is skipped when the stream was already reset or ngtcp2 has closed it,
  // but the cleanup of rx below runs in those cases too.
  if (!s->reset && !closed_ && !s->quic_closed) ngtcp2_conn_shutdown_stream(C(conn_), id, 0);
  s->reset = true;
  // Bytes never read still count against the connection's window.
  std::size_t unread = 0;
  for (auto& b : s->rx) unread += b.size();
  // The front chunk may be partly read, and Read has already credited that part. With chunks of 10
  // and 20 bytes and an offset of 4, 26 bytes remain to be credited.
  unread -= s->rx_front_off;
  s->rx.clear();
  s->rx_front_off = 0;
  if (!closed_ && unread) ngtcp2_conn_extend_max_offset(C(conn_), unread);
}

// The owner's last call for this id: the stream may be erased before it returns, and otherwise
// lives on only until QUIC closes it.
void Connection::Release(std::int64_t id) {
  Stream* s = Find(id);
  if (!s) return;
  s->released = true;
  // A stream dropped with its write side open is reset. One whose write side was closed
  // still delivers what it holds, and what the peer still sends is read and dropped
  // (no STOP_SENDING: some peers take it for an abort of the whole stream before they
  // read our last bytes); QUIC forgets it once both sides ended.
  if (!s->quic_closed && !s->reset && !closed_) {
    if (!s->fin_queued) {
      Reset(id);
    } else {
      std::size_t unread = 0;
      for (auto& b : s->rx) unread += b.size();
      unread -= s->rx_front_off;
      s->rx.clear();
      s->rx_front_off = 0;
      if (unread) {
        // Unlike in Reset, the stream's own window moves too, because the peer may still be
        // sending and must be able to reach its FIN.
        ngtcp2_conn_extend_max_stream_offset(C(conn_), id, unread);
        ngtcp2_conn_extend_max_offset(C(conn_), unread);
      }
    }
  }
  // ngtcp2 reports no stream closes after the connection has ended, so the stream is marked here;
  // otherwise MaybeForget would keep it until the connection is destroyed.
  if (closed_) s->quic_closed = true;
  MaybeForget(id);
}

}  // namespace p2p::quic
