#pragma once
// Protocol handlers by protocol id. The host negotiates an inbound stream's protocol
// with multistream-select among the registered ids and hands the stream to that
// protocol's handler, which owns it from then on. A new protocol (circuit relay stop,
// AutoNAT) is a handler in its own file, registered when the host is set up.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "p2p/conn/stream.hpp"

namespace p2p {

// Serves one inbound stream; `early` holds bytes that arrived behind the negotiation.
// The handler's time limits are its own (the stream carries the negotiation's deadline
// when the handler starts).
using StreamHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<MuxedConn> conn,
                                                                 std::shared_ptr<MuxedStream> stream, Bytes early)>;

class Router {
 public:
  // Registers (or replaces) the handler of `protocol`.
  void Handle(const std::string& protocol, StreamHandler h) {
    if (!handlers_.contains(protocol)) protocols_.push_back(protocol);
    handlers_[protocol] = std::move(h);
  }
  // Registers the handler of a protocol that is answered but not told through identify
  // (a dial-back that only the peer we asked opens).
  void HandleUnlisted(const std::string& protocol, StreamHandler h) {
    Handle(protocol, std::move(h));
    unlisted_.push_back(protocol);
  }
  // The registered ids, in registration order (negotiated on inbound streams).
  const std::vector<std::string>& Protocols() const { return protocols_; }
  // The ids identify tells: the registered ones but the unlisted.
  std::vector<std::string> Listed() const {
    std::vector<std::string> out;
    for (const auto& p : protocols_)
      if (std::find(unlisted_.begin(), unlisted_.end(), p) == unlisted_.end()) out.push_back(p);
    return out;
  }
  const StreamHandler* Find(const std::string& protocol) const {
    auto it = handlers_.find(protocol);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::vector<std::string> protocols_;
  std::map<std::string, StreamHandler> handlers_;
  std::vector<std::string> unlisted_;
};

}  // namespace p2p
