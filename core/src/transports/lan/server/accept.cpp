/*
 * Runs the data-plane accept loop and keeps its listening socket alive. After the first bind, each
 * pass either waits for a stop, a rebind request or a connection, or, when the listener was
 * dropped, binds it again at the address kept in the health object. Dropping the listener is the
 * one way to ask for a new bind, whatever the cause. Accepted connections pass the gate and run as
 * detached tasks on strands of their own, so the loop does not wait for them.
 */
#include "transports/lan/server/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "transports/lan/control_net.hpp"
#include "transports/lan/server/connection.hpp"
#include "platform/posix/cloexec.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kAcceptFailuresBeforeRebind = 3;

// Stops at the maximum: a wrap to 0 would make a long row of failures look like none and remove
// the backoff.
std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

// Leaves the gate when the connection's task ends, however it ends.
asio::awaitable<void> serve_gated(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<ServerContext> ctx,
                                  std::shared_ptr<ConnectionSlot> slot) {
  // Holds its own pointers because ctx and slot are moved into the call below. The destructor also
  // runs when that call throws or the coroutine is destroyed, so the slot is given back in those
  // cases too.
  struct Leave {
    std::shared_ptr<ConnectionGate> gate;
    std::shared_ptr<ConnectionSlot> slot;
    ~Leave() { gate->leave(slot); }
  } leave{ctx->gate, slot};
  co_await serve_lan_connection(std::move(socket), peer, std::move(ctx), std::move(slot));
}

}  // namespace

std::chrono::seconds rebind_backoff(std::uint32_t failed) {
  if (failed == 0) return std::chrono::seconds{0};
  // Tested before the shift, which would be undefined once the count reached the width of the
  // type. Below the cap the wait doubles: 3 failures give 1 << 2, 4 s.
  if (failed >= 4) return std::chrono::seconds{8};
  return std::chrono::seconds{1u << (failed - 1)};
}

Result<tcp::acceptor> bind_data_listener(asio::any_io_executor executor, const tcp::endpoint& addr) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(addr.protocol(), ec);
  platform::posix::close_on_exec(acceptor);
  // Address reuse has an effect only when set before bind. Each step runs only while ec is clear,
  // so the error reported is that of the first step that failed.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::Transport, "bind data {}: {}", addr_text(addr), ec.message());
  return acceptor;
}

asio::awaitable<void> run_data_listener(ListenerSetup setup) {
  auto executor = co_await asio::this_coro::executor;
  // The connections' strands come from the runtime's own context.
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  Clock& clock = *setup.server->clock;
  std::optional<tcp::acceptor> listener;
  {
    auto bound = bind_data_listener(executor, setup.bind);
    if (!bound) {
      // The first bind is not retried: its failure goes to the owner and the loop never starts.
      setup.ready(fail(bound.error()));
      co_return;
    }
    boost::system::error_code ec;
    // Asked from the socket, as a bind to port 0 gets its real port from the system. Recording
    // that port lets later binds come back to the same one.
    const tcp::endpoint local = bound->local_endpoint(ec);
    if (ec) {
      setup.ready(fail(ErrorKind::Transport, "local_addr: {}", ec.message()));
      co_return;
    }
    // Recorded before ready runs, so the health object already has the address when the owner
    // hears of it.
    setup.health->set_addr(local);
    listener.emplace(std::move(*bound));
    setup.ready(local);
  }
  std::uint32_t accept_failures = 0;
  std::uint32_t rebind_failures = 0;
  for (;;) {
    // Both tickets are armed before their flags are read, so a stop or a rebind request that lands
    // between the check and the wait still ends the wait.
    const auto stop_ticket = setup.stop->notifier().arm();
    if (setup.stop->stopped()) co_return;
    const auto rebind_ticket = setup.health->notifier().arm();
    if (setup.health->take_rebind()) listener.reset();

    if (listener) {
      // The accepted socket and the task that serves it share this strand, so one connection's
      // handlers never run at the same time while different connections can.
      auto strand = asio::make_strand(context);
      auto stop_wait = setup.stop->notifier().wait(stop_ticket);
      auto rebind_wait = setup.health->notifier().wait(rebind_ticket);
      auto accept = listener->async_accept(strand, asio::as_tuple(asio::use_awaitable));
      auto first = co_await (std::move(stop_wait) || std::move(rebind_wait) || std::move(accept));
      if (first.index() == 0) co_return;
      if (first.index() == 1) {
        // Only closes the socket; the next pass finds no listener and goes on to bind.
        listener.reset();
        continue;
      }
      auto [ec, socket] = std::move(std::get<2>(first));
      if (ec) {
        accept_failures = saturating_inc(accept_failures);
        log::debug(log_targets::wire_lan, {{"error", ec.message()}}, "accepting a data-plane connection failed");
        // The first two failures in a row keep the listener and try again, the third drops it. One
        // accepted connection sets the count back to 0.
        if (accept_failures >= kAcceptFailuresBeforeRebind) {
          log::warn(log_targets::wire_lan,
                    "accepting data-plane connections failed three times in a row; the listener is bound again");
          listener.reset();
        }
        continue;
      }
      accept_failures = 0;
      platform::posix::close_on_exec(socket);
      boost::system::error_code peer_ec;
      const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
      // When the peer's address cannot be read, for instance because it has already gone, the
      // connection is counted under the unspecified address.
      auto slot = setup.server->gate->try_enter(peer_ec ? asio::ip::address{} : peer.address());
      if (!slot) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // The task gets its own shared pointer to the server context, so the context outlives this
      // loop for as long as a connection is served.
      asio::co_spawn(strand, serve_gated(std::move(socket), peer, setup.server, std::move(slot)), asio::detached);
      continue;
    }

    auto target = setup.health->addr();
    if (!target) co_return;
    // With no failed bind so far the wait is 0 and the first attempt comes at once. A stop cuts
    // the wait short; a rebind request does not, and is taken on the next pass.
    if (const auto wait = rebind_backoff(rebind_failures); wait.count() > 0) {
      auto stop_wait = setup.stop->notifier().wait(stop_ticket);
      auto sleep = clock.sleep_for(wait);
      auto first = co_await (std::move(stop_wait) || std::move(sleep));
      if (first.index() == 0) co_return;
    }
    if (setup.stop->stopped()) co_return;
    auto bound = bind_data_listener(executor, *target);
    if (bound) {
      listener.emplace(std::move(*bound));
      accept_failures = 0;
      rebind_failures = 0;
      log::info(log_targets::wire_lan, "the data-plane listener was bound again");
    } else {
      // There is no limit on attempts: the loop goes round with the longer wait until a bind
      // succeeds or a stop comes.
      rebind_failures = saturating_inc(rebind_failures);
      log::debug(log_targets::wire_lan, {{"error", bound.error().display()}},
                 "binding the data-plane listener again failed");
    }
  }
}

}  // namespace pn::transports::lan
