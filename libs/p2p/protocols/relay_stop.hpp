#pragma once
// The circuit relay v2 stop handler ("/libp2p/circuit/relay/0.2.0/stop"): a relay we are
// connected to announces a peer that reaches us through it; the stream becomes an inbound
// connection, handed to the host like one a listener accepted (the host applies its
// inbound limits and bounds the upgrade). Accepting it answers STATUS OK and upgrades the
// stream as inbound (security, yamux) through the host's Upgrader; refusing it resets
// the stream.
//
// Contracts:
//  - The relay must send its CONNECT within kRelayStopReadTimeout; a malformed message is
//    answered MALFORMED_MESSAGE, any other message UNEXPECTED_MESSAGE, and the stream is
//    closed.
//  - The upgraded connection must be authenticated as the peer the relay announced.
//  - The relay's limits (duration, data) hold for the connection (relay_transport.hpp).
#include <chrono>
#include <functional>
#include <memory>

#include "p2p/conn/transport.hpp"
#include "p2p/protocols/router.hpp"
#include "p2p/upgrade/upgrader.hpp"

namespace p2p {

// A relay sends its CONNECT together with the stream's negotiation; waiting longer than
// this only holds a stream for a relay that does not follow the protocol.
inline constexpr std::chrono::seconds kRelayStopReadTimeout{10};

// Takes an inbound connection (runs on the host's strand).
using InboundSink = std::function<void(std::unique_ptr<InboundConn>)>;

void RegisterRelayStop(Router& router, std::shared_ptr<const Upgrader> upgrader, InboundSink sink);

}  // namespace p2p
