#pragma once
// Misbehaving QUIC peers for the hostile tests, on a blocking loopback UDP socket of the
// test's own: a socket that swallows every datagram, and a client built on the QUIC
// core that can send garbage, stall its handshake or flood streams.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "p2p/quic/connection.hpp"

namespace p2ptest {

class UdpSocket {
 public:
  UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  std::uint16_t Port() const { return port_; }
  std::string QuicAddr() const { return "/ip4/127.0.0.1/udp/" + std::to_string(port_) + "/quic-v1"; }
  boost::asio::ip::udp::endpoint Endpoint() const {
    return {boost::asio::ip::make_address("127.0.0.1"), port_};
  }
  void SendTo(std::span<const std::uint8_t> d, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram within `ms`, or empty.
  std::vector<std::uint8_t> Recv(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    std::vector<std::uint8_t> b(65536);
    auto n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A QUIC client on its own socket, driven by the test thread.
class RawQuicClient {
 public:
  RawQuicClient(std::uint16_t server_port, const multiformats::PeerId& expected) : port_(server_port) {
    auto key = *p2p::crypto::KeyPair::GenerateEd25519();
    auto cred = p2p::quic::Credentials::Make(key);
    if (!cred) throw std::runtime_error(cred.error().Text());
    cred_ = *cred;
    boost::asio::ip::udp::endpoint remote(boost::asio::ip::make_address("127.0.0.1"), port_);
    auto c = p2p::quic::Connection::Client(cred_, {}, sock_.Endpoint(), remote, expected,
                                           p2p::quic::Clock::now());
    if (!c) throw std::runtime_error(c.error().Text());
    conn_ = std::move(*c);
  }
  p2p::quic::Connection& Conn() { return *conn_; }
  // Sends what is due and reads answers for `ms`.
  void Pump(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && !conn_->Closed()) {
      (void)conn_->Flush(p2p::quic::Clock::now(), [this](p2p::quic::ByteView d, const auto&) { sock_.SendTo(d, port_); });
      auto d = sock_.Recv(10);
      if (!d.empty()) (void)conn_->Receive(d, {boost::asio::ip::make_address("127.0.0.1"), port_}, p2p::quic::Clock::now());
      if (conn_->Expiry() <= p2p::quic::Clock::now()) (void)conn_->HandleExpiry(p2p::quic::Clock::now());
    }
  }

 private:
  std::uint16_t port_;
  UdpSocket sock_;
  std::shared_ptr<const p2p::quic::Credentials> cred_;
  std::unique_ptr<p2p::quic::Connection> conn_;
};

}  // namespace p2ptest
