#pragma once
// SessionOwner: what the core session offers the control layer, the pairing
// service and the receive drivers when they have obtained something for the
// session to act on (a pair-state carrier line, a sealed transport that
// needs a heartbeat, an inbound session that needs its receive driver).
// Callers never run the session's drivers themselves: each operation hands
// back a task step (an awaitable that has run nothing yet) which the caller
// awaits or spawns. A step holds the core session strongly while its driver
// runs and lets go of it, and of the caller's arguments, once the driver has
// finished; a step dropped before that releases them without running on.
//
// The pairing service keeps the owner only weakly, in its unified hook slot,
// and upgrades it at each use, so a core session that is gone yields nothing.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn {

// One received "pair-state" carrier with what came with it.
struct PairStateLine {
  std::string conn_label;  // the connection it came on, for log lines
  std::string peer_id;
  control::PairStateFrame carrier;
  ControlTransportHandle reply_wire;  // an answer goes back through it
};

// An inbound session of a same-account peer, opened by its session-hello.
struct SameAccountReceiveInput {
  ControlTransportHandle transport;
  std::string peer_id;
  control::SessionHello hello;
};

// An inbound nearby session, opened by the peer's candidates line.
struct NearbyReceiveInput {
  ControlTransportHandle transport;
  std::string peer_id;
  control::Candidates candidates;
  std::optional<control::SealSaltAdv> salt_advert;  // the peer's latest
};

class SessionOwner {
 public:
  virtual ~SessionOwner() = default;

  // The core session's handling of one received pair-state carrier line.
  virtual asio::awaitable<void> handle_pair_state_line(PairStateLine line) = 0;
  // One pair-state heartbeat with the peer over `transport`.
  virtual asio::awaitable<void> run_pair_state_heartbeat(std::string peer_id, ControlTransportHandle transport) = 0;
  // The receive driver of a same-account peer; its result.
  virtual asio::awaitable<Status> run_same_account_receive(SameAccountReceiveInput input) = 0;
  // The nearby receive driver; its result.
  virtual asio::awaitable<Status> run_nearby_receive(NearbyReceiveInput input) = 0;
};

// The pairing service's unified hook slot: a weak SessionOwner behind
// "unified hook lock", replaced by each install.
class UnifiedHookSlot {
 public:
  void set(std::weak_ptr<SessionOwner> owner);
  // The installed owner, when one is installed and still alive.
  std::shared_ptr<SessionOwner> get();

 private:
  Mutex<std::weak_ptr<SessionOwner>> hook_{"unified hook lock"};
};

// The task step of one driver run, for SessionOwner implementations: the
// step owns `host` and the arguments; the driver runs when the step is
// awaited, with the host by reference and the arguments moved in; once it
// has finished the step drops the host before handing back its result.
template <class Host, class Driver, class... Args>
  requires std::invocable<Driver&, Host&, Args...>
auto owner_task_step(std::shared_ptr<Host> host, Driver driver, Args... args)
    -> std::invoke_result_t<Driver&, Host&, Args...> {
  using Step = std::invoke_result_t<Driver&, Host&, Args...>;
  using Value = typename Step::value_type;
  if constexpr (std::is_void_v<Value>) {
    co_await std::invoke(driver, *host, std::move(args)...);
    host.reset();
  } else {
    auto result = co_await std::invoke(driver, *host, std::move(args)...);
    host.reset();
    co_return result;
  }
}

}  // namespace pn
