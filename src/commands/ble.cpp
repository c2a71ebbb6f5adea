#include <cstdio>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

std::string debug_text(const Failure& f) {
  auto j = failure_json(f);
  return fmt::format("DesktopError {{ code: {}, message: {}, errorCode: {} }}", j.value("code", ""),
                     j.value("message", ""), j.contains("errorCode") ? j["errorCode"].get<std::string>() : "None");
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
  std::function<Result<std::string>()> body = [core, device_id] { return core->begin_pairing_over_ble(device_id); };
  auto ran = co_await run_offloaded(std::move(body));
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
      {.name = "set_ble_visible", .sync = not_built_sync<Req<"mode", std::string>>},
      {.name = "start_ble_control", .async = not_built_async<>},
      {.name = "stop_ble_control", .async = not_built_async<>},
      {.name = "ble_plane_state", .sync = not_built_sync<>},
      {.name = "ble_begin_connect", .sync = not_built_sync<Req<"deviceId", std::string>>},
      {.name = "begin_pairing_over_ble", .async = begin_pairing_over_ble},
  };
  return rows;
}

}  // namespace pn::desktop::commands
