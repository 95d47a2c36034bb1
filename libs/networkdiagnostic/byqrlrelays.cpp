// The relay probe: fetch the relay list from the origin server, then try every relay at
// once with one peer host; the first relay connected decides, and a failure lists every
// connect error in the order the attempts failed.
#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "networkdiagnostic/fetch.hpp"
#include "networkdiagnostic/networkdiagnostic.hpp"
#include "networkdiagnostic/probe.hpp"
#include "networkdiagnostic/relays.hpp"
#include "p2p/host/host.hpp"

namespace asio = boost::asio;

namespace networkdiagnostic {

// "1 error occurred:\n\t* e\n\n" or "N errors occurred:\n\t* e1\n\t* e2\n\n" (also N=0).
std::string FormatErrorList(const std::vector<core::Error>& errors) {
  if (errors.size() == 1) return "1 error occurred:\n\t* " + errors.front().Text() + "\n\n";
  std::string entries;
  for (size_t i = 0; i < errors.size(); i++) {
    if (i) entries += "\n\t";
    entries += "* " + errors[i].Text();
  }
  return fmt::format("{} errors occurred:\n\t{}\n\n", errors.size(), entries);
}

namespace {

// The state the connect tasks share with the probe.
struct FanOut {
  explicit FanOut(asio::any_io_executor ex) : all_done(ex, asio::steady_timer::time_point::max()) {}
  std::mutex mu;                  // guards errors
  std::vector<core::Error> errors;
  std::atomic<size_t> running{0};
  // Set to expire at once (on the probe's executor) when running reaches 0, so a wait
  // that starts after that point also completes.
  asio::steady_timer all_done;
};

// One connect task. A plain function rather than a capturing lambda: GCC 12 frees a
// lambda coroutine's captures twice.
asio::awaitable<void> ConnectOne(std::shared_ptr<p2p::Host> host, core::Context shared, core::CancelFunc cancel,
                                 std::shared_ptr<FanOut> fan, multiformats::AddrInfo info, asio::any_io_executor ex) {
  core::Status st = co_await host->Connect(shared, std::move(info));
  if (st) {
    cancel();  // the first success stops the others
  } else {
    std::lock_guard lk(fan->mu);
    fan->errors.push_back(st.error());
  }
  if (--fan->running == 0) asio::post(ex, [fan] { fan->all_done.expires_at(asio::steady_timer::time_point::min()); });
}

}  // namespace

asio::awaitable<core::Status> ByQrlRelays(core::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto fetched = co_await FetchRelayList();
  if (!fetched) co_return core::Fail(fetched.error());
  if (fetched->status != 200) co_return core::Fail(fmt::format("http status code: {}", fetched->status));
  auto relays = ReadRelayList(fetched->body);
  if (!relays) co_return core::Fail(relays.error());

  auto turn = co_await PeerHostTurns().Wait(ctx);
  if (!turn) co_return core::Fail(turn.error());
  auto created = p2p::Host::Create(ex);
  if (!created) co_return core::Fail(created.error());
  std::shared_ptr<p2p::Host> host = *created;

  std::pair<core::Context, core::CancelFunc> shared_ctx = core::WithCancel(ctx);
  core::Context shared = shared_ctx.first;
  core::CancelFunc cancel = shared_ctx.second;
  auto fan = std::make_shared<FanOut>(ex);
  fan->running = relays->size();
  for (const QrlRelay& relay : *relays)
    asio::co_spawn(asio::make_strand(ex), ConnectOne(host, shared, cancel, fan, relay.AddrInfo, ex), asio::detached);
  if (!relays->empty()) co_await fan->all_done.async_wait(asio::as_tuple(asio::use_awaitable));

  cancel();
  co_await host->Close();
  // Every task has ended: the error list is read without the lock.
  if (fan->errors.size() == relays->size()) co_return core::Fail(FormatErrorList(fan->errors));
  co_return core::Status{};
}

}  // namespace networkdiagnostic
