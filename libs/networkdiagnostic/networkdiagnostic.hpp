#pragma once
// The probe list, public names, help lookup, the routing-hijack check and the turns of
// the probes that create a peer host.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "networkdiagnostic/probe.hpp"

namespace networkdiagnostic {

// Three texts: catalogue keys in AllHelps, localised texts in what HelpFor returns.
struct Help {
  std::string Caveat;
  std::string Problem;
  std::string Solution;
};

// The probes in the order they are listed, run and shown. Built before main.
const std::vector<TestFunction>& AllTests();

// The probe's public name: what follows the last "." of its qualified name.
std::string_view FunctionName(const TestFunction& probe);

// Probe name -> help of catalogue keys. Built before main.
const std::map<std::string, Help, std::less<>>& AllHelps();

// The probe's help in the language chosen for `ctx`; three empty texts for a probe
// without a row.
Help HelpFor(const core::Context& ctx, const TestFunction& probe);

// Opens one TCP connection to `target` ("host:port" with an address literal, IPv6 in
// brackets) within one second and the life of `ctx`. A completed handshake means that
// something local answered in the target's place: the error "<target> is hijacked".
// Every failure to connect passes.
boost::asio::awaitable<core::Status> ByRouting(core::Context ctx, std::string_view target);

// Turns for runs that hold a scarce resource, handed out in arrival order.
//
// Contracts:
//  - At most `limit` turns are held at once.
//  - Wait gives the next free turn in the order of the calls; when the context ends
//    first (or has ended already), it gives the context's error, and the caller leaves
//    the line without a turn. Call it from a strand (a request's coroutine runs on one).
//  - A Turn gives its place back when destroyed, on any thread; the first waiter in line
//    takes it over.
class Turns {
  struct State;

 public:
  explicit Turns(std::size_t limit);

  class Turn {
   public:
    Turn(Turn&& o) noexcept = default;
    Turn& operator=(Turn&& o) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class Turns;
    explicit Turn(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  boost::asio::awaitable<core::Result<Turn>> Wait(core::Context ctx);

  // Turns held, and calls waiting in line (for tests).
  std::size_t Held() const;
  std::size_t Waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// The turns of the relay and origin probes, whose every run creates a peer host that
// listens on every interface, dials out and holds descriptors, ports and memory while it
// lives; a run waits for its turn just before it creates the host. Eight at once: one
// page load makes two such runs, so four loads (several tabs, a quick reload) run
// together, while a loop of page loads keeps at most eight hosts alive; the rest wait,
// each for as long as its request lasts.
Turns& PeerHostTurns();

}  // namespace networkdiagnostic
