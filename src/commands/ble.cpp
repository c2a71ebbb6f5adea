/*
 * Starts, stops and reports on the Bluetooth LE control plane, and dials nearby devices to connect
 * or pair. The visibility mode and the discovery listener are kept in the shared core state:
 * set_ble_visible only stores the mode, and start_ble_control reads it when it starts the plane.
 * Starting, stopping and pairing run offloaded, while the state query and the plain dial answer
 * directly. Progress and refusals are also written to stderr.
 */
#include <cstdio>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "events/discovery_listeners.hpp"
#include "runtime/core_session/core_session.hpp"
#include "wires/ble/service.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

namespace pn::desktop::commands {

namespace {

void console(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// Doubled braces print as single ones: code "io", message "closed" and no error code give
// DesktopError { code: io, message: closed, errorCode: None }. A missing errorCode also reads as
// None, since indexing the object yields null for it.
std::string debug_text(const Failure& f) {
  auto j = failure_json(f);
  return fmt::format("DesktopError {{ code: {}, message: {}, errorCode: {} }}", j.value("code", ""),
                     j.value("message", ""), j["errorCode"].is_string() ? j["errorCode"].get<std::string>() : "None");
}

// Null lets the page tell "not known" from a plain false.
Json tri_state(std::optional<bool> v) { return v ? Json(*v) : Json(nullptr); }

Outcome set_ble_visible(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(mode, c.args().required<std::string>("mode"));
  // Parsed only to check it: the text itself is stored and later handed to start_plane. A mode
  // that does not parse leaves the stored one unchanged.
  if (auto parsed = wires::ble::parse_visibility_mode(mode); !parsed) return reject(parsed.error());
  *state->ble_visibility.lock() = mode;
  return Json(nullptr);
}

asio::awaitable<Outcome> start_ble_control(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  auto listener = std::make_shared<BleDiscoveryListener>(c.app);
  // Set before the plane starts, so that what is discovered first already has a receiver.
  core->ble_control->set_discovery_listener(listener);
  {
    // The old listener is moved out under the lock and released at the end of this block, after
    // the lock is gone, so its destructor cannot run while the slot is locked.
    std::shared_ptr<pn::desktop::BleDiscoveryListener> old =
        std::exchange(*state->ble_discovery_listener.lock(), listener);
  }
  // A copy taken now: a mode set while the plane is starting does not reach this start.
  const std::string mode = *state->ble_visibility.lock();
  std::function<Status()> body =
      over_core(std::move(core), [mode](const CoreHandle& core) { return core->ble_control->start_plane(mode); });
  auto ran = co_await run_offloaded(std::move(body));
  // Two layers can fail: ran is the offloading itself, and *ran is the answer of start_plane.
  if (!ran) co_return reject(ran.error());
  if (!*ran) {
    const PnError& e = ran->error();
    // A machine without a radio is a normal answer, not an error. It is recognised by the kind and
    // the start of the message, so rewording that message where it is made would turn this case
    // into a rejection.
    if (e.kind() == ErrorKind::InvalidArgument && e.message().starts_with("ble radio not registered")) {
      std::shared_ptr<pn::desktop::BleDiscoveryListener> old =
          std::exchange(*state->ble_discovery_listener.lock(), nullptr);
      console("[pellun/ble] no BLE radio registered — control plane stays off (LAN/server transports unaffected)");
      Json j = Json::object();
      j["running"] = false;
      j["canAdvertise"] = false;
      co_return j;
    }
    co_return reject(e);
  }
  // The first handle was moved into the body, so the core is asked for again. If it is gone by
  // now, caps is empty and canAdvertise is false, while running still reports the start that
  // succeeded.
  auto again = state->core();
  const auto caps = again ? (*again)->ble_control->caps() : std::nullopt;
  Json j = Json::object();
  j["running"] = true;
  // Advertising needs both a usable radio and the peripheral role; unknown capabilities count as
  // no.
  j["canAdvertise"] = caps && caps->usable != 0 && caps->peripheral != 0;
  co_return j;
}

asio::awaitable<Outcome> stop_ble_control(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [](const CoreHandle& core) { return core->ble_control->stop_plane(); });
  auto answer = co_await run_offloaded_null(std::move(body));
  // The listener is dropped only once the plane has stopped; after a failed stop it stays in its
  // slot.
  if (answer) {
    std::shared_ptr<pn::desktop::BleDiscoveryListener> old =
        std::exchange(*state->ble_discovery_listener.lock(), nullptr);
  }
  co_return answer;
}

Outcome ble_plane_state(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  Json j = Json::object();
  j["started"] = core->ble_control->plane_started();
  j["advertising"] = tri_state(core->ble_control->is_advertising_up());
  j["scanning"] = tri_state(core->ble_control->is_scanning_up());
  return j;
}

Outcome ble_begin_connect(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(device_id, c.args().required<std::string>("deviceId"));
  PN_TRY(core, state->core());
  console(fmt::format(
      "[pellun/ble] ble_begin_connect({}): role-gate check (single-role) then radio StopScan/StopAdvertising → Connect",
      device_id));
  if (auto dialled = core->ble_control->dial(device_id, false); !dialled) {
    console(fmt::format("[pellun/ble] ble_begin_connect({}): role gate refused (no dial): {}", device_id,
                        dialled.error().display()));
    return reject(dialled.error());
  }
  console(fmt::format(
      "[pellun/ble] ble_begin_connect({}): role gate OK — issued StopScan/StopAdvertising + Connect to the radio",
      device_id));
  // Null says that the dial was accepted by the role gate; it carries nothing about the connection
  // itself.
  return Json(nullptr);
}

asio::awaitable<Outcome> begin_pairing_over_ble(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device_id, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  std::fputs(fmt::format("[pellun/ble] begin_pairing_over_ble(token={}): starting SAS pairing (resolve freshest addr → "
                         "build sender engine → stash pending → dial)\n",
                         device_id)
                 .c_str(),
             stderr);
  std::function<Result<std::string>()> body = over_core(
      std::move(core), [device_id](const CoreHandle& core) { return core->nearby_pairing().begin_over_ble(device_id); });
  auto ran = co_await run_offloaded(std::move(body));
  // Folds a failed offload, a refused pairing and the pairing id into one Outcome, so the log
  // lines below and the page report the same result.
  Outcome answer = !ran ? Outcome(reject(ran.error())) : !*ran ? Outcome(reject(ran->error())) : Outcome(Json(**ran));
  if (answer)
    std::fputs(fmt::format("[pellun/ble] begin_pairing_over_ble({}): pending pairing stashed + dialing (pairing_id={})\n",
                           device_id, answer->get<std::string>())
                   .c_str(),
               stderr);
  else
    std::fputs(fmt::format("[pellun/ble] begin_pairing_over_ble({}): dial failed — pending pairing rolled back: {}\n",
                           device_id, debug_text(answer.error()))
                   .c_str(),
               stderr);
  co_return answer;
}

}  // namespace

std::span<const CommandRow> ble_commands() {
  static const CommandRow rows[] = {
      {.name = "set_ble_visible", .sync = set_ble_visible},
      {.name = "start_ble_control", .async = start_ble_control},
      {.name = "stop_ble_control", .async = stop_ble_control},
      {.name = "ble_plane_state", .sync = ble_plane_state},
      {.name = "ble_begin_connect", .sync = ble_begin_connect},
      {.name = "begin_pairing_over_ble", .async = begin_pairing_over_ble},
  };
  return rows;
}

}  // namespace pn::desktop::commands
