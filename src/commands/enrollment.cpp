#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> enrollment_commands() {
  static const CommandRow rows[] = {
      {.name = "start_enrollment_offer", .async = not_built_async<>},
      {.name = "enrollment_offer_qr", .sync = not_built_sync<>},
      {.name = "enrollment_offer_code", .sync = not_built_sync<>},
      {.name = "stop_enrollment_offer", .async = not_built_async<>},
      {.name = "cancel_enrollment_join", .sync = not_built_sync<>},
      {.name = "approve_joiner", .async = not_built_async<Req<"enrollId", std::string>, Req<"expectedSas", std::vector<std::string>>>},
      {.name = "start_enroll_discovery", .async = not_built_async<>},
      {.name = "stop_enroll_discovery", .async = not_built_async<>},
      {.name = "begin_enrollment_from_qr", .async = not_built_async<Req<"qrUri", std::string>>},
      {.name = "begin_enrollment_from_code", .async = not_built_async<Req<"numericCode", std::string>, Req<"enrollId", std::string>>},
      {.name = "start_enrollment_offer_ble", .async = not_built_async<>},
      {.name = "enrollment_offer_ble_qr", .sync = not_built_sync<>},
      {.name = "approve_joiner_ble", .async = not_built_async<Req<"enrollId", std::string>, Req<"expectedSas", std::vector<std::string>>>},
      {.name = "stop_enrollment_offer_ble", .sync = not_built_sync<>},
      {.name = "begin_enrollment_over_ble_qr", .async = not_built_async<Req<"deviceId", std::string>, Req<"qrUri", std::string>>},
      {.name = "begin_enrollment_over_ble", .async = not_built_async<Req<"deviceId", std::string>>},
      {.name = "register_enrollment_listener", .sync = not_built_sync<>},
      {.name = "invite_device_to_account", .async = not_built_async<Req<"deviceKey", std::string>>},
      {.name = "accept_enrollment_invite", .async = not_built_async<Req<"enrollId", std::string>>},
      {.name = "decline_enrollment_invite", .async = not_built_async<Req<"enrollId", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
