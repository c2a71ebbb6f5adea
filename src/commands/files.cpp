#include <filesystem>

#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "domain/files/file_meta.hpp"
#include "domain/record/text.hpp"
#include "events/file_meta.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

// Works before new_core: describing a file needs no session. An empty file
// is described (one block of no bytes), so it can be sent like any other.
asio::awaitable<Outcome> read_file_meta(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(local_path, c.args().required<std::string>("localPath"));
  PN_CO_TRY(block_size, c.args().required<std::uint32_t>("blockSize"));
  std::function<Result<pn::FileMeta>()> body = [cache = state->described, local_path, block_size] {
    return cache->describe(std::filesystem::path(local_path), block_size, crypto::os_random(),
                           file_meta::EmptyFile::Describe);
  };
  auto offloaded = run_offloaded(std::move(body));
  auto ran = co_await std::move(offloaded);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return file_meta_json(std::move(**ran));
}

Outcome get_download_dir(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  // A name that is not UTF-8 shows with replacement characters.
  return Json(record::replace_invalid_utf8(core->download_dir().first.string()));
}

asio::awaitable<Outcome> set_download_dir(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(path, c.args().required<std::string>("path"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [path](const CoreHandle& core) {
    return core->set_download_dir(std::filesystem::path(path), core->download_dir().second);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace

std::span<const CommandRow> files_commands() {
  static const CommandRow rows[] = {
      {.name = "read_file_meta", .async = read_file_meta},
      {.name = "get_download_dir", .sync = get_download_dir},
      {.name = "set_download_dir", .async = set_download_dir},
      {.name = "saved_file_exists", .async = not_built_async<Req<"path", std::string>>},
      {.name = "open_path", .async = not_built_async<Req<"path", std::string>>},
      {.name = "reveal_in_folder", .async = not_built_async<Req<"path", std::string>>},
      {.name = "stage_text", .async = not_built_async<Req<"text", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
