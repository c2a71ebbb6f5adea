#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> files_commands() {
  static const CommandRow rows[] = {
      {.name = "read_file_meta", .async = not_built_async<Req<"localPath", std::string>, Req<"blockSize", std::uint32_t>>},
      {.name = "get_download_dir", .sync = not_built_sync<>},
      {.name = "set_download_dir", .async = not_built_async<Req<"path", std::string>>},
      {.name = "saved_file_exists", .async = not_built_async<Req<"path", std::string>>},
      {.name = "open_path", .async = not_built_async<Req<"path", std::string>>},
      {.name = "reveal_in_folder", .async = not_built_async<Req<"path", std::string>>},
      {.name = "stage_text", .async = not_built_async<Req<"text", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
