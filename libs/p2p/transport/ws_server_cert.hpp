#pragma once
// What a secure WebSocket listener presents (HostOptions::ws_server_cert; websocket.hpp).
#include <string>

#include "core/error.hpp"

namespace p2p {

// The certificate of our secure WebSocket listeners: the chain (leaf first, then any
// intermediates) and the leaf's private key, both PEM text.
struct WsServerCert {
  std::string chain_pem;
  std::string key_pem;
  // Reads both PEM files. Blocking file I/O: call it before the host's I/O runs or off
  // the I/O threads. Errors name the file ("open /x/cert.pem: No such file or directory").
  static core::Result<WsServerCert> FromFiles(const std::string& chain_file, const std::string& key_file);
};

}  // namespace p2p
