#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> recovery_commands() {
  static const CommandRow rows[] = {
      {.name = "reveal_recovery_phrase", .async = not_built_async<>},
      {.name = "confirm_recovery_phrase", .async = not_built_async<>},
      {.name = "request_recovery_otp", .async = not_built_async<Req<"handle", std::string>>},
      {.name = "recover_account", .async = not_built_async<Req<"handle", std::string>, Req<"otpCode", std::string>, Req<"phrase", std::string>, Req<"deviceName", std::string>, Req<"deviceType", std::string>>},
      {.name = "recovery_phrase_status", .sync = not_built_sync<>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
