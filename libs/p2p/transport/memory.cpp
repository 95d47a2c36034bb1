/*
 * Carries connections between endpoints of one process through byte buffers instead of sockets.
 * Dial finds a listener by number in the MemoryNetwork, creates two Half buffers and pushes them
 * to the listener, whose Accept builds the other MemoryStream with the halves crossed over; each
 * end is then upgraded by its own side. The ends may run on different executors, so shared state
 * sits behind mutexes and a writer wakes a waiting reader by posting to the reader's executor.
 */
#include "p2p/transport/memory.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "core/signal.hpp"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Multiaddr;

namespace {

using Wake = core::Signal;

// Numbers from 4294967296 (2^32) up only label the dialling end; Dial does not bind them in the
// network.
std::atomic<std::uint64_t> g_ephemeral{1ull << 32};  // numbers of dialling ends

Multiaddr MemoryAddr(std::uint64_t n) {
  return Multiaddr::FromComponents({*multiformats::Component::New("memory", std::to_string(n))});
}

std::optional<std::uint64_t> MemoryNumber(const Multiaddr& addr) {
  if (addr.Size() != 1 || addr.First()->Code() != multiformats::P_MEMORY) return std::nullopt;
  return std::stoull(addr.First()->Value());
}

// Wakes the coroutine waiting on `wake` (which runs on `ex`), from any thread.
void Notify(const asio::any_io_executor& ex, const std::weak_ptr<Wake>& wake) {
  // No reader has attached yet: its first Read looks at the buffer before it waits, so no wake-up
  // is lost.
  if (!ex) return;
  // The weak pointer lets the waiting side be destroyed while a post is still queued.
  asio::post(ex, [wake] {
    if (auto w = wake.lock()) w->Notify();
  });
}

// One direction of a pipe.
struct Half {
  std::mutex mu;
  Bytes buf;
  bool eof = false;            // the writer closed its side
  bool reset = false;          // the writer's end was closed
  bool reader_gone = false;    // the reader's end was closed
  asio::any_io_executor reader_ex;
  std::weak_ptr<Wake> reader_wake;
};

class MemoryStream : public ByteStream {
 public:
  MemoryStream(asio::any_io_executor ex, std::shared_ptr<Half> in, std::shared_ptr<Half> out)
      : ex_(ex), in_(std::move(in)), out_(std::move(out)), wake_(std::make_shared<Wake>(ex)) {
    // Registering under the lock pairs with Write: a writer either sees this wake or has stored
    // its bytes before the first Read checks.
    std::lock_guard lk(in_->mu);
    in_->reader_ex = ex_;
    in_->reader_wake = wake_;
  }
  ~MemoryStream() override { Close(); }

  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override {
    while (true) {
      {
        std::lock_guard lk(in_->mu);
        // Buffered bytes come before any end state, so what was written before a close is still
        // delivered. After that reset outranks eof, because Close sets both; a half-close alone
        // reads as an empty result.
        if (!in_->buf.empty()) {
          std::size_t n = std::min(max, in_->buf.size());
          Bytes out(in_->buf.begin(), in_->buf.begin() + static_cast<std::ptrdiff_t>(n));
          in_->buf.erase(in_->buf.begin(), in_->buf.begin() + static_cast<std::ptrdiff_t>(n));
          co_return out;
        }
        if (closed_) co_return core::Fail("use of closed connection");
        if (in_->reset) co_return core::Fail("connection reset by peer");
        if (in_->eof) co_return Bytes{};
      }
      if (auto err = ctx.Err()) co_return core::Fail(*err);
      // The lock is released before this wait, or a writer could not add data. The loop then
      // checks everything again, as a wake-up says only that something may have changed.
      co_await wake_->Wait(ctx);
    }
  }

  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override {
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    if (closed_) co_return core::Fail("use of closed connection");
    asio::any_io_executor ex;
    std::weak_ptr<Wake> wake;
    {
      std::lock_guard lk(out_->mu);
      if (out_->reader_gone) co_return core::Fail("broken pipe");
      out_->buf.insert(out_->buf.end(), data.begin(), data.end());
      ex = out_->reader_ex;
      wake = out_->reader_wake;
    }
    Notify(ex, wake);
    co_return core::Status{};
  }

  void CloseWrite() override { End(false); }

  void Close() override {
    // closed_ has no lock, unlike the halves, so calls on one stream must not run at the same time
    // on different threads.
    if (closed_) return;
    closed_ = true;
    End(true);
    {
      std::lock_guard lk(in_->mu);
      in_->reader_gone = true;
    }
    wake_->Notify();
  }

 private:
  void End(bool reset) {
    asio::any_io_executor ex;
    std::weak_ptr<Wake> wake;
    {
      std::lock_guard lk(out_->mu);
      out_->eof = true;
      if (reset) out_->reset = true;
      ex = out_->reader_ex;
      wake = out_->reader_wake;
    }
    Notify(ex, wake);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Half> in_, out_;
  std::shared_ptr<Wake> wake_;
  bool closed_ = false;
};

class MemoryInbound : public InboundConn {
 public:
  MemoryInbound(RawConn raw, std::shared_ptr<const Upgrader> up) : raw_(std::move(raw)), up_(std::move(up)) {}
  const Multiaddr& RemoteAddr() const override { return raw_.remote; }
  asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Upgrade(core::Context ctx) override {
    // raw_ is moved out, so an inbound connection can be upgraded once. The false marks the
    // accepting side (Dial passes true), and no peer id is expected.
    co_return co_await up_->Upgrade(std::move(ctx), std::move(raw_), false, std::nullopt);
  }
  void Close() override {
    if (raw_.stream) raw_.stream->Close();
  }

