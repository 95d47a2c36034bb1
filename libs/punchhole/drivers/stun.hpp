#pragma once
// The STUN client: learns the public address under which a NAT shows a local TCP port,
// and whether that mapping stays the same towards the server's second address
// (RFC 5389 over TCP, OTHER-ADDRESS of RFC 5780).
//
// Every exchange uses a fresh connection bound to the same local address and port, with
// SO_REUSEADDR and SO_REUSEPORT set before binding, so that the caller may hold that
// port with a listening socket (as TCP hole punching does) while the exchanges run.
//
// Contracts:
//  - Errors are values; their texts follow the socket layer's form
//    "<op> <network> <local>-><remote>: <cause>" ("dial tcp4 10.0.0.2:4000->198.51.100.10:3478:
//    connect: connection refused", "read tcp4 ...: i/o timeout", "EOF" alone when the
//    server closes without answering, "dial tcp4: lookup HOST: no such host").
//  - The connect has no time limit of its own and no cancellation: it lasts as long as
//    the operating system's attempt. The write and the one read each have 5 seconds. A
//    cancellation of the caller's coroutine reaches none of them.
//  - Every socket is closed before the call returns, on every path.
//  - Calls are independent and may run at the same time; they share only the log.
//  - The coroutines run on the caller's executor (use a strand when it has several
//    threads); name lookups run on core::BlockingPool().
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"
#include "core/net.hpp"
#include "punchhole/drivers/message.hpp"

namespace drivers {

// Where this package writes its log lines: the process's standard log unless replaced.
// Replace it only while no call of this package runs.
using LogFunc = void (*)(const char* file, int line, std::string_view message);
extern LogFunc Logger;

// The time limit of the write and, separately, of the one read of an exchange: 5 seconds.
// Tests shorten it. Replace it only while no call of this package runs.
extern std::chrono::steady_clock::duration IODeadline;

// What parse takes from one response; each field empty when the attribute is absent or
// does not decode.
struct ParsedResponse {
  std::optional<Addr> xorAddr;     // XOR-MAPPED-ADDRESS (0x0020, also read from 0x8020)
  std::optional<Addr> otherAddr;   // OTHER-ADDRESS (0x802C)
  std::optional<Addr> respOrigin;  // RESPONSE-ORIGIN (0x802B)
  std::optional<Addr> mappedAddr;  // MAPPED-ADDRESS (0x0001)
  std::optional<std::string> software;  // SOFTWARE (0x8022), bytes as they stand
};

using IPPort = std::pair<boost::asio::ip::address, std::uint16_t>;

// The public mapping of `localAddr` ("ip:port") as `stunServerAddr` ("host:port") sees
// it over `network` ("tcp4", "tcp6" or "tcp"). One exchange when the mapping equals
// localAddr; otherwise a second one to the OTHER-ADDRESS that the first response names.
// Port 0 in the result: the public IP stayed the same for both destinations but the port
// did not. Errors: the exchange's error, "xor-address or other-address not found",
// "unknown nat type: resp1 addr: A, resp2 addr: B".
boost::asio::awaitable<core::Result<IPPort>> DoStun(std::string network, std::string localAddr,
                                                    std::string stunServerAddr);

// One request/response exchange over a fresh connection from localAddr to
// stunServerAddr. Gives `req` a fresh transaction ID first, then writes its 20 bytes,
// reads once (at most 1024 bytes) and decodes what that read gave as one whole message.
boost::asio::awaitable<core::Result<Message>> roundTrip(std::string network, std::string localAddr,
                                                        std::string stunServerAddr, Message& req);

// The addresses and SOFTWARE of one response; logs one line "\t<attribute> (l=<length>)"
// for each attribute other than MAPPED-ADDRESS, XOR-MAPPED-ADDRESS, SOFTWARE,
// RESPONSE-ORIGIN and OTHER-ADDRESS, in message order.
ParsedResponse parse(const Message& res);

// The socket layer's text of a system error: strerror's text with a lower-case first
// letter ("connection refused").
using core::ErrnoText;
// The cause of a failed system call: "<syscall>: <error text>".
using core::SyscallErrorText;

}  // namespace drivers
