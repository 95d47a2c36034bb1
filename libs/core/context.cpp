#include "core/context.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;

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
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService s;
    return s;
  }
  asio::io_context& Io() { return io_; }
  ~DeadlineService() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineService() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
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
  std::shared_ptr<asio::steady_timer> timer;
  // While End runs the callbacks it took (outside the lock), the thread running them:
  // Registration::Reset on another thread waits for them, so that once Reset returns
  // no callback of it runs or is still held (they often hold executors of an io_context
  // that the caller is about to destroy).
  std::optional<std::thread::id> running;
  std::condition_variable ran;

  void End(const Error& e) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    std::shared_ptr<asio::steady_timer> t;
    Registration from_parent;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      done.store(true, std::memory_order_release);
      cbs.swap(callbacks);
      t = std::move(timer);
      from_parent = std::move(parent_reg);
      if (!cbs.empty()) running = std::this_thread::get_id();
    }
    if (t) asio::post(DeadlineService::Get().Io(), [t] { t->cancel(); });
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
  auto timer = std::make_shared<asio::steady_timer>(DeadlineService::Get().Io(), deadline);
  {
    std::lock_guard lk(child->mu);
    if (child->err) return {Context(child), CancelFunc{child}};  // the parent already ended it
    child->timer = timer;
  }
  std::weak_ptr<ContextState> weak = child;
  asio::post(DeadlineService::Get().Io(), [timer, weak] {
    timer->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->End(ErrDeadlineExceeded());
    });
  });
  return {Context(child), CancelFunc{child}};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace core
