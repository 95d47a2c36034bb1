#include "core/blocking.hpp"

#include <malloc.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

namespace core {

struct BlockingThreadPool::State {
  Options opts;
  std::mutex mu;
  std::condition_variable work;    // a job queued, or the pool stops
  std::condition_variable exited;  // a thread left
  // A call and the context it is made for (none for Asio posts).
  struct Job {
    std::move_only_function<void()> fn;
    std::optional<Context> ctx;
    bool Stale() const { return ctx && ctx->Done(); }
  };
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for work
  bool stopping = false;
};

namespace {

// One thread of the pool. It holds the state, not the pool, so it may outlive a pool
// whose destructor has seen it leave.
void Worker(std::shared_ptr<BlockingThreadPool::State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      auto job = std::move(s->queue.front());
      s->queue.pop_front();
      lk.unlock();
      if (!job.Stale()) job.fn();  // a call whose caller has gone is not run
      job = {};  // the job's captures go while no lock is held
      lk.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woke = s->work.wait_for(lk, s->opts.idle_timeout, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woke) break;  // idle for too long
  }
  --s->threads;
  const bool last_to_idle = s->threads == 0 && !s->stopping;
  s->exited.notify_all();
  lk.unlock();
  // The last thread leaving for idleness means no blocking work for a while: give the
  // memory that bursts of work left free in the allocator back to the system, so that an
  // idle service stays as small as it started.
  if (last_to_idle) malloc_trim(0);
}

}  // namespace

BlockingThreadPool::BlockingThreadPool(Options opts) : state_(std::make_shared<State>()) {
  if (opts.max_threads == 0) opts.max_threads = 1;
  state_->opts = opts;
}

BlockingThreadPool::~BlockingThreadPool() {
  std::unique_lock lk(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->exited.wait(lk, [&] { return state_->threads == 0; });
}

namespace {

// Queues `job` and wakes or starts a thread for it; `s->mu` held.
void Enqueue(const std::shared_ptr<BlockingThreadPool::State>& s, BlockingThreadPool::State::Job job) {
  s->queue.push_back(std::move(job));
  // Every queued job beyond the idle threads asks for a thread of its own.
  if (s->queue.size() > s->idle && s->threads < s->opts.max_threads) {
    std::thread(Worker, s).detach();
    ++s->threads;
  } else {
    s->work.notify_one();
  }
}

}  // namespace

Status BlockingThreadPool::Submit(std::move_only_function<void()> job, Context ctx) {
  std::vector<State::Job> dropped;  // destroyed after the lock is released
  std::lock_guard lk(state_->mu);
  auto& q = state_->queue;
  if (q.size() >= state_->opts.max_queued) {
    // Calls of ended contexts would be skipped anyway: make room from them first.
    for (auto it = q.begin(); it != q.end();) {
      if (it->Stale()) {
        dropped.push_back(std::move(*it));
        it = q.erase(it);
      } else {
        ++it;
      }
    }
    if (q.size() >= state_->opts.max_queued) return Fail(detail::QueueFullError(q.size()));
  }
  Enqueue(state_, State::Job{std::move(job), std::move(ctx)});
  return {};
}

void BlockingThreadPool::Post(std::move_only_function<void()> job) {
  std::lock_guard lk(state_->mu);
  Enqueue(state_, State::Job{std::move(job), std::nullopt});
}

namespace detail {
Error QueueFullError(std::size_t waiting) {
  return Error(fmt::format("blocking pool: {} calls already waiting", waiting));
}
}  // namespace detail

std::size_t BlockingThreadPool::Threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

BlockingThreadPool& BlockingPool() {
  // Never destroyed: a thread may still be inside a lookup when the process exits, and
  // exit must not wait for it.
  static BlockingThreadPool* pool = new BlockingThreadPool(BlockingThreadPool::Options{});
  return *pool;
}

}  // namespace core
