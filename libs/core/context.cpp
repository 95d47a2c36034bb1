#include "core/context.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace core {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One thread that fires every context deadline of the process. Deadlines are not tied
// to the executor of whoever created the context, so contexts work the same from
// coroutines, blocking threads and tests.
//
// Arming and disarming take a lock and touch an ordered map. The thread is woken only
// when a new deadline is earlier than the time it sleeps until, so a context whose work
// ends before its timeout (the common case) costs no hand-off to another thread. A
// disarmed deadline may leave the thread one wake-up that finds nothing due.
class DeadlineService {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  static DeadlineService& Get() {
    static DeadlineService s;
    return s;
  }
  ~DeadlineService() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // `fire` runs on the service's thread at `at` unless Disarm(key) came first.
  Key Arm(Clock::time_point at, std::function<void()> fire) {
    std::lock_guard lk(mu_);
    Key key{at, next_id_++};
    due_.emplace(key, std::move(fire));
    if (at < wake_at_) {
      wake_at_ = at;
      cv_.notify_one();
    }
    return key;
  }
  void Disarm(const Key& key) {
    std::function<void()> gone;  // released outside the lock
    std::lock_guard lk(mu_);
    if (auto it = due_.find(key); it != due_.end()) {
      gone = std::move(it->second);
      due_.erase(it);
    }
  }

 private:
  DeadlineService() : thread_([this] { Run(); }) {}

  void Run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      // While due callbacks run (unlocked), arming needs no wake-up: the loop looks again.
      wake_at_ = Clock::time_point::min();
      while (!due_.empty() && due_.begin()->first.first <= Clock::now()) {
        auto fire = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        lk.unlock();
        fire();
        fire = nullptr;
        lk.lock();
      }
      if (stop_) break;
      wake_at_ = due_.empty() ? Clock::time_point::max() : due_.begin()->first.first;
      if (due_.empty()) cv_.wait(lk);
      else cv_.wait_until(lk, wake_at_);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> due_;
  std::uint64_t next_id_ = 1;
  Clock::time_point wake_at_ = Clock::time_point::min();  // what Run sleeps until
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};
}  // namespace

Metadata::Metadata(std::initializer_list<std::pair<std::string, std::vector<std::string>>> init) {
  for (auto& [k, vs] : init)
    for (auto& v : vs) Append(k, v);
}

void Metadata::Append(std::string_view key, std::string value) { values_[Lower(key)].push_back(std::move(value)); }

const std::vector<std::string>& Metadata::Get(std::string_view key) const {
  static const std::vector<std::string> empty;
  auto it = values_.find(Lower(key));
  return it == values_.end() ? empty : it->second;
}

namespace detail {
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::optional<Error> err;
  std::atomic<bool> done{false};
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_id = 1;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<const Metadata> metadata;
  std::shared_ptr<ContextState> parent;  // keeps the parent's metadata and deadline alive
  Registration parent_reg;               // our callback on the parent
  std::optional<DeadlineService::Key> timer;  // our armed deadline
  // While End runs the callbacks it took (outside the lock), the thread running them:
  // Registration::Reset on another thread waits for them, so that once Reset returns
  // no callback of it runs or is still held (they often hold executors of an io_context
  // that the caller is about to destroy).
  std::optional<std::thread::id> running;
  std::condition_variable ran;

  void End(const Error& e) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    std::optional<DeadlineService::Key> t;
    Registration from_parent;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      done.store(true, std::memory_order_release);
      cbs.swap(callbacks);
      t = std::exchange(timer, std::nullopt);
      from_parent = std::move(parent_reg);
      if (!cbs.empty()) running = std::this_thread::get_id();
    }
    if (t) DeadlineService::Get().Disarm(*t);
    // Detach from the parent so long-lived parents do not collect dead children.
    from_parent.Reset();
    if (cbs.empty()) return;
    for (auto& [id, fn] : cbs) fn();
    cbs.clear();  // the callbacks' captures go before a waiting Reset returns
    {
      std::lock_guard lk(mu);
      running.reset();
    }
    ran.notify_all();
  }
};
}  // namespace detail

using detail::ContextState;

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lk(s->mu);
    const auto erased = std::erase_if(s->callbacks, [&](auto& p) { return p.first == id_; });
    // Not found: End has taken it. Wait until it ran, unless this is End's own thread
    // (a callback resetting a registration of the same context).
    if (erased == 0 && s->running && *s->running != std::this_thread::get_id()) {
      s->ran.wait(lk, [&] { return !s->running; });
    }
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> bg = std::make_shared<ContextState>();
  return Context(bg);
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

const Metadata* Context::IncomingMetadata() const { return state_->metadata.get(); }

Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      auto id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

namespace {
std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->parent = parent;
  child->deadline = parent->deadline;
  child->metadata = parent->metadata;
  return child;
}

void LinkToParent(const std::shared_ptr<ContextState>& child, const Context& parent) {
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weak_parent = parent.State();
  auto reg = parent.OnDone([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    if (!c || !p) return;
    std::optional<Error> e;
    {
      std::lock_guard lk(p->mu);
      e = p->err;
    }
    c->End(e ? *e : ErrCanceled());
  });
  std::lock_guard lk(child->mu);
  if (!child->err) child->parent_reg = std::move(reg);
}
}  // namespace

Context Context::WithIncomingMetadata(Metadata md) const {
  auto child = NewChild(state_);
  child->metadata = std::make_shared<const Metadata>(std::move(md));
  LinkToParent(child, *this);
  return Context(child);
}

void CancelFunc::operator()() const {
  if (state) state->End(ErrCanceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent.State());
  LinkToParent(child, parent);
  return {Context(child), CancelFunc{child}};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = NewChild(parent.State());
  if (parent.State()->deadline && *parent.State()->deadline <= deadline) {
    // The parent ends first anyway; no timer of our own is needed.
    LinkToParent(child, parent);
    return {Context(child), CancelFunc{child}};
  }
  child->deadline = deadline;
  LinkToParent(child, parent);
  if (deadline <= Clock::now()) {
    child->End(ErrDeadlineExceeded());
    return {Context(child), CancelFunc{child}};
  }
  std::weak_ptr<ContextState> weak = child;
  {
    std::lock_guard lk(child->mu);
    if (child->err) return {Context(child), CancelFunc{child}};  // the parent already ended it
    child->timer = DeadlineService::Get().Arm(deadline, [weak] {
      if (auto c = weak.lock()) c->End(ErrDeadlineExceeded());
    });
  }
  return {Context(child), CancelFunc{child}};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace core
