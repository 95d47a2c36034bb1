/*
 * Holds the probe registry, the check for captured routes and the queue that limits concurrent
 * peer hosts. The routing probes share ByRouting and differ just in their target. The queue keeps
 * its count and line in a State that Turns and its Turn objects own jointly, so a Turn can still
 * give its place back after the Turns object is gone. Wait either counts a place or lines up, and
 * Release hands a place on or uncounts it, both under one mutex.
 */
#include "networkdiagnostic/networkdiagnostic.hpp"

#include <chrono>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/asio.hpp"
#include "core/signal.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace networkdiagnostic {

namespace {
// A direct connection to these targets is not expected to complete. One second is ample
// for a local transparent proxy to accept, and short enough that a page load stays quick.
constexpr auto kRoutingConnectLimit = std::chrono::seconds(1);
constexpr std::string_view kIPv4Target = "6.6.6.6:53";
constexpr std::string_view kIPv6Target = "[2000::6666]:53";

// "a.b.c.d:port" or "[v6]:port" with an address literal; no name resolution.
std::optional<tcp::endpoint> ParseLiteral(std::string_view target) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 address stay with the
  // host.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(target.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  for (char c : target.substr(colon + 1)) {
    // Checking before multiplying keeps the value small: at most 65535 * 10 + 9, so a long digit
    // string cannot wrap around. For "70000" the loop ends with 70000, which the check after it
    // rejects.
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}
}  // namespace

const std::vector<TestFunction>& AllTests() {
  static const std::vector<TestFunction> tests{
      {"networkdiagnostic.ByIPv4Routing", ByIPv4Routing},
      {"networkdiagnostic.ByIPv6Routing", ByIPv6Routing},
      {"networkdiagnostic.BySTUNTCP", BySTUNTCP},
      {"networkdiagnostic.ByQrlRelays", ByQrlRelays},
      {"networkdiagnostic.ByOrigin", ByOrigin},
      {"networkdiagnostic.ByDNS", ByDNS},
  };
  return tests;
}

[[maybe_unused]] static const auto& tests_built_at_startup = AllTests();

std::string_view FunctionName(const TestFunction& probe) {
  std::string_view n = probe.qualified_name;
  if (auto dot = n.rfind('.'); dot != std::string_view::npos) n.remove_prefix(dot + 1);
  return n;
}

asio::awaitable<core::Status> ByRouting(core::Context ctx, std::string_view target) {
  auto [limited, cancel] = core::WithTimeout(ctx, kRoutingConnectLimit);
  core::CancelGuard release(cancel);
  auto endpoint = ParseLiteral(target);
  if (!endpoint) co_return core::Status{};  // nothing to connect to: nothing captured it
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  // Bound to the limited context, so the one-second timeout and the end of the caller's context
  // both stop the connect.
  core::ContextCancellation cc(limited, ex);
  if (limited.Done()) co_return core::Status{};
  // as_tuple delivers a failed connect as an error code instead of an exception, so it can count
  // as a pass.
  auto [ec] = co_await sock.async_connect(*endpoint, cc.Bind(asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return core::Status{};
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return core::Fail(std::string(target) + " is hijacked");
}

asio::awaitable<core::Status> ByIPv4Routing(core::Context ctx) { co_return co_await ByRouting(ctx, kIPv4Target); }

asio::awaitable<core::Status> ByIPv6Routing(core::Context ctx) { co_return co_await ByRouting(ctx, kIPv6Target); }

namespace {
// One call of Wait in line: woken (on the caller's executor) when a turn is handed to it.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : ex(ex), wake(ex) {}
  asio::any_io_executor ex;
  core::Signal wake;
  bool granted = false;  // guarded by Turns::State::mu
};
}  // namespace

struct Turns::State {
  explicit State(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  mutable std::mutex mu;  // guards held and line
  std::size_t held = 0;
  std::deque<std::shared_ptr<Waiter>> line;

  void Release() {
    // The lock makes popping a waiter and granting its turn one step for Wait, which checks
    // `granted` under the same mutex. Example: with limit 2, held 2 and one waiter, a release
    // leaves held at 2 and the line empty; the next release lowers held to 1.
    std::lock_guard lk(mu);
    if (line.empty()) {
      held--;
      return;
    }
    // The turn passes to the first in line; `held` stays as it is.
    std::shared_ptr<Waiter> next = line.front();
    line.pop_front();
    next->granted = true;
    // Posted so that the wake-up runs on the waiter's own executor, outside this lock. The
    // captured pointer keeps the Waiter alive even if its Wait has already returned.
    asio::post(next->ex, [next] { next->wake.Notify(); });
  }
};

Turns::Turns(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

// A defaulted assignment would overwrite state_ without returning the place this Turn already
// holds.
Turns::Turn& Turns::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    if (state_) state_->Release();
    state_ = std::move(o.state_);
  }
  return *this;
}

Turns::Turn::~Turn() {
  // A moved-from Turn has a null state_, so each place is given back once.
  if (state_) state_->Release();
}

// The Turns object must outlive the calls suspended here, because state_ is read again after the
// wake-up.
asio::awaitable<core::Result<Turns::Turn>> Turns::Wait(core::Context ctx) {
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lk(state_->mu);
    if (state_->held < state_->limit && state_->line.empty()) {
      // The Turn constructor does not count, so the place is counted here; for a waiter, Release
      // has left it counted.
      state_->held++;
      co_return Turn(state_);
    }
    me = std::make_shared<Waiter>(ex);
    state_->line.push_back(me);
  }
  co_await me->wake.Wait(ctx);
  std::lock_guard lk(state_->mu);
  // `granted` decides, not the reason for waking. If the turn was handed over just as the context
  // ended, it must still be taken, or its place would stay counted with no owner.
  if (me->granted) co_return Turn(state_);
  // Without a grant the waiter is still in line; left there, it would later receive a turn that
  // nobody gives back.
  std::erase(state_->line, me);
  co_return core::Fail(ctx.Err().value_or(core::ErrCanceled()));
}

std::size_t Turns::Held() const {
  std::lock_guard lk(state_->mu);
  return state_->held;
}

std::size_t Turns::Waiting() const {
  std::lock_guard lk(state_->mu);
  return state_->line.size();
}

Turns& PeerHostTurns() {
  static Turns turns(8);
  return turns;
}

}  // namespace networkdiagnostic
