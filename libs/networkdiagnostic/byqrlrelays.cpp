// The relay probe: fetch the relay list from the origin server, then try every relay at
// once with one peer host; the first relay connected decides, and a failure lists every
// connect error in the order the attempts failed.
#include <memory>
#include <mutex>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/tasks.hpp"
#include "networkdiagnostic/fetch.hpp"
#include "networkdiagnostic/networkdiagnostic.hpp"
#include "networkdiagnostic/peerhost.hpp"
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

// The errors of the connect tasks, in the order the attempts failed.
struct Errors {
  std::mutex mu;  // guards list
  std::vector<core::Error> list;
};

// One connect task.
asio::awaitable<void> ConnectOne(std::shared_ptr<p2p::Host> host, core::Context shared, core::CancelFunc cancel,
                                 std::shared_ptr<Errors> errors, multiformats::AddrInfo info) {
  core::Status st = co_await host->Connect(shared, std::move(info));
  if (st) {
    cancel();  // the first success stops the others
  } else {
    std::lock_guard lk(errors->mu);
    errors->list.push_back(st.error());
  }
}

}  // namespace

asio::awaitable<core::Status> ByQrlRelays(core::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  // The list is fetched before the run waits for its turn among the peer hosts: the
  // turns bound the hosts that listen, and the fetch holds none (it ends within its
  // limit, or with the request).
  auto fetched = co_await FetchRelayList(ctx);
  if (!fetched) co_return core::Fail(fetched.error());
  if (fetched->status != 200) co_return core::Fail(fmt::format("http status code: {}", fetched->status));
  auto relays = std::move(fetched->relays);
  if (!relays) co_return core::Fail(relays.error());

  co_await p2p::Host::Prepare();
  auto turn = co_await PeerHostTurns().Wait(ctx);
  if (!turn) co_return core::Fail(turn.error());
  auto created = p2p::Host::Create(ex, PeerHostOptions());
  if (!created) co_return core::Fail(created.error());
  std::shared_ptr<p2p::Host> host = *created;

  std::pair<core::Context, core::CancelFunc> shared_ctx = core::WithCancel(ctx);
  core::Context shared = shared_ctx.first;
  core::CancelFunc cancel = shared_ctx.second;
  auto errors = std::make_shared<Errors>();
  auto tasks = core::TaskGroup::Make(ex);
  for (const QrlRelay& relay : *relays)
    tasks->Spawn(asio::make_strand(ex), ConnectOne(host, shared, cancel, errors, relay.AddrInfo));
  co_await tasks->Wait();

  cancel();
  co_await host->Close();
  // Every task has ended: the error list is read without the lock.
  if (errors->list.size() == relays->size()) co_return core::Fail(FormatErrorList(errors->list));
  co_return core::Status{};
}

}  // namespace networkdiagnostic
