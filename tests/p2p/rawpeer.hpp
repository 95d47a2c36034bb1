#pragma once
// A libp2p peer written by hand for hostile tests: it completes the real upgrade
// (multistream-select, Noise, yamux selection) over a blocking socket and then sends
// whatever yamux frames a test wants, valid or not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "p2p/mss/mss.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/yamux/frame.hpp"

namespace p2ptest {

class RawPeer {
 public:
  RawPeer(std::uint16_t port, const p2p::crypto::KeyPair& identity, const p2p::crypto::PeerIdBytes& expected) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    p2p::mss::Dialer d({"/noise"});
    Send(d.TakeOutput());
    while (!d.Done()) {
      if (!d.Feed(Recv())) throw std::runtime_error("mss");
      Send(d.TakeOutput());
    }
    auto rest = d.TakeRemainder();
    p2p::noise::HandshakeOptions opts;
    opts.expected = multiformats::PeerId::FromBytes(expected).value();
    auto hs = p2p::noise::Handshake::Initiator(identity, opts);
    Send(hs.TakeOutput());
    if (!rest.empty() && !hs.Feed(rest)) throw std::runtime_error("noise");
    while (!hs.Done()) {
      if (!hs.Feed(Recv())) throw std::runtime_error("noise");
      Send(hs.TakeOutput());
    }
    session_.emplace(hs.TakeSession());
    auto plain = session_->TakePlaintext();
    p2p::mss::Dialer y({"/yamux/1.0.0"});
    SendSealed(y.TakeOutput());
    while (!y.Done()) {
      if (plain.empty()) {
        if (!session_->Feed(Recv())) throw std::runtime_error("noise session");
        plain = session_->TakePlaintext();
        continue;
      }
      if (!y.Feed(plain)) throw std::runtime_error("mss yamux");
      plain.clear();
      SendSealed(y.TakeOutput());
    }
    frames_ = y.TakeRemainder();  // the host's first yamux frames may have come along
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { Close(); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void SendFrame(p2p::yamux::FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                 const std::vector<std::uint8_t>& payload = {}) {
    std::vector<std::uint8_t> out;
    p2p::yamux::AppendHeader(out, {0, type, flags, id, length});
    out.insert(out.end(), payload.begin(), payload.end());
    SendSealed(out);
  }

  // Sends a ping and reads the host's frames until its answer. The host handles a
  // connection's frames in the order they came, so once the answer is here it has handled
  // every frame sent before the ping. False when no answer came within `timeout`.
  bool PingRoundTrip(std::uint32_t opaque, std::chrono::milliseconds timeout) {
    using p2p::yamux::FrameType;
    SendFrame(FrameType::kPing, p2p::yamux::flags::kSyn, 0, opaque);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (true) {
        if (skip_ > 0) {  // the payload of a Data frame
          std::size_t n = std::min<std::size_t>(skip_, frames_.size());
          frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(n));
          skip_ -= n;
          if (skip_ > 0) break;
        }
        if (frames_.size() < p2p::yamux::kHeaderSize) break;
        auto h = p2p::yamux::DecodeHeader(std::span<const std::uint8_t, p2p::yamux::kHeaderSize>(frames_.data(),
                                                                                               p2p::yamux::kHeaderSize));
        if (!h) return false;
        frames_.erase(frames_.begin(), frames_.begin() + p2p::yamux::kHeaderSize);
        if (h->type == FrameType::kData) skip_ = h->length;
        if (h->type == FrameType::kPing && (h->flags & p2p::yamux::flags::kAck) && h->length == opaque) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      std::vector<std::uint8_t> b(65536);
      auto n = ::read(fd_, b.data(), b.size());
      if (n <= 0 || !session_->Feed(std::span(b.data(), static_cast<std::size_t>(n)))) return false;
      auto plain = session_->TakePlaintext();
      frames_.insert(frames_.end(), plain.begin(), plain.end());
    }
  }

  // True when the host closed the connection within `timeout` (everything it sends
  // meanwhile is read and dropped).
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      if (::read(fd_, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }

 private:
  void Send(const std::vector<std::uint8_t>& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      auto n = ::write(fd_, b.data() + off, b.size() - off);
      if (n <= 0) throw std::runtime_error("write");
      off += static_cast<std::size_t>(n);
    }
  }
  void SendSealed(const std::vector<std::uint8_t>& plain) {
    if (!plain.empty()) Send(session_->Seal(plain));
  }
  std::vector<std::uint8_t> Recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("timeout");
    std::vector<std::uint8_t> b(65536);
    auto n = ::read(fd_, b.data(), b.size());
    if (n <= 0) throw std::runtime_error("eof");
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

  int fd_ = -1;
  std::optional<p2p::noise::Session> session_;
  std::vector<std::uint8_t> frames_;  // the host's yamux frames, read and not handled yet
  std::uint64_t skip_ = 0;            // payload bytes of a Data frame still to drop
};

}  // namespace p2ptest
