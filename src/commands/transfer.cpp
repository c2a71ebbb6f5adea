#include "commands/families.hpp"
#include "commands/file_args.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> transfer_commands() {
  static const CommandRow rows[] = {
      {.name = "create_send_session", .async = not_built_async<Req<"receiverDeviceId", std::string>, Req<"files", std::vector<FileMeta>>>},
      {.name = "create_nearby_send_session", .async = not_built_async<Req<"nearbyDeviceId", std::string>, Req<"files", std::vector<FileMeta>>>},
      {.name = "set_send_file_path", .sync = not_built_sync<Req<"sessionId", std::string>, Req<"localPath", std::string>>},
      {.name = "set_send_file_paths", .sync = not_built_sync<Req<"sessionId", std::string>, Req<"paths", std::vector<FilePathEntry>>>},
      {.name = "start_transfer", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "pause_transfer", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "resume_transfer", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "cancel_transfer", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "choose_transfer_path", .async = not_built_async<Req<"sessionId", std::string>, Req<"path", std::string>, Req<"consentInternet", bool>>},
      {.name = "retry_transfer", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "decline_transfer", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "start_receiver", .async = not_built_async<>},
      {.name = "stop_receiver", .async = not_built_async<>},
      {.name = "accept_incoming", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "get_committed_offset", .sync = not_built_sync<Req<"sessionId", std::string>, Req<"fileId", std::string>>},
      {.name = "create_nearby_send_session_ble", .async = not_built_async<Req<"nearbyDeviceId", std::string>, Req<"files", std::vector<FileMeta>>>},
      {.name = "list_transfer_history", .sync = not_built_sync<Opt<"peer", std::string>>},
      {.name = "transfer_history_delete", .async = not_built_async<Req<"id", std::string>>},
      {.name = "transfer_history_clear", .async = not_built_async<>},
      {.name = "mark_transfer_seen", .async = not_built_async<Req<"transferId", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
