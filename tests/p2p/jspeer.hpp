#pragma once
// The js-libp2p peer (jspeer/peer.mjs) as a child process: JSON lines in and out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace p2ptest {

inline std::string JsPeerDir() { return JSPEER_DIR; }
inline std::string JsNode() { return JsPeerDir() + "/node_modules/.bin/node"; }
inline bool JsPeerInstalled() { return ::access(JsNode().c_str(), X_OK) == 0; }

class JsPeer {
 public:
  // `env`: "NAME=VALUE" entries set in the peer's environment (NODE_EXTRA_CA_CERTS, say).
  explicit JsPeer(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Everything the child needs is made before the fork (the parent has threads).
    std::vector<std::string> argv = {JsNode(), "peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // An entry of `env` replaces the inherited one of its name.
    std::vector<char*> cenv;
    for (char** e = environ; *e; ++e) {
      const std::string_view have(*e);
      bool replaced = false;
      for (const auto& mine : env)
        replaced |= have.substr(0, have.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1);
      if (!replaced) cenv.push_back(*e);
    }
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string dir = JsPeerDir();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto ev = WaitEvent("listening", std::chrono::seconds(30));
    if (!ev) throw std::runtime_error("js peer did not start");
    peer_id_ = ev->at("peerId").as_string().c_str();
    public_key_hex_ = ev->at("publicKey").as_string().c_str();
    for (const auto& a : ev->at("addrs").as_array()) addrs_.push_back(a.as_string().c_str());
  }
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;
  ~JsPeer() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      ::usleep(100 * 1000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }

  const std::string& PeerIdText() const { return peer_id_; }
  const std::string& PublicKeyHex() const { return public_key_hex_; }
  // Listen addresses with their trailing /p2p/<id>.
  const std::vector<std::string>& Addrs() const { return addrs_; }

  void Send(const boost::json::object& cmd) {
    std::string line = boost::json::serialize(cmd) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write to js peer");
  }

  // The next event named `name` (others are kept in Seen()), within `timeout`.
  std::optional<boost::json::object> WaitEvent(const std::string& name, std::chrono::milliseconds timeout,
                                               std::function<bool(const boost::json::object&)> pred = {}) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = scanned_; ; ) {
      for (; i < seen_.size(); ++i) {
        const auto& o = seen_[i];
        if (o.contains("event") && o.at("event").as_string() == name && (!pred || pred(o)) && !taken_[i]) {
          taken_[i] = true;
          return o;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!ReadLine(left)) return std::nullopt;
    }
  }
  // Has the js peer dial `addr` (with its /p2p/ part) and ping it, and returns the identify
  // it received from that peer; on failure nothing, with the failing step in `why`. Each
  // step may take 20 s: js-libp2p on a loaded machine takes seconds, a hung peer no longer.
  std::optional<boost::json::object> DialPingIdentify(const std::string& addr, std::string* why) {
    for (const char* step : {"dial", "ping"}) {
      Send({{"cmd", step}, {"addr", addr}});
      auto ev = WaitEvent(step, std::chrono::seconds(20));
      if (!ev || !ev->at("ok").as_bool()) {
        *why = std::string(step) + ": " + (ev ? boost::json::serialize(*ev) : "no answer within 20 s");
        return std::nullopt;
      }
    }
    auto id = WaitEvent("identify", std::chrono::seconds(20));
    if (!id) *why = "identify: none within 20 s";
    return id;
  }
  const std::vector<boost::json::object>& Seen() const { return seen_; }

 private:
  bool ReadLine(std::chrono::milliseconds timeout) {
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (!ec && v.is_object()) {
          seen_.push_back(v.as_object());
          taken_.push_back(false);
        }
        return true;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      char tmp[65536];
      auto n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::vector<boost::json::object> seen_;
  std::vector<bool> taken_;
  std::size_t scanned_ = 0;
  std::string peer_id_, public_key_hex_;
  std::vector<std::string> addrs_;
};

}  // namespace p2ptest
