#pragma once
// Request context: cancellation, deadline and incoming call metadata, shared by every
// operation that works on behalf of one request.
//
// Contracts:
//  - A Context is a cheap handle; copies refer to the same state. It is safe to use from
//    any number of threads.
//  - A context ends at most once, with ErrCanceled() or ErrDeadlineExceeded(); Err()
//    never changes after that. Cancelling is idempotent.
//  - A child (WithCancel, WithTimeout, WithDeadline) ends when its parent ends, with the
//    parent's error, or earlier on its own.
//  - Callbacks registered with OnDone run exactly once, on the thread that ends the
//    context (or at once, on the caller's thread, when it has already ended). They must
//    not block.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace core {

using Clock = std::chrono::steady_clock;

// Incoming call metadata (gRPC style): keys compare in lower case, each key holds a list.
class Metadata {
 public:
  Metadata() = default;
  Metadata(std::initializer_list<std::pair<std::string, std::vector<std::string>>> init);
  void Append(std::string_view key, std::string value);
  // The values under `key` (any letter case), empty when absent.
  const std::vector<std::string>& Get(std::string_view key) const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

namespace detail {
struct ContextState;
}

// Unregisters an OnDone callback when destroyed (unless it already ran).
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::ContextState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends and carries no metadata.
  static Context Background();

  bool Done() const;
  // Empty while the context is live; ErrCanceled() or ErrDeadlineExceeded() after.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The incoming call metadata, or nullptr when the context carries none.
  const Metadata* IncomingMetadata() const;

  // Runs `fn` once when the context ends; see the contract above.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // A child that carries `md` as its incoming metadata and ends with this context.
  Context WithIncomingMetadata(Metadata md) const;

  // Internal to this library.
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  const std::shared_ptr<detail::ContextState>& State() const { return state_; }

 private:
  std::shared_ptr<detail::ContextState> state_;
};

// Ends the context it was made with (ErrCanceled()); idempotent, callable from any thread.
struct CancelFunc {
  std::shared_ptr<detail::ContextState> state;
  void operator()() const;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Cancels on destruction: the usual "defer cancel()".
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() { f_(); }

 private:
  CancelFunc f_;
};

}  // namespace core
