#pragma once
// Test fixtures for HTTP clients: loopback ports that refuse or stay silent, a small
// plain-HTTP/1.1 server on loopback whose answers a test scripts, and environment
// variables set for one test. Header-only; for tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace https::testserver {

// A TCP socket on 127.0.0.1 with a port of the system's choice; listening or not.
struct LoopbackPort {
  int fd = -1;
  int port = 0;
  explicit LoopbackPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd, 16), 0);
    } else {
      // Nothing listens on the port once the socket is closed.
      ::close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0) ::close(fd);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port) + "/debug/relays"; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Sets or clears an environment variable for one test.
struct EnvVar {
  std::string name;
  explicit EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

struct NoProxyEnv {
  EnvVar a{"HTTPS_PROXY", nullptr}, b{"https_proxy", nullptr}, c{"NO_PROXY", nullptr}, d{"no_proxy", nullptr},
      e{"ALL_PROXY", nullptr}, f{"all_proxy", nullptr};
};

// A plain HTTP/1.1 server on loopback, one thread per connection. For each request the
// handler gets the head and body and writes the raw answer; what it returns says what
// becomes of the connection.
class HttpServer {
 public:
  enum class Then { kKeepAlive, kClose, kHold };  // kHold: stay silent until the server goes
  using Handler = std::function<Then(int fd, const std::string& head, const std::string& body)>;

  explicit HttpServer(Handler h) : handler_(std::move(h)), port_(true) {
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~HttpServer() {
    (void)!::write(stop_[1], "x", 1);
    accept_thread_.join();
    for (auto& t : conn_threads_) t.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Url(const std::string& path = "/") const { return "http://" + port_.Addr() + path; }
  int Connections() const { return accepted_; }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

  static void Send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  // Waits until `fd` is readable; false when the server is stopping.
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    return !(p[1].revents & POLLIN);
  }
  void AcceptLoop() {
    while (Wait(port_.fd)) {
      const int c = ::accept4(port_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      conn_threads_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string buf;
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Read(c, buf)) return Close(c);
      }
      std::string head = buf.substr(0, end + 4);
      std::size_t len = 0;
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto cl = lower.find("content-length:"); cl != std::string::npos) len = std::stoul(lower.substr(cl + 15));
      while (buf.size() < end + 4 + len) {
        if (!Read(c, buf)) return Close(c);
      }
      std::string body = buf.substr(end + 4, len);
      buf.erase(0, end + 4 + len);
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
        bodies_.push_back(body);
      }
      switch (handler_(c, head, body)) {
        case Then::kKeepAlive: continue;
        case Then::kClose: return Close(c);
        case Then::kHold:
          while (Wait(c) && Read(c, buf)) {
          }
          return Close(c);
      }
    }
  }
  bool Read(int c, std::string& buf) {
    if (!Wait(c)) return false;
    char tmp[4096];
    const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  static void Close(int c) { ::close(c); }

  Handler handler_;
  LoopbackPort port_;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;  // only the accept thread adds; joined after it
  std::mutex mu_;
  std::vector<std::string> heads_, bodies_;
};

inline std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

}  // namespace https::testserver