 private:
  RawConn raw_;
  std::shared_ptr<const Upgrader> up_;
};

}  // namespace

class MemoryListener : public Listener {
 public:
  MemoryListener(asio::any_io_executor ex, std::shared_ptr<MemoryNetwork> net, std::shared_ptr<const Upgrader> up)
      : ex_(ex), net_(std::move(net)), up_(std::move(up)), wake_(std::make_shared<Wake>(ex)) {}
  ~MemoryListener() override { Close(); }

  void SetNumber(std::uint64_t n) {
    n_ = n;
    addr_ = MemoryAddr(n);
  }

  // Called by a dialler, on its own thread: queues the listener's ends of a new pipe.
  bool Push(std::shared_ptr<Half> in, std::shared_ptr<Half> out, Multiaddr remote) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      queue_.push_back(Pending{std::move(in), std::move(out), std::move(remote)});
    }
    Notify(ex_, wake_);
    return true;
  }

  asio::awaitable<core::Result<std::unique_ptr<InboundConn>>> Accept() override {
    while (true) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return core::Fail("listener closed");
        if (!queue_.empty()) {
          Pending p = std::move(queue_.front());
          queue_.pop_front();
          RawConn raw{std::make_unique<MemoryStream>(ex_, std::move(p.in), std::move(p.out)), addr_,
                      std::move(p.remote)};
          co_return std::unique_ptr<InboundConn>(std::make_unique<MemoryInbound>(std::move(raw), up_));
        }
      }
      co_await wake_->Wait();
    }
  }

  Multiaddr Addr() const override { return addr_; }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      // The destructor calls Close again. Returning here keeps it from unbinding the number a
      // second time, when another listener may already hold it.
      if (closed_) return;
      closed_ = true;
      queue_.clear();
    }
    // Called outside mu_, so this listener's lock and the network's are not held together.
    net_->Unbind(n_);
    wake_->Notify();
  }
  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  struct Pending {
    std::shared_ptr<Half> in, out;
    Multiaddr remote;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<MemoryNetwork> net_;
  std::shared_ptr<const Upgrader> up_;
  std::shared_ptr<Wake> wake_;
  mutable std::mutex mu_;
  std::deque<Pending> queue_;
  bool closed_ = false;
  std::uint64_t n_ = 0;
  Multiaddr addr_;
};

// Returns the bound number, or 0 if a live listener holds it. For n == 0 it picks the next free
// one: with next_ at 5 and 5 taken, it binds 6 and leaves next_ at 7. An entry whose listener is
// gone can be bound again by number.
std::uint64_t MemoryNetwork::Bind(std::uint64_t n, const std::shared_ptr<MemoryListener>& l) {
  std::lock_guard lk(mu_);
  if (n == 0) {
    while (listeners_.contains(next_)) ++next_;
    n = next_++;
  } else if (auto it = listeners_.find(n); it != listeners_.end() && !it->second.expired()) {
    return 0;
  }
  listeners_[n] = l;
  return n;
}

void MemoryNetwork::Unbind(std::uint64_t n) {
  std::lock_guard lk(mu_);
  listeners_.erase(n);
}

std::shared_ptr<MemoryListener> MemoryNetwork::Find(std::uint64_t n) {
  std::lock_guard lk(mu_);
  auto it = listeners_.find(n);
  return it == listeners_.end() ? nullptr : it->second.lock();
}

bool MemoryTransport::CanDial(const Multiaddr& addr) const { return MemoryNumber(addr).has_value(); }

core::Result<std::shared_ptr<Listener>> MemoryTransport::Listen(const Multiaddr& addr) {
  auto n = MemoryNumber(addr);
  if (!n) return core::Fail("no transport for listen address " + addr.String());
  auto l = std::make_shared<MemoryListener>(ex_, net_, upgrader_);
  auto bound = net_->Bind(*n, l);
  if (bound == 0) return core::Fail("listen memory " + addr.String() + ": address already in use");
  // Set only after a successful Bind: a refused listener is destroyed with n_ still 0, so its
  // Close does not unbind the number's real holder.
  l->SetNumber(bound);
  return std::shared_ptr<Listener>(l);
}

asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> MemoryTransport::Dial(core::Context ctx, Multiaddr addr,
                                                                            multiformats::PeerId expected) {
  auto n = MemoryNumber(addr);
  if (!n) co_return core::Fail(std::string(kNoTransport));
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  auto l = net_->Find(*n);
  const Multiaddr local = MemoryAddr(g_ephemeral.fetch_add(1));
  // Each half is named after its reader. The dialler reads to_dialler and writes to_listener, and
  // Push hands them over the other way round.
  auto to_listener = std::make_shared<Half>();
  auto to_dialler = std::make_shared<Half>();
  // Push returns false if the listener closed after Find returned it. The dial does not wait for
  // Accept: the upgrade can start writing at once.
  if (!l || !l->Push(to_listener, to_dialler, local))
    co_return core::Fail("dial memory " + addr.String() + ": connection refused");
  RawConn raw{std::make_unique<MemoryStream>(ex_, to_dialler, to_listener), local, addr};
  co_return co_await upgrader_->Upgrade(ctx, std::move(raw), true, std::move(expected));
}

}  // namespace p2p
