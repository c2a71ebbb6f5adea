#include "commands/families.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

Outcome recovery_phrase_status(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  const Keystore& keystore = core->keystore();
  const auto record = keystore.has_account() ? keystore.recovery_record() : std::nullopt;
  Json answer;
  answer["exists"] = record.has_value();
  answer["confirmed"] = record ? record->confirmed : false;
  return answer;
}

}  // namespace

std::span<const CommandRow> recovery_commands() {
  static const CommandRow rows[] = {
      {.name = "reveal_recovery_phrase", .async = not_built_async<>},
      {.name = "confirm_recovery_phrase", .async = not_built_async<>},
      {.name = "request_recovery_otp", .async = not_built_async<Req<"handle", std::string>>},
      {.name = "recover_account", .async = not_built_async<Req<"handle", std::string>, Req<"otpCode", std::string>, Req<"phrase", std::string>, Req<"deviceName", std::string>, Req<"deviceType", std::string>>},
      {.name = "recovery_phrase_status", .sync = recovery_phrase_status},
  };
  return rows;
}

}  // namespace pn::desktop::commands
